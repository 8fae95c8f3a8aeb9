#include "binding/result.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "binding/py_ref.hpp"

namespace tellon {
namespace {

using py::Ref;

// Makes the result's floats. 0.0 and 1.0, which fill most of the textures, share one object each;
// any other value shares the object made for the same bits while that is still among the recent
// ones (a direct-mapped table by the bits): neighbouring cells repeat colours and layer thicknesses,
// and a shared float costs a reference instead of an allocation.
class FloatMaker {
public:
    FloatMaker() : zero_(py::own(PyFloat_FromDouble(0.0))), one_(py::own(PyFloat_FromDouble(1.0))) {}
    FloatMaker(const FloatMaker&) = delete;
    FloatMaker& operator=(const FloatMaker&) = delete;

    PyObject* make(double value)
    {
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        if (bits == 0) return Py_NewRef(zero_.get());
        if (value == 1.0) return Py_NewRef(one_.get());
        Recent& recent = recent_[(bits * 0x9E3779B97F4A7C15u) >> (64 - RECENT_BITS)];
        if (recent.bits != bits || !recent.object) {
            recent.object = py::own(PyFloat_FromDouble(value));
            recent.bits = bits;
        }
        return Py_NewRef(recent.object.get());
    }

    Ref list(const double* values, size_t count, size_t stride = 1)
    {
        Ref list = py::own(PyList_New(Py_ssize_t(count)));
        for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), make(values[i * stride]));
        return list;
    }

    // A soil entry: rock classes 0 to 3, then the organic amount.
    Ref soil(const Soil& soil)
    {
        const double values[5] = {soil.rocks[0], soil.rocks[1], soil.rocks[2], soil.rocks[3], soil.organic};
        return list(values, 5);
    }

private:
    static constexpr int RECENT_BITS = 12;
    struct Recent {
        uint64_t bits = 0;
        Ref object;  // made from bits; none yet
    };

    Ref zero_, one_;
    std::vector<Recent> recent_ = std::vector<Recent>(size_t(1) << RECENT_BITS);
};

// One entry per cell in row order (y outer, x inner).
template <class MakeEntry>
Ref row_order_list(const GridShape& shape, MakeEntry make_entry)
{
    Ref list = py::own(PyList_New(Py_ssize_t(shape.cells())));
    if (shape.cells() == 0) return list;  // size_y may be 2**32 - 1 with no cells
    Py_ssize_t k = 0;
    for (uint32_t y = 0; y < shape.size_y; ++y)
        for (uint32_t x = 0; x < shape.size_x; ++x)
            PyList_SET_ITEM(list.get(), k++, make_entry(shape.index(x, y)).steal());
    return list;
}

// Lists nested by x: entry x holds cells (x, 0) to (x, size_y - 1), each as make_cell(index).
template <class MakeCell>
Ref nested_by_x(const GridShape& shape, MakeCell make_cell)
{
    Ref outer = py::own(PyList_New(Py_ssize_t(shape.size_x)));
    for (uint32_t x = 0; x < shape.size_x; ++x) {
        Ref row = py::own(PyList_New(Py_ssize_t(shape.size_y)));
        for (uint32_t y = 0; y < shape.size_y; ++y)
            PyList_SET_ITEM(row.get(), Py_ssize_t(y), make_cell(shape.index(x, y)));
        PyList_SET_ITEM(outer.get(), Py_ssize_t(x), row.steal());
    }
    return outer;
}

// An array item: the kept NumPy array's tolist(), or the same nesting built from the grid.
Ref array_item(const GridShape& shape, FloatMaker& floats, PyObject* kept, const double* grid, size_t depth)
{
    if (kept) return py::own(PyObject_CallMethod(kept, "tolist", nullptr));
    if (depth == 1) return nested_by_x(shape, [&](size_t i) { return floats.make(grid[i]); });
    return nested_by_x(shape, [&](size_t i) { return floats.list(grid + i * depth, depth).steal(); });
}

// The twelve texture lists, each float made straight from the cell's pixel, pixel by pixel in list order.
std::array<Ref, TEXTURE_COUNT> texture_lists(const Landscape& land, FloatMaker& floats)
{
    const GridShape& shape = land.shape;
    std::array<Ref, TEXTURE_COUNT> lists;
    for (Ref& list : lists) list = py::own(PyList_New(Py_ssize_t(4 * shape.cells())));
    if (shape.cells() == 0) return lists;
    Py_ssize_t p = 0;
    for (uint32_t y = 0; y < shape.size_y; ++y)
        for (uint32_t x = 0; x < shape.size_x; ++x, p += 4) {
            const CellPixels pixels = render_cell(land, shape.index(x, y));
            for (int t = 0; t < TEXTURE_COUNT; ++t)
                for (int c = 0; c < 4; ++c) PyList_SET_ITEM(lists[t].get(), p + c, floats.make(pixels.channels[t][c]));
        }
    return lists;
}

// A tuple of `count` texture lists from `first` on.
Ref texture_tuple(std::array<Ref, TEXTURE_COUNT>& lists, int first, int count)
{
    Ref tuple = py::own(PyTuple_New(count));
    for (int k = 0; k < count; ++k) PyTuple_SET_ITEM(tuple.get(), k, lists[first + k].steal());
    return tuple;
}

// The cyclic collector has nothing to find in fresh result lists; it is held off while they are
// built and restored on every way out.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause()
    {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace

PyObject* assemble_result(const Landscape& land, const KeptArrays& arrays, PyObject* bedrock_types)
{
    const CollectorPause pause;
    FloatMaker floats;
    const GridShape& shape = land.shape;
    const Terrain& terrain = land.terrain;
    Ref topsoil = row_order_list(shape, [&](size_t i) { return floats.soil(terrain[i].topsoil); });
    Ref subsoil = row_order_list(shape, [&](size_t i) { return floats.soil(terrain[i].subsoil); });
    Ref bedrock = row_order_list(shape, [&](size_t i) {
        const ConstHorizonRef h = terrain[i];
        if (h.layer_count == 0) return py::own(PyList_New(0));
        return floats.list(&h.bedrock[0].height, h.layer_count, sizeof(Bedrock) / sizeof(double));
    });
    Ref sediment = row_order_list(shape, [&](size_t i) { return floats.soil(land.water[i].sediment); });
    Ref water = nested_by_x(shape, [&](size_t i) { return floats.make(land.water[i].height); });
    Ref previous_water = nested_by_x(shape, [&](size_t i) { return floats.make(land.water[i].previous); });
    Ref regolith = row_order_list(shape, [&](size_t i) {
        const double values[2] = {land.water[i].regolith.organic, land.water[i].regolith.rocks[0]};
        return floats.list(values, 2);
    });

    Ref heightmap = array_item(shape, floats, arrays.heightmap, land.heightmap.data(), 1);
    Ref flow = array_item(shape, floats, arrays.flow, direction_values(land.flow), 4);
    Ref wet = array_item(shape, floats, arrays.wet, land.wet.data(), 1);
    Ref vegetation = array_item(shape, floats, arrays.vegetation, land.vegetation.data(), 1);
    std::array<Ref, TEXTURE_COUNT> textures = texture_lists(land, floats);
    Ref rocks = texture_tuple(textures, ROCK_TEXTURE, 4);
    Ref bedrocks = texture_tuple(textures, BEDROCK_TEXTURE, 3);
    Ref& texture_type = textures[TYPE_TEXTURE];
    Ref& texture_velocity = textures[VELOCITY_TEXTURE];
    Ref& texture_organic = textures[ORGANIC_TEXTURE];
    Ref& texture_water = textures[WATER_TEXTURE];
    Ref& texture_vegetation = textures[VEGETATION_TEXTURE];

    Ref result = py::own(PyTuple_New(19));
    Ref* items[19] = {&heightmap, &water,    &previous_water, &sediment,     &flow,           &regolith,
                      &topsoil,   &subsoil,  &bedrock,        nullptr,       &wet,            &vegetation,
                      &texture_type, &texture_velocity, &texture_organic, &rocks, &bedrocks, &texture_water,
                      &texture_vegetation};
    for (int k = 0; k < 19; ++k)
        PyTuple_SET_ITEM(result.get(), k, items[k] ? items[k]->steal() : Py_NewRef(bedrock_types));
    return result.steal();
}

}  // namespace tellon
