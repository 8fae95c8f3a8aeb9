/*
 * Turns the caller's NumPy arrays and nested Python sequences into the grids of a Landscape, and
 * writes the array-backed grids back on request. Four inputs become float64 arrays in
 * convert_array_inputs, which must run first; build_landscape and store_arrays then reach their
 * cells by byte strides. The other inputs are read by ListReader, cell by cell. The layers of all
 * columns share one vector, and the columns get their pointers into it only after it has stopped
 * growing. Failures set a Python exception and travel as ErrorAlreadySet.
 */
#include "module/grid_setup.hpp"

#include <string>
#include <vector>

#include "model/constants.hpp"
#include "module/numpy_api.hpp"

namespace tellon::module {
namespace {

// ---- array inputs -------------------------------------------------------------------------------

py::Ref as_double_array(PyObject* obj, int expected_ndim)
{
    // An array that is already float64, C-contiguous, aligned and writeable comes back as the same
    // object with a new reference; other input is converted into a new array. The two zeros put no
    // limit on the dimensions, which is why ndim is checked below. The call takes over the
    // descriptor's reference.
    py::Ref array = py::own(PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 0, 0, NPY_ARRAY_CARRAY, nullptr));
    const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get()));
    if (ndim != expected_ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", expected_ndim,
                     ndim);
        throw py::ErrorAlreadySet{};
    }
    return array;
}

std::string shape_text(const npy_intp* dims, int ndim)
{
    std::string text = "(";
    for (int k = 0; k < ndim; ++k) text += (k ? ", " : "") + std::to_string(dims[k]);
    return text + ")";
}

// Only a dimension below its minimum is an error. For a grid of 3 by 4, an array of shape (5, 6)
// passes and (3, 2) is refused at its second dimension.
void check_array_shape(const py::Ref& array, const char* name, const npy_intp* minimum, int ndim)
{
    const npy_intp* dims = PyArray_DIMS(reinterpret_cast<PyArrayObject*>(array.get()));
    for (int k = 0; k < ndim; ++k) {
        if (dims[k] < minimum[k]) {
            PyErr_Format(PyExc_ValueError, "%s has shape %s but must be at least %s (size_x, size_y%s)", name,
                         shape_text(dims, ndim).c_str(), shape_text(minimum, ndim).c_str(), ndim == 3 ? ", 4" : "");
            throw py::ErrorAlreadySet{};
        }
    }
}

py::Ref convert_array(const ErodeArguments& a, ListArgument which, int ndim)
{
    py::Ref array = as_double_array(a.lists[which], ndim);
    const npy_intp minimum[3] = {npy_intp(a.shape.size_x), npy_intp(a.shape.size_y), 4};
    check_array_shape(array, LIST_ARGUMENT_NAMES[which], minimum, ndim);
    return array;
}

// Element (x, y, k) of a C-ordered float64 array, which may be larger than the grid.
double* array_cell(const py::Ref& array, uint32_t x, uint32_t y)
{
    auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
    // Strides count bytes, hence the char pointer. They come from the array and not from the grid,
    // which matters when the array is larger: a 2-D array with 6 columns has strides 48 and 8, so
    // cell (2, 1) lies 104 bytes in, whatever size_y is.
    const npy_intp* strides = PyArray_STRIDES(arr);
    return reinterpret_cast<double*>(PyArray_BYTES(arr) + npy_intp(x) * strides[0] + npy_intp(y) * strides[1]);
}

// The callback decides the direction of the copy, and the grid may be const when the array is the
// target. For a 3-D array the pointer is to element (x, y, 0).
template <class GridT, class Copy>
void for_each_array_cell(const GridShape& shape, GridT& grid, const py::Ref& array, Copy copy)
{
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y) copy(grid(x, y), array_cell(array, x, y));
}

// ---- list inputs ----------------------------------------------------------------------------------

// Where a read happens, for error messages.
struct Where {
    ListArgument argument;
    uint32_t x, y;
    const char* expected;  // what the argument must hold
};

[[noreturn]] void raise_missing(const Where& where, const std::string& path)
{
    PyErr_Format(PyExc_IndexError, "%s%s is out of range at cell (%u, %u): %s", LIST_ARGUMENT_NAMES[where.argument],
                 path.c_str(), where.x, where.y, where.expected);
    throw py::ErrorAlreadySet{};
}

// Item i of any sequence that supports integer indexing (list, tuple, NumPy array...).
py::Ref get_item(PyObject* seq, Py_ssize_t i, const Where& where, const std::string& path)
{
    // Exact lists and tuples are indexed directly; subclasses take the general route below because
    // they may override indexing. The item gets its own reference, so it stays alive if the
    // sequence changes later.
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        const Py_ssize_t size = Py_SIZE(seq);
        if (i >= size) raise_missing(where, path + "[" + std::to_string(i) + "]");
        return py::Ref::borrowed(PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
    }
    py::Ref index = py::own(PyLong_FromSsize_t(i));
    PyObject* item = PyObject_GetItem(seq, index.get());
    if (!item) {
        // IndexError and KeyError both mean a missing item and give way to the message that names
        // the cell. Other exceptions pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_LookupError)) {
            PyErr_Clear();
            raise_missing(where, path + "[" + std::to_string(i) + "]");
        }
        throw py::ErrorAlreadySet{};
    }
    return py::Ref(item);
}

// Since -1.0 is also a valid number, it counts as a failure only when an exception is set. Float
// subclasses are read directly, without calling their __float__.
double to_double(PyObject* obj)
{
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    return value;
}

// Fetches numbers from the caller's sequences and remembers the layer types already converted. It
// holds the arguments by reference, so they must outlive it. A missing item raises IndexError with
// the index path, the cell and a hint about what was expected.
class ListReader {
public:
    ListReader(const ErodeArguments& a) : a_(a) {}

    // Element [x][y] of a per-cell grid.
    double grid_number(ListArgument which, uint32_t x, uint32_t y)
    {
        const Where where{which, x, y, grid_hint()};
        py::Ref row = get_item(a_.lists[which], x, where, "");
        py::Ref item = get_item(row.get(), y, where, "[" + std::to_string(x) + "]");
        return to_double(item.get());
    }

    // Entry of cell (x, y) in a flat list in row order.
    py::Ref flat_entry(ListArgument which, uint32_t x, uint32_t y, const char* expected)
    {
        const Where where{which, x, y, expected};
        return get_item(a_.lists[which], flat_index(x, y), where, "");
    }

    double entry_number(ListArgument which, const py::Ref& entry, uint32_t x, uint32_t y, Py_ssize_t k,
                        const char* expected)
    {
        const Where where{which, x, y, expected};
        py::Ref item = get_item(entry.get(), k, where, "[" + std::to_string(flat_index(x, y)) + "]");
        return to_double(item.get());
    }

    // Organic is read before the rocks, so an entry of three numbers is reported as lacking index
    // ORGANIC, not index 3.
    void soil_entry(ListArgument which, uint32_t x, uint32_t y, Soil& soil)
    {
        static const char expected[] = "a soil entry needs five numbers (rocks 0 to 3, then organic)";
        py::Ref entry = flat_entry(which, x, y, flat_hint());
        soil.organic = entry_number(which, entry, x, y, ORGANIC, expected);
        for (int k = 0; k < 4; ++k) soil.rocks[k] = entry_number(which, entry, x, y, k, expected);
    }

    // Type of layer i, read and checked the first time any cell needs it.
    int32_t layer_type(Py_ssize_t i, uint32_t x, uint32_t y)
    {
        // The cache grows only at its end, so i must not exceed its size. read_cell ensures this
        // by counting up from 0 in each column: after a column of 3 layers, one of 5 finds types 0
        // to 2 here and converts only 3 and 4. Types beyond the deepest column are not looked at.
        if (size_t(i) < types_.size()) return types_[i];
        const Where where{BEDROCK_TYPES, x, y, "_bedrock_types needs a type for every layer of every cell"};
        py::Ref item = get_item(a_.lists[BEDROCK_TYPES], i, where, "");
        types_.push_back(rounded_type(item.get(), i));
        return types_.back();
    }

    // The product is formed in size_t, not in 32 bits. With size_x = 3, cell (2, 1) is entry 5.
    size_t flat_index(uint32_t x, uint32_t y) const { return size_t(x) + size_t(a_.shape.size_x) * y; }

private:
    // Built once and kept, because each grid read passes the hint along even when nothing fails.
    const char* grid_hint()
    {
        if (grid_hint_.empty())
            grid_hint_ = "a per-cell grid needs size_x = " + std::to_string(a_.shape.size_x) +
                         " rows of size_y = " + std::to_string(a_.shape.size_y) + " numbers";
        return grid_hint_.c_str();
    }
    const char* flat_hint()
    {
        if (flat_hint_.empty())
            flat_hint_ = "a flat per-cell list needs size_x * size_y = " + std::to_string(a_.shape.cells()) + " entries";
        return flat_hint_.c_str();
    }

    // Exact ints are taken as they are; other objects go through Python's round, which takes
    // halves to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2.
    static int32_t rounded_type(PyObject* obj, Py_ssize_t i)
    {
        py::Ref rounded;
        if (PyLong_CheckExact(obj)) {
            rounded = py::Ref::borrowed(obj);
        } else {
            PyObject* round = PyDict_GetItemString(PyEval_GetBuiltins(), "round");
            if (!round) {
                PyErr_SetString(PyExc_RuntimeError, "builtin round is missing");
                throw py::ErrorAlreadySet{};
            }
            rounded = py::own(PyObject_CallOneArg(round, obj));
            if (!PyLong_Check(rounded.get())) rounded = py::own(PyNumber_Index(rounded.get()));
        }
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(rounded.get(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
        // On overflow the value is -1 with no exception set, so the flag needs its own test. It
        // comes before the type range: a huge number raises OverflowError, a real -1 the
        // ValueError below.
        if (overflow || value < INT32_MIN || value > INT32_MAX) {
            PyErr_Format(PyExc_OverflowError, "_bedrock_types[%zd] is outside the range of a 32-bit integer", i);
            throw py::ErrorAlreadySet{};
        }
        if (value < 0 || value >= BEDROCK_TYPE_COUNT) {
            PyErr_Format(PyExc_ValueError, "_bedrock_types[%zd] rounds to %ld; a bedrock type must round to 0, 1 or 2",
                         i, value);
            throw py::ErrorAlreadySet{};
        }
        return int32_t(value);
    }

    const ErodeArguments& a_;
    std::vector<int32_t> types_;
    std::string grid_hint_, flat_hint_;
};

// Reads cell (x, y) in the order its fields are filled; layer heights go to `layers`.
void read_cell(ListReader& in, uint32_t x, uint32_t y, Water& water, Horizon& horizon, std::vector<Bedrock>& layers,
               std::vector<size_t>& first_layer)
{
    static const char regolith_hint[] = "a regolith entry needs two numbers (organic, rock class 0)";
    water.height = in.grid_number(WATER, x, y);
    // Negative water starts as 0, as in read_water_grids; the previous height is kept as given.
    if (water.height < 0.0) water.height = 0.0;
    water.previous = in.grid_number(PREVIOUS_WATER, x, y);
    in.soil_entry(SEDIMENT, x, y, water.sediment);
    {
        py::Ref entry = in.flat_entry(REGOLITH, x, y, regolith_hint);
        water.regolith = EMPTY_SOIL;
        water.regolith.organic = in.entry_number(REGOLITH, entry, x, y, 0, regolith_hint);
        water.regolith.rocks[0] = in.entry_number(REGOLITH, entry, x, y, 1, regolith_hint);
    }
    water.velocity_x = in.grid_number(VELOCITY_X, x, y);
    water.velocity_y = in.grid_number(VELOCITY_Y, x, y);
    in.soil_entry(TOPSOIL, x, y, horizon.topsoil);
    in.soil_entry(SUBSOIL, x, y, horizon.subsoil);

    static const char bedrock_hint[] = "a bedrock entry is a sequence of layer heights";
    py::Ref entry = in.flat_entry(BEDROCK, x, y, bedrock_hint);
    // The length is taken once. Converting a number can run the caller's Python code, and if that
    // shortens the entry, entry_number raises IndexError instead of reading past the end.
    const Py_ssize_t vector_size = PyObject_Length(entry.get());
    if (vector_size < 0) throw py::ErrorAlreadySet{};
    // horizon.bedrock cannot be set yet, because push_back may move the whole vector. Empty
    // columns record an offset too, which keeps one per cell: columns of 2, 0 and 3 layers give 0,
    // 2 and 2.
    first_layer.push_back(layers.size());
    horizon.layer_count = uint32_t(vector_size);
    for (Py_ssize_t i = 0; i < vector_size; ++i) {
        const int32_t type = in.layer_type(i, x, y);
        const double height = in.entry_number(BEDROCK, entry, x, y, i, bedrock_hint);
        layers.push_back(Bedrock{height, type});
    }
}

}  // namespace

ArrayInputs convert_array_inputs(const ErodeArguments& a)
{
    ArrayInputs arrays;
    arrays.heightmap = convert_array(a, HEIGHTMAP, 2);
    arrays.flow = convert_array(a, FLOW, 3);
    arrays.wet = convert_array(a, WET, 2);
    arrays.vegetation = convert_array(a, VEGETATION, 2);
    return arrays;
}

// The arrays must come from convert_array_inputs for the same arguments: their type and minimum
// shape are relied on here without another check.
void build_landscape(const ErodeArguments& a, const ArrayInputs& arrays, Landscape& land)
{
    const GridShape shape = a.shape;
    land.shape = shape;
    land.water = Grid<Water>(shape, EMPTY_WATER);
    land.water2 = Grid<Water>(shape, EMPTY_WATER);
    land.terrain.cells = Grid<Horizon>(shape, Horizon{EMPTY_SOIL, EMPTY_SOIL, nullptr, 0});
    const PerDirection<Water> no_parcels{{EMPTY_WATER, EMPTY_WATER, EMPTY_WATER, EMPTY_WATER}};
    land.water_flow = Grid<PerDirection<Water>>(shape, no_parcels);
    land.vegetation2 = Grid<double>(shape, 0.0);
    land.heightmap = Grid<double>(shape, 0.0);
    land.flow = Grid<PerDirection<double>>(shape, PerDirection<double>{});
    land.wet = Grid<double>(shape, 0.0);
    land.vegetation = Grid<double>(shape, 0.0);

    // The arrays are copied before any list is read, so Python code run by a list item's
    // conversion cannot affect these grids through the arrays.
    auto copy_value = [](double& cell, const double* value) { cell = *value; };
    for_each_array_cell(shape, land.heightmap, arrays.heightmap, copy_value);
    for_each_array_cell(shape, land.wet, arrays.wet, copy_value);
    for_each_array_cell(shape, land.vegetation, arrays.vegetation, copy_value);
    const npy_intp direction_stride = PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(arrays.flow.get()))[2];
    for_each_array_cell(shape, land.flow, arrays.flow, [&](PerDirection<double>& cell, const double* value) {
        for (int d = 0; d < 4; ++d)
            cell[d] = *reinterpret_cast<const double*>(reinterpret_cast<const char*>(value) + d * direction_stride);
    });

    ListReader in(a);
    std::vector<Bedrock>& layers = land.terrain.layers;
    // Offsets are recorded with x outer and y inner, and the last loop pairs first_layer[i] with
    // cells[i], so this order has to match the grid's linear index. With size_y = 4, cell (2, 1)
    // is i = 9.
    std::vector<size_t> first_layer;
    first_layer.reserve(shape.cells());
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y)
            read_cell(in, x, y, land.water(x, y), land.terrain.cells(x, y), layers, first_layer);
    // The layer store is complete: point every column at its layers.
    for (size_t i = 0; i < shape.cells(); ++i) land.terrain.cells[i].bedrock = layers.data() + first_layer[i];
}

// Elements of a larger array that lie outside the grid keep their contents.
void store_arrays(const Landscape& land, const ArrayInputs& arrays)
{
    auto store_value = [](const double& cell, double* value) { *value = cell; };
    for_each_array_cell(land.shape, land.heightmap, arrays.heightmap, store_value);
    for_each_array_cell(land.shape, land.wet, arrays.wet, store_value);
    for_each_array_cell(land.shape, land.vegetation, arrays.vegetation, store_value);
    const npy_intp direction_stride = PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(arrays.flow.get()))[2];
    for_each_array_cell(land.shape, land.flow, arrays.flow, [&](const PerDirection<double>& cell, double* value) {
        for (int d = 0; d < 4; ++d)
            *reinterpret_cast<double*>(reinterpret_cast<char*>(value) + d * direction_stride) = cell[d];
    });
}

}  // namespace tellon::module
