// The simulation's grids to and from NumPy arrays indexed [x, y] (C order, the grids' own cell order).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <malloc.h>
#include <string>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/grid_setup.hpp"
#include "binding/numpy_api.hpp"
#include "binding/py_ref.hpp"
#include "binding/result.hpp"
#include "engine/simulation.hpp"
#include "output/textures.hpp"
#include "sweeps/parallel.hpp"

namespace tellon::engine {
namespace {

// The team of one pass over the cells, sized as the team of a step is (threads 0: the default rule,
// by the grid's size and the idle cores).
Team team_for(const Simulation& sim, int threads)
{
    Team team = sim.team;
    TeamSizing sizing = threads ? TeamSizing(threads) : TeamSizing();
    sizing.start_step(team, sim.land.shape);
    return team;
}

PyArrayObject* as_array(const py::Ref& ref) { return reinterpret_cast<PyArrayObject*>(ref.get()); }

// Sets the Python error first and then throws the marker that guarded turns into a null return.
[[noreturn]] void raise_value_error(const std::string& message)
{
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::ErrorAlreadySet{};
}

// Writes a shape as Python prints a tuple: (64, 32) for two sizes, (64,) for one and () for none.
std::string shape_text(const npy_intp* dims, int ndim)
{
    std::string text = "(";
    for (int k = 0; k < ndim; ++k) text += (k ? ", " : "") + std::to_string(dims[k]);
    return text + (ndim == 1 ? ",)" : ")");
}

// `obj` as a C-ordered array of `type` (converted only when it is not one already) of exactly `dims`.
py::Ref exact_array(PyObject* obj, const char* name, int type, std::vector<npy_intp> dims)
{
    // PyArray_FromAny takes over the reference to the type descriptor. An array that already fits
    // comes back as the same object, so its data pointer may be the caller's own memory. Casts
    // that could lose information raise, as no forced cast is asked for.
    py::Ref array = py::own(PyArray_FromAny(obj, PyArray_DescrFromType(type), 0, 0, NPY_ARRAY_CARRAY, nullptr));
    const int ndim = PyArray_NDIM(as_array(array));
    const npy_intp* given = PyArray_DIMS(as_array(array));
    // The number of dimensions is compared first, since std::equal reads as many given sizes as
    // are expected.
    if (ndim != int(dims.size()) || !std::equal(dims.begin(), dims.end(), given))
        raise_value_error(std::string(name) + ": expected shape " + shape_text(dims.data(), int(dims.size())) +
                          ", got " + shape_text(given, ndim));
    return array;
}

// Valid only while the array is held, and only for arrays converted to NPY_DOUBLE.
const double* doubles(const py::Ref& array) { return reinterpret_cast<const double*>(PyArray_DATA(as_array(array))); }

PyObject* item_of(PyObject* arrays, const char* name)
{
    PyObject* item = PyDict_GetItemString(arrays, name);  // borrowed
    if (!item) {
        PyErr_Format(PyExc_KeyError, "the landscape arrays have no '%s'", name);
        throw py::ErrorAlreadySet{};
    }
    return item;
}

// The companion's per-cell arrays and their extent after (size_x, size_y); 0 stands for the layer count.
struct Field {
    const char* name;
    npy_intp depth;  // -1: none
};
// The order is a contract with write_cell, which reads the fields by position: v[0] is height,
// v[8] bedrock, v[12] vegetation. A field added in the middle would shift the ones after it.
constexpr Field FIELDS[] = {
    {"height", -1},    {"water", -1},    {"previous_water", -1}, {"sediment", 5},   {"regolith", 2},
    {"flow", 4},       {"topsoil", 5},   {"subsoil", 5},         {"bedrock", 0},    {"velocity_x", -1},
    {"velocity_y", -1}, {"wetness", -1}, {"vegetation", -1},
};
constexpr int FIELD_COUNT = sizeof(FIELDS) / sizeof(FIELDS[0]);

// For a 64 x 32 grid of 3 layers, depth -1 gives (64, 32), depth 5 gives (64, 32, 5) and depth 0
// gives (64, 32, 3).
std::vector<npy_intp> field_dims(const GridShape& shape, uint32_t layers, npy_intp depth)
{
    std::vector<npy_intp> dims{npy_intp(shape.size_x), npy_intp(shape.size_y)};
    if (depth >= 0) dims.push_back(depth == 0 ? npy_intp(layers) : depth);
    return dims;
}

// The distance in doubles between the values of neighbouring cells. It has to agree with the last
// size from field_dims, as arrays are made with one and filled with the other.
size_t values_per_cell(const Simulation& sim, npy_intp depth)
{
    return depth < 0 ? 1 : size_t(depth == 0 ? sim.layer_count : depth);
}

// A soil mixture from its five values in the companion's order: rock classes 0 to 3, then organic.
Soil soil_from(const double* v) { return new_soil(v[4], v[0], v[1], v[2], v[3]); }

void soil_into(const Soil& soil, double* v)
{
    for (int k = 0; k < 4; ++k) v[k] = soil.rocks[k];
    v[4] = soil.organic;
}

std::vector<int32_t> layer_types(PyObject* arrays)
{
    py::Ref types = py::own(PySequence_Fast(item_of(arrays, "bedrock_types"), "bedrock_types: expected a sequence"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(types.get());
    if (count < 1) raise_value_error("bedrock_types: expected at least one layer");
    std::vector<int32_t> result;
    for (Py_ssize_t i = 0; i < count; ++i)
        result.push_back(binding::rounded_layer_type(PySequence_Fast_GET_ITEM(types.get(), i), i));
    return result;
}

GridShape shape_of(PyObject* arrays)
{
    py::Ref height = py::own(PyArray_FromAny(item_of(arrays, "height"), nullptr, 0, 0, 0, nullptr));
    const npy_intp* dims = PyArray_DIMS(as_array(height));
    if (PyArray_NDIM(as_array(height)) != 2 || dims[0] < 1 || dims[1] < 1 || dims[0] > UINT32_MAX ||
        dims[1] > UINT32_MAX)
        raise_value_error("height: expected a 2-D array of shape (size_x, size_y) with both sizes from 1 to "
                          "2**32 - 1, got shape " + shape_text(dims, PyArray_NDIM(as_array(height))));
    const GridShape shape{uint32_t(dims[0]), uint32_t(dims[1])};
    binding::check_grid_size(shape);
    return shape;
}

// The fields by their place in FIELDS.
enum FieldIndex { HEIGHT, WATER, PREVIOUS_WATER, SEDIMENT, REGOLITH, FLOW, TOPSOIL, SUBSOIL, BEDROCK, VELOCITY_X,
                  VELOCITY_Y, WETNESS, VEGETATION };

// What load_arrays reads: the values of every field, the layer types, and the signals to look for
// while grids are made.
struct LoadInput {
    const double* v[FIELD_COUNT];
    const std::vector<int32_t>& types;
    py::SignalCheck& signals;
};

// The grids are made and filled in passes over the cells, a few fields each: the flow; the surface,
// wetness and plant cover; the soil; the water and what it carries; the rock layers. Each pass can
// make its own grids just before it fills them.
struct LoadPass {
    std::vector<int> fields;
    void (*make)(Landscape& land, const LoadInput& in);
    void (*write)(Landscape& land, size_t i, const LoadInput& in);
};

const LoadPass LOAD_PASSES[] = {
    {{FLOW},
     [](Landscape& land, const LoadInput&) { land.flow = Grid<PerDirection<double>>(land.shape, PerDirection<double>{}); },
     [](Landscape& land, size_t i, const LoadInput& in) {
         for (int d = 0; d < 4; ++d) land.flow[i][d] = in.v[FLOW][4 * i + d];
     }},
    {{HEIGHT, WETNESS, VEGETATION},
     [](Landscape& land, const LoadInput&) {
         land.heightmap = Grid<double>(land.shape, 0.0);
         land.wet = Grid<double>(land.shape, 0.0);
         land.vegetation = Grid<double>(land.shape, 0.0);
     },
     [](Landscape& land, size_t i, const LoadInput& in) {
         land.heightmap[i] = in.v[HEIGHT][i];
         land.wet[i] = in.v[WETNESS][i];
         land.vegetation[i] = in.v[VEGETATION][i];
     }},
    {{TOPSOIL, SUBSOIL},
     [](Landscape& land, const LoadInput& in) {
         land.terrain = Terrain(land.shape, [&in](size_t cells) { in.signals.cells_done(cells); });
     },
     [](Landscape& land, size_t i, const LoadInput& in) {
         const HorizonRef horizon = land.terrain[i];
         horizon.topsoil = soil_from(in.v[TOPSOIL] + 5 * i);
         horizon.subsoil = soil_from(in.v[SUBSOIL] + 5 * i);
     }},
    {{WATER, PREVIOUS_WATER, SEDIMENT, REGOLITH, VELOCITY_X, VELOCITY_Y},
     [](Landscape& land, const LoadInput& in) {
         land.water = WaterGrid(land.shape, [&in](size_t cells) { in.signals.cells_done(cells); });
     },
     [](Landscape& land, size_t i, const LoadInput& in) {
         const WaterRef w = land.water[i];
         const double depth = in.v[WATER][i];
         w.height = depth < 0.0 ? 0.0 : depth;  // a dry mark left in the depth counts as dry, as in erode
         w.previous = in.v[PREVIOUS_WATER][i];
         w.sediment = soil_from(in.v[SEDIMENT] + 5 * i);
         w.regolith = EMPTY_SOIL;
         w.regolith.organic = in.v[REGOLITH][2 * i];
         w.regolith.rocks[0] = in.v[REGOLITH][2 * i + 1];
         w.velocity_x = in.v[VELOCITY_X][i];
         w.velocity_y = in.v[VELOCITY_Y][i];
     }},
    {{BEDROCK},
     [](Landscape& land, const LoadInput& in) {
         const size_t layers = in.types.size();
         std::vector<size_t> first_layer(land.shape.cells() + 1);
         for (size_t i = 0; i < first_layer.size(); ++i) first_layer[i] = i * layers;
         land.terrain.set_layers(std::vector<Bedrock>(land.shape.cells() * layers), std::move(first_layer));
     },
     [](Landscape& land, size_t i, const LoadInput& in) {
         const HorizonRef horizon = land.terrain[i];
         const size_t layers = in.types.size();
         for (size_t k = 0; k < layers; ++k) horizon.bedrock[k] = Bedrock{in.v[BEDROCK][layers * i + k], in.types[k]};
     }},
};

// Drops the grids held, before new ones of `shape` and `types` are made.
void clear_grids(Simulation& sim, const GridShape& shape, const std::vector<int32_t>& types)
{
    sim.land = Landscape{};
    sim.work.reset();
    sim.land.shape = shape;
    sim.layer_count = uint32_t(types.size());
}

// The marked depths of all cells, as mark_dry_cells would leave them.
std::vector<double> marked_depths(const Landscape& land)
{
    // Collected in a vector of its own, so that all cells are computed from the unmarked depths
    // before any are replaced.
    std::vector<double> marked(land.shape.cells());
    for (uint32_t x = 0; x < land.shape.size_x; ++x)
        for (uint32_t y = 0; y < land.shape.size_y; ++y) marked[land.shape.index(x, y)] = marked_depth(land, x, y);
    return marked;
}

// The state held shows the marked depths for the life of this object, as erode's last step leaves them.
class MarkedDepths {
public:
    // depths_ is computed from the untouched grid before swap() puts it in place. From then on
    // depths_ keeps the real depths, and the destructor swaps them back, also when an exception
    // ends the scope.
    explicit MarkedDepths(Landscape& land) : land_(land), depths_(marked_depths(land)) { swap(); }
    ~MarkedDepths() { swap(); }
    MarkedDepths(const MarkedDepths&) = delete;
    MarkedDepths& operator=(const MarkedDepths&) = delete;

private:
    // Its own inverse: a second call restores the exact values, with no arithmetic that could
    // round them. The water depths must not be changed in between, as the change would be thrown
    // away.
    void swap()
    {
        for (size_t i = 0; i < depths_.size(); ++i) std::swap(depths_[i], land_.water[i].height);
    }
    Landscape& land_;
    std::vector<double> depths_;
};

// The memory is not initialized, so the caller has to write every value before the array reaches
// Python.
py::Ref new_array(std::vector<npy_intp> dims, int type = NPY_DOUBLE)
{
    return py::own(PyArray_SimpleNew(int(dims.size()), dims.data(), type));
}

double* values_of(const py::Ref& array) { return reinterpret_cast<double*>(PyArray_DATA(as_array(array))); }

// Fills an array of `depth` values per cell with fill(i, values of cell i).
template <class Fill>
PyObject* per_cell(const Simulation& sim, npy_intp depth, Fill fill)
{
    // fill must write all the cell's values, since the array starts uninitialized. With 5 values
    // per cell, cell 3 gets positions 15 to 19.
    py::Ref array = new_array(field_dims(sim.land.shape, sim.layer_count, depth));
    double* out = values_of(array);
    const size_t stride = values_per_cell(sim, depth);
    for (size_t i = 0; i < sim.land.shape.cells(); ++i) fill(i, out + stride * i);
    return array.steal();
}

// The marked depth of a cell as the state's water (0 where dry) or as its dry mark (0 where wet).
double water_or_mark(double marked, bool mark) { return (marked < 0.0) == mark ? marked : 0.0; }

PyObject* marked_water_field(const Simulation& sim, bool marks)
{
    const std::vector<double> marked = marked_depths(sim.land);
    return per_cell(sim, -1, [&](size_t i, double* v) { *v = water_or_mark(marked[i], marks); });
}

// The fields read straight from a cell's records, by name and depth, with the reading of one cell.
using CellReader = void (*)(const Simulation& sim, size_t i, double* v);
struct CellField {
    const char* name;
    npy_intp depth;
    CellReader read;
    bool in_state;  // false for the velocities: a Landscape reports those of the state loaded
};
const CellField CELL_FIELDS[] = {
    {"height", -1, [](const Simulation& s, size_t i, double* v) { *v = s.land.heightmap[i]; }, true},
    {"previous_water", -1, [](const Simulation& s, size_t i, double* v) { *v = s.land.water[i].previous; }, true},
    {"sediment", 5, [](const Simulation& s, size_t i, double* v) { soil_into(s.land.water[i].sediment, v); }, true},
    {"regolith", 2,
     [](const Simulation& s, size_t i, double* v) {
         v[0] = s.land.water[i].regolith.organic;
         v[1] = s.land.water[i].regolith.rocks[0];
     }, true},
    {"flow", 4,
     [](const Simulation& s, size_t i, double* v) {
         for (int d = 0; d < 4; ++d) v[d] = s.land.flow[i][d];
     }, true},
    {"topsoil", 5, [](const Simulation& s, size_t i, double* v) { soil_into(s.land.terrain[i].topsoil, v); }, true},
    {"subsoil", 5, [](const Simulation& s, size_t i, double* v) { soil_into(s.land.terrain[i].subsoil, v); }, true},
    {"bedrock", 0,
     [](const Simulation& s, size_t i, double* v) {
         for (uint32_t k = 0; k < s.layer_count; ++k) v[k] = s.land.terrain[i].bedrock[k].height;
     }, true},
    {"velocity_x", -1, [](const Simulation& s, size_t i, double* v) { *v = s.land.water[i].velocity_x; }, false},
    {"velocity_y", -1, [](const Simulation& s, size_t i, double* v) { *v = s.land.water[i].velocity_y; }, false},
    {"wetness", -1, [](const Simulation& s, size_t i, double* v) { *v = s.land.wet[i]; }, true},
    {"vegetation", -1, [](const Simulation& s, size_t i, double* v) { *v = s.land.vegetation[i]; }, true},
};

void check_even_layers(const Simulation& sim)
{
    // An array has one size for its layer axis, so cells with differing counts do not fit in it.
    if (sim.uneven_layers) raise_value_error("bedrock: the cells of this landscape differ in their number of layers");
}

CellAmounts cell_amounts(const GridShape& shape, PyObject* obj, const char* name)
{
    // None gives the default CellAmounts, which is how an action is left out.
    if (obj == Py_None) return {};
    py::Ref given = py::own(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 0, 0, NPY_ARRAY_CARRAY, nullptr));
    // A plain number arrives as an array of no dimensions and becomes one amount for the whole
    // grid.
    if (PyArray_NDIM(as_array(given)) == 0) return CellAmounts(shape, *doubles(given));
    py::Ref array = exact_array(given.get(), name, NPY_DOUBLE, field_dims(shape, 0, -1));
    const double* v = doubles(array);
    // The values are copied, so later changes to the caller's array do not reach the actions.
    return CellAmounts(shape, std::vector<double>(v, v + shape.cells()));
}

const char* field_name(PyObject* name_object)
{
    const char* name = PyUnicode_Check(name_object) ? PyUnicode_AsUTF8(name_object) : nullptr;
    if (!name) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "a field name must be a str");
        throw py::ErrorAlreadySet{};
    }
    return name;
}

// Where a field the state holds in arrays of its own lies: its first value, its extent after
// (size_x, size_y) (-1: none), and the values from one cell along y to the next and from one of its
// components to the next. Null for a field that is not held so.
struct HeldField {
    double* values;
    npy_intp depth;
    npy_intp cell_step;
    npy_intp component_step;
};

// The layer heights of every cell, when the cells have their layers one after another in cell order,
// each cell as many (as a simulation made from a landscape's arrays has them).
static_assert(sizeof(Bedrock) == 2 * sizeof(double) && offsetof(Bedrock, height) == 0,
              "a layer's height is the first of two doubles' worth");
HeldField layer_heights(Simulation& sim)
{
    std::vector<Bedrock>& layers = sim.land.terrain.layers();
    if (sim.uneven_layers || layers.empty()) return {nullptr, -1, 0, 0};
    constexpr npy_intp LAYER = sizeof(Bedrock) / sizeof(double);
    return {&layers[0].height, npy_intp(sim.layer_count), LAYER * npy_intp(sim.layer_count), LAYER};
}

HeldField held_field(Simulation& sim, const std::string& name)
{
    Landscape& land = sim.land;
    WaterGrid& water = land.water;
    const npy_intp arrays_apart = npy_intp(water.stride());
    if (name == "height") return {land.heightmap.data(), -1, 1, 0};
    if (name == "wetness") return {land.wet.data(), -1, 1, 0};
    if (name == "vegetation") return {land.vegetation.data(), -1, 1, 0};
    if (name == "flow") return {direction_values(land.flow), 4, 4, 1};
    if (name == "previous_water") return {water.array(WaterArrays::PREVIOUS), -1, 1, 0};
    // Rock classes 0 to 3, then organic matter; the regolith's organic matter, then its rock class 0.
    if (name == "sediment") return {water.array(WaterArrays::SEDIMENT), 5, 1, arrays_apart};
    if (name == "regolith")
        return {water.array(WaterArrays::REGOLITH + MixtureArrays::ORGANIC), 2, 1,
                -MixtureArrays::ORGANIC * arrays_apart};
    // The soil layers likewise.
    const npy_intp soil_arrays_apart = npy_intp(land.terrain.stride());
    if (name == "topsoil") return {land.terrain.array(SoilArrays::TOPSOIL), 5, 1, soil_arrays_apart};
    if (name == "subsoil") return {land.terrain.array(SoilArrays::SUBSOIL), 5, 1, soil_arrays_apart};
    if (name == "bedrock") return layer_heights(sim);
    return {nullptr, -1, 0, 0};
}

// The plant cover, which changes places with the workspace's in a step, remembers where it was when
// the first view of it was handed out.
void remember_home(Simulation& sim, const HeldField& field)
{
    if (!sim.vegetation_home && field.values == sim.land.vegetation.data()) sim.vegetation_home = field.values;
}

// A NumPy array over a held field's memory, kept alive by `owner`; writable or read-only.
PyObject* view_of(Simulation& sim, PyObject* owner, const HeldField& field, bool writable)
{
    remember_home(sim, field);
    const std::vector<npy_intp> dims = field_dims(sim.land.shape, 0, field.depth);
    constexpr npy_intp VALUE = sizeof(double);
    const npy_intp strides[3] = {npy_intp(sim.land.shape.size_y) * field.cell_step * VALUE, field.cell_step * VALUE,
                                 field.component_step * VALUE};
    const int flags = NPY_ARRAY_ALIGNED | (writable ? NPY_ARRAY_WRITEABLE : 0);
    py::Ref array = py::own(PyArray_New(&PyArray_Type, int(dims.size()), const_cast<npy_intp*>(dims.data()),
                                        NPY_DOUBLE, const_cast<npy_intp*>(strides), field.values, 0, flags, nullptr));
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), Py_NewRef(owner)) < 0)
        throw py::ErrorAlreadySet{};
    return array.steal();
}

// The fields whose values the next step reads as they lie, so that a change written into them
// between advances is the change load() makes of the same values: the surface, the rock layers, and
// what the water carries.
bool takes_writes(const std::string& name)
{
    return name == "height" || name == "bedrock" || name == "sediment" || name == "regolith";
}

}  // namespace

PyObject* field_view(Simulation& sim, PyObject* owner, PyObject* name_object, bool writable)
{
    const char* name = field_name(name_object);
    const HeldField field = held_field(sim, name);
    if (!field.values) Py_RETURN_NONE;
    if (writable && !takes_writes(name))
        raise_value_error(std::string(name) + ": the state lends this field read-only; write a change with load()");
    return view_of(sim, owner, field, writable);
}

void return_viewed_grids(Simulation& sim)
{
    Landscape& land = sim.land;
    if (!sim.vegetation_home || land.vegetation.data() == sim.vegetation_home) return;
    StepWorkspace& work = workspace(sim);
    std::copy_n(land.vegetation.data(), land.vegetation.size(), work.new_vegetation.data());
    std::swap(land.vegetation, work.new_vegetation);
}

StepWorkspace& workspace(Simulation& sim)
{
    if (!sim.work) {
        sim.work = std::make_unique<StepWorkspace>(sim.land.shape);
        sim.work->draws.random_state = sim.random_state.data();
    }
    return *sim.work;
}

namespace {

// Drops the arrays of `fields`, read: our references and the dict's. Arrays of a few megabytes lie
// in the C library's heap, which keeps what is freed for later allocations unless told to give the
// whole pages back.
void drop_fields(PyObject* arrays, const std::vector<int>& fields, py::Ref held[FIELD_COUNT], LoadInput& in)
{
    for (const int f : fields) {
        held[f] = py::Ref();
        in.v[f] = nullptr;
        if (PyDict_DelItemString(arrays, FIELDS[f].name) < 0) throw py::ErrorAlreadySet{};
    }
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

void load_arrays(Simulation& sim, PyObject* arrays, bool allocate_grids, int threads, bool consume)
{
    if (!PyDict_Check(arrays)) {
        PyErr_SetString(PyExc_TypeError, "the landscape arrays must be a dict");
        throw py::ErrorAlreadySet{};
    }
    const GridShape shape = shape_of(arrays);
    const std::vector<int32_t> types = layer_types(arrays);
    if (!allocate_grids && (shape.size_x != sim.land.shape.size_x || shape.size_y != sim.land.shape.size_y ||
                            types.size() != sim.layer_count || sim.uneven_layers))
        raise_value_error("load: the landscape has " + std::to_string(shape.size_x) + " x " +
                          std::to_string(shape.size_y) + " cells and " + std::to_string(types.size()) +
                          " layers; the simulation holds " + std::to_string(sim.land.shape.size_x) + " x " +
                          std::to_string(sim.land.shape.size_y) + " cells and " + std::to_string(sim.layer_count));
    py::Ref held[FIELD_COUNT];
    py::SignalCheck signals;
    LoadInput in{{}, types, signals};
    for (int f = 0; f < FIELD_COUNT; ++f) {
        held[f] = exact_array(item_of(arrays, FIELDS[f].name), FIELDS[f].name, NPY_DOUBLE,
                              field_dims(shape, uint32_t(types.size()), FIELDS[f].depth));
        in.v[f] = doubles(held[f]);
    }
    sim.bedrock_types = py::Ref::borrowed(item_of(arrays, "bedrock_types"));
    if (allocate_grids) clear_grids(sim, shape, types);
    Team team = team_for(sim, threads);
    for (const LoadPass& pass : LOAD_PASSES) {
        if (allocate_grids) pass.make(sim.land, in);
        parallel_rows(team, shape, [&](uint32_t x) {
            for (uint32_t y = 0; y < shape.size_y; ++y) pass.write(sim.land, shape.index(x, y), in);
        });
        if (consume) drop_fields(arrays, pass.fields, held, in);
    }
}

PyObject* field_array(const Simulation& sim, PyObject* name_object)
{
    const char* name = field_name(name_object);
    const std::string field = name;
    if (field == "water") return marked_water_field(sim, false);
    if (field == "dry_mark") return marked_water_field(sim, true);
    if (field == "bedrock") check_even_layers(sim);
    for (const CellField& f : CELL_FIELDS)
        if (field == f.name) return per_cell(sim, f.depth, [&](size_t i, double* v) { f.read(sim, i, v); });
    PyErr_Format(PyExc_KeyError, "the state has no field '%s'", name);
    throw py::ErrorAlreadySet{};
}

PyObject* field_arrays(Simulation& sim, PyObject* owner, int threads, bool lend)
{
    check_even_layers(sim);
    constexpr size_t COUNT = sizeof(CELL_FIELDS) / sizeof(CELL_FIELDS[0]);
    py::Ref arrays[COUNT];
    double* out[COUNT] = {};  // null: a field lent or not in the state, which the pass leaves alone
    size_t strides[COUNT];
    for (size_t f = 0; f < COUNT; ++f) {
        if (!CELL_FIELDS[f].in_state) continue;
        const HeldField held = lend ? held_field(sim, CELL_FIELDS[f].name) : HeldField{nullptr, -1, 0, 0};
        if (held.values) {
            arrays[f] = py::own(view_of(sim, owner, held, true));
            continue;
        }
        arrays[f] = new_array(field_dims(sim.land.shape, sim.layer_count, CELL_FIELDS[f].depth));
        out[f] = values_of(arrays[f]);
        strides[f] = values_per_cell(sim, CELL_FIELDS[f].depth);
    }
    py::Ref water = new_array(field_dims(sim.land.shape, 0, -1)), dry_mark = new_array(field_dims(sim.land.shape, 0, -1));
    double* const water_out = values_of(water);
    double* const mark_out = values_of(dry_mark);
    Landscape& land = sim.land;
    Team team = team_for(sim, threads);
    parallel_rows(team, land.shape, [&](uint32_t x) {
        for (uint32_t y = 0; y < land.shape.size_y; ++y) {
            const size_t i = land.shape.index(x, y);
            for (size_t f = 0; f < COUNT; ++f)
                if (out[f]) CELL_FIELDS[f].read(sim, i, out[f] + strides[f] * i);
            const double marked = marked_depth(land, x, y);
            water_out[i] = water_or_mark(marked, false);
            mark_out[i] = water_or_mark(marked, true);
        }
    });
    py::Ref dict = py::own(PyDict_New());
    for (size_t f = 0; f < COUNT; ++f)
        if (CELL_FIELDS[f].in_state && PyDict_SetItemString(dict.get(), CELL_FIELDS[f].name, arrays[f].get()) < 0)
            throw py::ErrorAlreadySet{};
    if (PyDict_SetItemString(dict.get(), "water", water.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "dry_mark", dry_mark.get()) < 0)
        throw py::ErrorAlreadySet{};
    sim.lent = sim.lent || lend;
    return dict.steal();
}

size_t state_bytes(const Simulation& sim)
{
    const Landscape& land = sim.land;
    const size_t cells = land.shape.cells();
    const size_t grids = sizeof(double) * (land.heightmap.size() + land.wet.size() + land.vegetation.size()) +
                         sizeof(PerDirection<double>) * land.flow.size();
    const size_t blocks = sizeof(double) * (WaterArrays::COUNT * land.water.stride() +
                                            SoilArrays::COUNT * land.terrain.stride());
    // The layers, and where each cell's first one lies.
    const size_t layers = sizeof(Bedrock) * land.terrain.layers().size() + sizeof(size_t) * (cells + 1);
    return grids + blocks + layers;
}

PyObject* texture_arrays(Simulation& sim)
{
    Landscape& land = sim.land;
    const GridShape& shape = land.shape;
    py::Ref arrays[TEXTURE_COUNT];
    double* out[TEXTURE_COUNT];
    for (int t = 0; t < TEXTURE_COUNT; ++t) {
        // Image order: y comes first, unlike the [x, y] of the field arrays.
        arrays[t] = new_array({npy_intp(shape.size_y), npy_intp(shape.size_x), 4});
        out[t] = values_of(arrays[t]);
    }
    // Lasts until the function returns, so every cell is rendered from the marked depths and the
    // real ones are back afterwards.
    const MarkedDepths marked(land);
    for (uint32_t y = 0; y < shape.size_y; ++y)
        for (uint32_t x = 0; x < shape.size_x; ++x) {
            const CellPixels pixels = render_cell(land, shape.index(x, y));
            // The pixel position counts along x first and differs from the cell index given to
            // render_cell. On a grid 3 cells wide, x = 2 and y = 1 give 4 * (1 * 3 + 2) = 20.
            const size_t p = 4 * (size_t(y) * shape.size_x + x);
            // The bytes are copied unconverted, so each channels[t] must be exactly the four
            // doubles of a pixel.
            for (int t = 0; t < TEXTURE_COUNT; ++t) std::memcpy(out[t] + p, pixels.channels[t], sizeof(pixels.channels[t]));
        }
    py::Ref tuple = py::own(PyTuple_New(TEXTURE_COUNT));
    // PyTuple_SET_ITEM takes over the reference, hence steal(); otherwise the array would be
    // released twice.
    for (int t = 0; t < TEXTURE_COUNT; ++t) PyTuple_SET_ITEM(tuple.get(), t, arrays[t].steal());
    return tuple.steal();
}

void load_erode_arguments(Simulation& sim, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    const binding::ErodeArguments arguments = binding::bind_erode_arguments(args, nargs, kwnames);
    Landscape& land = sim.land;
    land = Landscape{};
    sim.work.reset();
    binding::convert_array_inputs(arguments, land);
    binding::build_landscape(arguments, land);
    sim.rates = arguments.rates;
    sim.rates.steps = 0;
    sim.bedrock_types = py::Ref::borrowed(arguments.lists[binding::BEDROCK_TYPES]);
    const size_t cells = land.shape.cells();
    sim.layer_count = cells ? land.terrain[0].layer_count : 0;
    sim.uneven_layers = false;
    for (size_t i = 0; i < cells; ++i) sim.uneven_layers |= land.terrain[i].layer_count != sim.layer_count;
}

PyObject* erode_result(Simulation& sim)
{
    // The result is assembled before this object is destroyed, so it shows the marked depths, and
    // the simulation can go on from the real ones.
    const MarkedDepths marked(sim.land);
    return assemble_result(sim.land, KeptArrays{nullptr, nullptr, nullptr, nullptr}, sim.bedrock_types.get());
}

void set_random_state(Simulation& sim, PyObject* state)
{
    constexpr Py_ssize_t BYTES = Py_ssize_t(sizeof(sim.random_state));
    // The type is tested first, because PyBytes_GET_SIZE may only be used on a bytes object.
    if (!PyBytes_Check(state) || PyBytes_GET_SIZE(state) != BYTES) {
        PyErr_Format(PyExc_ValueError, "random_state: expected %zd bytes", BYTES);
        throw py::ErrorAlreadySet{};
    }
    // Checked in a local copy, so a refused state leaves the generator as it was. As an example
    // for the first word, 33 is 3 + 5 * 6, kind 3 at position 6, while 34 leaves a remainder of 4
    // and is refused.
    int32_t words[RandSequence::STATE_WORDS];
    std::memcpy(words, PyBytes_AS_STRING(state), sizeof(words));
    // The first word holds the default kind 3 plus 5 times the rear position, which must lie in the table.
    if (words[0] < 0 || words[0] % 5 != 3 || words[0] / 5 >= int32_t(RandSequence::DEGREE)) {
        PyErr_Format(PyExc_ValueError, "random_state: first word %d is not kind 3 with a position from 0 to %d",
                     words[0], int(RandSequence::DEGREE) - 1);
        throw py::ErrorAlreadySet{};
    }
    // Written into the same buffer that land.random_state points to, so the grids need no update.
    std::memcpy(sim.random_state.data(), words, sizeof(words));
}

void set_actions(Simulation& sim, PyObject* uplift, PyObject* base_level, PyObject* rain, PyObject* evaporation,
                 PyObject* outlets, PyObject* sea_level)
{
    const GridShape& shape = sim.land.shape;
    StepActions actions;
    actions.uplift = cell_amounts(shape, uplift, "uplift");
    if (base_level != Py_None) {
        py::Ref array = exact_array(base_level, "base_level", NPY_DOUBLE, field_dims(shape, 0, -1));
        const double* v = doubles(array);
        for (size_t i = 0; i < shape.cells(); ++i)
            if (v[i] == v[i]) {
                actions.held_cells.push_back(i);
                actions.base_level.push_back(v[i]);
            }
    }
    actions.rain = cell_amounts(shape, rain, "rain");
    actions.evaporation = cell_amounts(shape, evaporation, "evaporation");
    if (outlets != Py_None) {
        py::Ref array = exact_array(outlets, "outlets", NPY_BOOL, field_dims(shape, 0, -1));
        const npy_bool* v = reinterpret_cast<const npy_bool*>(PyArray_DATA(as_array(array)));
        for (size_t i = 0; i < shape.cells(); ++i)
            if (v[i]) actions.outlets.push_back(i);
    }
    actions.sea_level = cell_amounts(shape, sea_level, "sea_level");
    sim.actions = std::move(actions);
}

PyObject* totals_dict(const ActionTotals& t)
{
    return py::check(Py_BuildValue("{s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d}", "rain", t.rain, "evaporation",
                                   t.evaporation, "uplift", t.uplift, "base_level", t.base_level, "outlet_water",
                                   t.outlet_water, "outlet_regolith", t.outlet_regolith, "outlet_sediment",
                                   t.outlet_sediment, "sea_water", t.sea_water, "river_source", t.river.source,
                                   "river_water", t.river.water, "river_regolith", t.river.regolith,
                                   "river_sediment", t.river.sediment));
}

PyObject* state_lists()
{
    py::Ref fields = py::own(PyDict_New());
    for (const Field& f : FIELDS) {
        py::Ref depth = py::own(PyLong_FromSsize_t(f.depth));
        if (PyDict_SetItemString(fields.get(), f.name, depth.get()) < 0) throw py::ErrorAlreadySet{};
    }
    py::Ref totals = py::own(totals_dict(ActionTotals{}));
    py::Ref names = py::own(PySequence_Tuple(totals.get()));
    return py::check(Py_BuildValue("{s:O,s:O}", "fields", fields.get(), "totals", names.get()));
}

}  // namespace tellon::engine
