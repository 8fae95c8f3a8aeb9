#include "binding/grid_setup.hpp"

#include <string>
#include <vector>

#include "binding/exact_lists.hpp"
#include "binding/numpy_api.hpp"
#include "model/constants.hpp"

namespace tellon::binding {
namespace {

PyArrayObject* as_array(const py::Ref& ref) { return reinterpret_cast<PyArrayObject*>(ref.get()); }

// ---- array inputs -------------------------------------------------------------------------------

std::string shape_text(const npy_intp* dims, int ndim)
{
    std::string text = "(";
    for (int k = 0; k < ndim; ++k) text += (k ? ", " : "") + std::to_string(dims[k]);
    return text + ")";
}

py::Ref numpy_array(const ErodeArguments& a, ListArgument which, int expected_ndim)
{
    py::Ref array = py::own(
        PyArray_FromAny(a.lists[which], PyArray_DescrFromType(NPY_DOUBLE), 0, 0, NPY_ARRAY_CARRAY, nullptr));
    const int ndim = PyArray_NDIM(as_array(array));
    if (ndim != expected_ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", expected_ndim,
                     ndim);
        throw py::ErrorAlreadySet{};
    }
    // A grid without cells reads nothing from the array, so any extent will do.
    if (a.shape.cells() == 0) return array;
    const npy_intp minimum[3] = {npy_intp(a.shape.size_x), npy_intp(a.shape.size_y), 4};
    const npy_intp* dims = PyArray_DIMS(as_array(array));
    for (int k = 0; k < ndim; ++k) {
        if (dims[k] < minimum[k]) {
            PyErr_Format(PyExc_ValueError, "%s has shape %s but must be at least %s (size_x, size_y%s)",
                         LIST_ARGUMENT_NAMES[which], shape_text(dims, ndim).c_str(),
                         shape_text(minimum, ndim).c_str(), ndim == 3 ? ", 4" : "");
            throw py::ErrorAlreadySet{};
        }
    }
    return array;
}

// Element (x, y, 0) of a C-ordered float64 array that may be larger than the grid.
double* array_cell(PyArrayObject* arr, uint32_t x, uint32_t y)
{
    const npy_intp* strides = PyArray_STRIDES(arr);
    return reinterpret_cast<double*>(PyArray_BYTES(arr) + npy_intp(x) * strides[0] + npy_intp(y) * strides[1]);
}

// Copies between a grid of `depth` values per cell and a kept array, in either direction.
template <class Copy>
void for_each_array_value(const GridShape& shape, size_t depth, const py::Ref& array, Copy copy)
{
    PyArrayObject* arr = as_array(array);
    const npy_intp last_stride = depth > 1 ? PyArray_STRIDES(arr)[2] : 0;
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            char* cell = reinterpret_cast<char*>(array_cell(arr, x, y));
            for (size_t d = 0; d < depth; ++d)
                copy(shape.index(x, y) * depth + d, *reinterpret_cast<double*>(cell + npy_intp(d) * last_stride));
        }
}

// True when obj is a list of size_x lists of size_y entries: the caller then already holds memory
// in proportion to a grid of size_x * size_y cells.
bool has_grid_rows(PyObject* obj, const GridShape& shape)
{
    if (shape.cells() == 0 || !PyList_CheckExact(obj) || size_t(PyList_GET_SIZE(obj)) != shape.size_x) return false;
    for (uint32_t x = 0; x < shape.size_x; ++x) {
        PyObject* row = PyList_GET_ITEM(obj, x);
        if (!PyList_CheckExact(row) || size_t(PyList_GET_SIZE(row)) != shape.size_y) return false;
    }
    return true;
}

// A grid of `fill`, made a stretch at a time with a look for an interrupt in between: the grids of a
// large landscape take a while to fill.
template <class Cell>
Grid<Cell> filled_grid(const GridShape& shape, const Cell& fill, py::SignalCheck& signals)
{
    return Grid<Cell>(shape, fill, [&signals](size_t cells) { signals.cells_done(cells); });
}

double* values_of(Grid<double>& grid) { return grid.data(); }
double* values_of(Grid<PerDirection<double>>& grid) { return direction_values(grid); }

// The grid is sized only once the input is known to be that large, so that huge sizes with small
// lists fail on their shape instead of on memory.
template <class Cell>
ArrayInput convert_array(const ErodeArguments& a, ListArgument which, int ndim, Grid<Cell>& grid,
                         py::SignalCheck& signals)
{
    const size_t depth = ndim == 3 ? 4 : 1;
    const bool sized = has_grid_rows(a.lists[which], a.shape);
    if (sized) {
        grid = filled_grid(a.shape, Cell{}, signals);
        if (read_exact_grid(a.lists[which], a.shape, depth, values_of(grid), signals)) return {};
    }
    ArrayInput input{numpy_array(a, which, ndim)};
    if (!sized) grid = filled_grid(a.shape, Cell{}, signals);
    double* out = values_of(grid);
    for_each_array_value(a.shape, depth, input.array, [out](size_t i, double& value) { out[i] = value; });
    return input;
}

// ---- list inputs ----------------------------------------------------------------------------------

// Where a read happens; the message text is built only when a read fails.
struct Where {
    ListArgument argument;
    uint32_t x, y;
    const char* expected;  // what the argument must hold
    const size_t* outer;   // index already applied to the argument, if any
};

// Raises `type` (IndexError for a sequence too short, KeyError for a mapping without the key) naming
// the argument, the index and the cell.
[[noreturn]] void raise_missing(const Where& where, Py_ssize_t i, PyObject* type = PyExc_IndexError)
{
    std::string path = LIST_ARGUMENT_NAMES[where.argument];
    if (where.outer) path += "[" + std::to_string(*where.outer) + "]";
    path += "[" + std::to_string(i) + "]";
    PyErr_Format(type, "%s is %s at cell (%u, %u): %s", path.c_str(),
                 type == PyExc_KeyError ? "missing" : "out of range", where.x, where.y, where.expected);
    throw py::ErrorAlreadySet{};
}

// Item i of any sequence that supports integer indexing (list, tuple, NumPy array...).
py::Ref get_item(PyObject* seq, Py_ssize_t i, const Where& where)
{
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        if (i >= Py_SIZE(seq)) raise_missing(where, i);
        return py::Ref::borrowed(PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
    }
    py::Ref index = py::own(PyLong_FromSsize_t(i));
    PyObject* item = PyObject_GetItem(seq, index.get());
    if (!item) {
        // The plain "no such item" errors get the argument and the cell in their message; any other
        // exception of the item access is the caller's own and propagates unchanged.
        PyObject* type = PyErr_Occurred();
        for (PyObject* missing : {PyExc_IndexError, PyExc_KeyError})
            if (type == missing) {
                PyErr_Clear();
                raise_missing(where, i, missing);
            }
        throw py::ErrorAlreadySet{};
    }
    return py::Ref(item);
}

// Number i of a sequence; floats in lists and float64 arrays are read without new references. Any
// other item is held while it converts: its conversion may remove it from its list.
double number_at(PyObject* seq, Py_ssize_t i, const Where& where)
{
    if (PyList_CheckExact(seq)) {
        if (i >= PyList_GET_SIZE(seq)) raise_missing(where, i);
        PyObject* item = PyList_GET_ITEM(seq, i);
        if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
        const py::Ref held = py::Ref::borrowed(item);
        return py::to_double(held.get());
    }
    if (PyArrayObject* vector = readable_doubles(seq, 1)) {
        if (i >= PyArray_DIM(vector, 0)) raise_missing(where, i);
        return double_at(vector, i);
    }
    py::Ref item = get_item(seq, i, where);
    return py::to_double(item.get());
}

class ListReader {
public:
    explicit ListReader(const ErodeArguments& a) : a_(a)
    {
        grid_hint_ = "a per-cell grid needs size_x = " + std::to_string(a.shape.size_x) + " rows of size_y = " +
                     std::to_string(a.shape.size_y) + " numbers";
        flat_hint_ = "a flat per-cell list needs size_x * size_y = " + std::to_string(a.shape.cells()) + " entries";
    }

    // Element [x][y] of a per-cell grid.
    double grid_number(ListArgument which, uint32_t x, uint32_t y)
    {
        const Where outer{which, x, y, grid_hint_.c_str(), nullptr};
        py::Ref row = get_item(a_.lists[which], x, outer);
        const size_t row_index = x;
        return number_at(row.get(), y, Where{which, x, y, grid_hint_.c_str(), &row_index});
    }

    // Entry of cell (x, y) in a flat list in row order.
    py::Ref flat_entry(ListArgument which, uint32_t x, uint32_t y)
    {
        return get_item(a_.lists[which], Py_ssize_t(flat_index(x, y)), Where{which, x, y, flat_hint_.c_str(), nullptr});
    }

    // Number k of the entry of cell (x, y).
    double entry_number(ListArgument which, const py::Ref& entry, uint32_t x, uint32_t y, Py_ssize_t k,
                        const char* expected)
    {
        const size_t index = flat_index(x, y);
        return number_at(entry.get(), k, Where{which, x, y, expected, &index});
    }

    void soil_entry(ListArgument which, uint32_t x, uint32_t y, Soil& soil)
    {
        static const char expected[] = "a soil entry needs five numbers (rocks 0 to 3, then organic)";
        py::Ref entry = flat_entry(which, x, y);
        soil.organic = entry_number(which, entry, x, y, ORGANIC, expected);
        for (int k = 0; k < 4; ++k) soil.rocks[k] = entry_number(which, entry, x, y, k, expected);
    }

    // Type of layer i, read and checked the first time any cell needs it.
    int32_t layer_type(Py_ssize_t i, uint32_t x, uint32_t y)
    {
        if (size_t(i) < types_.size()) return types_[i];
        const Where where{BEDROCK_TYPES, x, y, "_bedrock_types needs a type for every layer of every cell", nullptr};
        py::Ref item = get_item(a_.lists[BEDROCK_TYPES], i, where);
        types_.push_back(rounded_layer_type(item.get(), i));
        return types_.back();
    }

private:
    size_t flat_index(uint32_t x, uint32_t y) const { return size_t(x) + size_t(a_.shape.size_x) * y; }

    const ErodeArguments& a_;
    std::vector<int32_t> types_;
    std::string grid_hint_, flat_hint_;
};

// Reads cell (x, y) in the order its fields are filled; its layers go to the end of `layers`.
void read_cell(ListReader& in, uint32_t x, uint32_t y, Water& water, const HorizonRef& horizon,
               std::vector<Bedrock>& layers)
{
    static const char regolith_hint[] = "a regolith entry needs two numbers (organic, rock class 0)";
    static const char bedrock_hint[] = "a bedrock entry is a sequence of layer heights";
    water.height = in.grid_number(WATER, x, y);
    if (water.height < 0.0) water.height = 0.0;
    water.previous = in.grid_number(PREVIOUS_WATER, x, y);
    in.soil_entry(SEDIMENT, x, y, water.sediment);
    {
        py::Ref entry = in.flat_entry(REGOLITH, x, y);
        water.regolith = EMPTY_SOIL;
        water.regolith.organic = in.entry_number(REGOLITH, entry, x, y, 0, regolith_hint);
        water.regolith.rocks[0] = in.entry_number(REGOLITH, entry, x, y, 1, regolith_hint);
    }
    water.velocity_x = in.grid_number(VELOCITY_X, x, y);
    water.velocity_y = in.grid_number(VELOCITY_Y, x, y);
    Soil layer;
    in.soil_entry(TOPSOIL, x, y, layer);
    horizon.topsoil = layer;
    in.soil_entry(SUBSOIL, x, y, layer);
    horizon.subsoil = layer;

    py::Ref entry = in.flat_entry(BEDROCK, x, y);
    const Py_ssize_t vector_size = PyObject_Length(entry.get());
    if (vector_size < 0) throw py::ErrorAlreadySet{};
    for (Py_ssize_t i = 0; i < vector_size; ++i) {
        const int32_t type = in.layer_type(i, x, y);
        const double height = in.entry_number(BEDROCK, entry, x, y, i, bedrock_hint);
        layers.push_back(Bedrock{height, type});
    }
}

}  // namespace

ArrayInputs convert_array_inputs(const ErodeArguments& a, Landscape& land)
{
    const GridShape shape = a.shape;
    land.shape = shape;
    ArrayInputs arrays;
    py::SignalCheck signals;
    arrays.heightmap = convert_array(a, HEIGHTMAP, 2, land.heightmap, signals);
    arrays.flow = convert_array(a, FLOW, 3, land.flow, signals);
    arrays.wet = convert_array(a, WET, 2, land.wet, signals);
    arrays.vegetation = convert_array(a, VEGETATION, 2, land.vegetation, signals);
    return arrays;
}

void allocate_state_grids(const GridShape& shape, Landscape& land, py::SignalCheck& signals)
{
    land.water = WaterGrid(shape, [&signals](size_t cells) { signals.cells_done(cells); });
    land.terrain = Terrain(shape, [&signals](size_t cells) { signals.cells_done(cells); });
}

void build_landscape(const ErodeArguments& a, Landscape& land)
{
    const GridShape shape = a.shape;
    py::SignalCheck signals;
    allocate_state_grids(shape, land, signals);

    if (read_exact_cells(a, land, signals)) return;

    // Read again cell by cell, in the order the fields are filled, so that a faulty input raises where
    // it is first read.
    ListReader in(a);
    std::vector<Bedrock> layers;
    std::vector<size_t> first_layer;
    first_layer.reserve(shape.cells() + 1);
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            Water water = EMPTY_WATER;
            first_layer.push_back(layers.size());
            read_cell(in, x, y, water, land.terrain(x, y), layers);
            land.water(x, y) = water;
            signals.cells_done(1);
        }
    first_layer.push_back(layers.size());
    land.terrain.set_layers(std::move(layers), std::move(first_layer));
}

void store_arrays(const Landscape& land, const ArrayInputs& arrays)
{
    auto store = [&](const ArrayInput& input, size_t depth, const double* grid) {
        if (input.array)
            for_each_array_value(land.shape, depth, input.array, [grid](size_t i, double& value) { value = grid[i]; });
    };
    store(arrays.heightmap, 1, land.heightmap.data());
    store(arrays.flow, 4, direction_values(land.flow));
    store(arrays.wet, 1, land.wet.data());
    store(arrays.vegetation, 1, land.vegetation.data());
}

}  // namespace tellon::binding
