/*
 * Converts a landscape, its textures and the working arrays into one tuple of 19 Python objects.
 * Small helpers each build a list and return it as a Ref, so a failed allocation throws
 * ErrorAlreadySet and releases what was built so far. assemble_result then moves the references
 * into the tuple. Soil, regolith, bedrock and water lists have the layouts that the input readers
 * accept: flat lists in row order, grids nested by x.
 */
#include "output/result.hpp"

#include "module/py_ref.hpp"

namespace tellon {
namespace {

using py::Ref;

Ref new_float(double value) { return py::own(PyFloat_FromDouble(value)); }

Ref float_list(const double* values, size_t count)
{
    Ref list = py::own(PyList_New(Py_ssize_t(count)));
    // PyList_SET_ITEM takes over the reference, so steal() must give it up or it would be released
    // twice. If new_float throws midway, the list is freed with its remaining slots still null,
    // which list deallocation allows.
    for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), new_float(values[i]).steal());
    return list;
}

// A soil entry: rock classes 0 to 3, then the organic amount.
Ref soil_list(const Soil& soil)
{
    const double values[5] = {soil.rocks[0], soil.rocks[1], soil.rocks[2], soil.rocks[3], soil.organic};
    return float_list(values, 5);
}

// One entry per cell in row order (y outer, x inner).
template <class MakeEntry>
Ref row_order_list(const GridShape& shape, MakeEntry make_entry)
{
    // k counts entries in output order, while make_entry gets the grid's own index. With size_x =
    // 3, cell (2, 1) becomes entry 5.
    Ref list = py::own(PyList_New(Py_ssize_t(shape.cells())));
    Py_ssize_t k = 0;
    for (uint32_t y = 0; y < shape.size_y; ++y)
        for (uint32_t x = 0; x < shape.size_x; ++x)
            PyList_SET_ITEM(list.get(), k++, make_entry(shape.index(x, y)).steal());
    return list;
}

// Lists nested by x: entry x holds the values of cells (x, 0) to (x, size_y - 1).
template <class Value>
Ref nested_by_x(const GridShape& shape, Value value)
{
    Ref outer = py::own(PyList_New(Py_ssize_t(shape.size_x)));
    for (uint32_t x = 0; x < shape.size_x; ++x) {
        Ref row = py::own(PyList_New(Py_ssize_t(shape.size_y)));
        for (uint32_t y = 0; y < shape.size_y; ++y)
            PyList_SET_ITEM(row.get(), Py_ssize_t(y), new_float(value(shape.index(x, y))).steal());
        PyList_SET_ITEM(outer.get(), Py_ssize_t(x), row.steal());
    }
    return outer;
}

// tolist converts the whole array, so elements beyond the grid's size appear as well.
Ref array_list(PyObject* array) { return py::own(PyObject_CallMethod(array, "tolist", nullptr)); }

Ref texture_list(const std::vector<double>& texture) { return float_list(texture.data(), texture.size()); }

}  // namespace

PyObject* assemble_result(const Landscape& land, const Textures& tex, const WorkingArrays& arrays,
                          PyObject* bedrock_types)
{
    const GridShape& shape = land.shape;
    const Terrain& terrain = land.terrain;
    Ref topsoil = row_order_list(shape, [&](size_t i) { return soil_list(terrain.cells[i].topsoil); });
    Ref subsoil = row_order_list(shape, [&](size_t i) { return soil_list(terrain.cells[i].subsoil); });
    // A column without layers yields an empty list, so entry positions still match the cells.
    Ref bedrock = row_order_list(shape, [&](size_t i) {
        const Horizon& h = terrain.cells[i];
        Ref heights = py::own(PyList_New(Py_ssize_t(h.layer_count)));
        for (uint32_t k = 0; k < h.layer_count; ++k)
            PyList_SET_ITEM(heights.get(), Py_ssize_t(k), new_float(h.bedrock[k].height).steal());
        return heights;
    });
    Ref sediment = row_order_list(shape, [&](size_t i) { return soil_list(land.water[i].sediment); });
    Ref water = nested_by_x(shape, [&](size_t i) { return land.water[i].height; });
    Ref previous_water = nested_by_x(shape, [&](size_t i) { return land.water[i].previous; });
    Ref regolith = row_order_list(shape, [&](size_t i) {
        const double values[2] = {land.water[i].regolith.organic, land.water[i].regolith.rocks[0]};
        return float_list(values, 2);
    });

    Ref heightmap = array_list(arrays.heightmap);
    Ref flow = array_list(arrays.flow);
    Ref wet = array_list(arrays.wet);
    Ref vegetation = array_list(arrays.vegetation);
    Ref texture_type = texture_list(tex.type);
    Ref texture_velocity = texture_list(tex.velocity);
    Ref texture_organic = texture_list(tex.organic);
    Ref rocks = py::own(PyTuple_New(4));
    for (int k = 0; k < 4; ++k) PyTuple_SET_ITEM(rocks.get(), k, texture_list(tex.rock[k]).steal());
    Ref bedrocks = py::own(PyTuple_New(3));
    for (int k = 0; k < 3; ++k) PyTuple_SET_ITEM(bedrocks.get(), k, texture_list(tex.bedrock[k]).steal());
    Ref texture_water = texture_list(tex.water);
    Ref texture_vegetation = texture_list(tex.vegetation);

    // From here the raw pointers own their references, so nothing that can throw may come between
    // this and the filled tuple. bedrock_types is passed on as the same object and needs a
    // reference of its own, because the tuple will own one.
    PyObject* items[19] = {
        heightmap.steal(), water.steal(),        previous_water.steal(),  sediment.steal(),
        flow.steal(),      regolith.steal(),     topsoil.steal(),         subsoil.steal(),
        bedrock.steal(),   Py_NewRef(bedrock_types), wet.steal(),         vegetation.steal(),
        texture_type.steal(), texture_velocity.steal(), texture_organic.steal(), rocks.steal(),
        bedrocks.steal(),  texture_water.steal(), texture_vegetation.steal(),
    };
    PyObject* result = PyTuple_New(19);
    if (!result) {
        // The Refs are already empty, so the items have to be released by hand.
        for (PyObject* item : items) Py_DECREF(item);
        throw py::ErrorAlreadySet{};
    }
    for (int k = 0; k < 19; ++k) PyTuple_SET_ITEM(result, k, items[k]);
    return result;
}

}  // namespace tellon
