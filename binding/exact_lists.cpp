#include "binding/exact_lists.hpp"

#include <cmath>
#include <vector>

#include "binding/numpy_api.hpp"
#include "model/constants.hpp"

namespace tellon::binding {
namespace {

// Item i of obj when obj is an exact list that long, else null (also for a null obj). Every item is looked up afresh from
// the argument it belongs to: a signal handler that ran in between may have changed any list.
PyObject* list_item(PyObject* obj, size_t i)
{
    if (!obj || !PyList_CheckExact(obj) || size_t(PyList_GET_SIZE(obj)) <= i) return nullptr;
    return PyList_GET_ITEM(obj, Py_ssize_t(i));
}

bool exact_float(PyObject* obj, double& value)
{
    if (!obj || !PyFloat_CheckExact(obj)) return false;
    value = PyFloat_AS_DOUBLE(obj);
    return true;
}

// obj as a NumPy float64 array of `ndim` dimensions, read in place; null for anything else, a subclass
// of the array type included.
PyArrayObject* exact_doubles(PyObject* obj, int ndim)
{
    return obj && PyArray_CheckExact(obj) ? readable_doubles(obj, ndim) : nullptr;
}

// A row is an exact list of exact floats or a float64 vector (a NumPy row).
Py_ssize_t row_length(PyObject* row)
{
    if (PyArrayObject* vector = exact_doubles(row, 1)) return PyArray_DIM(vector, 0);
    return row && PyList_CheckExact(row) ? PyList_GET_SIZE(row) : -1;
}

// Number i of a row, when it has one there.
bool row_number(PyObject* row, size_t i, double& value)
{
    if (PyArrayObject* vector = exact_doubles(row, 1)) {
        if (npy_intp(i) >= PyArray_DIM(vector, 0)) return false;
        value = double_at(vector, npy_intp(i));
        return true;
    }
    return exact_float(list_item(row, i), value);
}

// The first `width` numbers of item k of a flat list of rows.
bool exact_entry(PyObject* list, size_t k, size_t width, double* out)
{
    PyObject* entry = list_item(list, k);
    if (row_length(entry) < Py_ssize_t(width)) return false;
    for (size_t j = 0; j < width; ++j)
        if (!row_number(entry, j, out[j])) return false;
    return true;
}

template <class S>
bool exact_soil(PyObject* list, size_t k, S&& soil)
{
    double v[5];
    if (!exact_entry(list, k, 5, v)) return false;
    soil = Soil{v[ORGANIC], {v[0], v[1], v[2], v[3]}};
    return true;
}

// The per-cell grids, each row in its stored order (y inner).
bool read_water_grids(const ErodeArguments& a, Landscape& land, py::SignalCheck& signals)
{
    const GridShape& shape = a.shape;
    for (uint32_t x = 0; x < shape.size_x; ++x)
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            const WaterRef water = land.water(x, y);
            double v[4];
            const ListArgument grids[4] = {WATER, PREVIOUS_WATER, VELOCITY_X, VELOCITY_Y};
            for (int g = 0; g < 4; ++g) {
                if (!row_number(list_item(a.lists[grids[g]], x), y, v[g])) return false;
            }
            water.height = v[0] < 0.0 ? 0.0 : v[0];
            water.previous = v[1];
            water.velocity_x = v[2];
            water.velocity_y = v[3];
            signals.cells_done(1);
        }
    return true;
}

// Cell (x, y) for every entry k = x + size_x * y of the flat lists, in the order k is stored.
template <class Visit>
bool for_each_flat_entry(const GridShape& shape, py::SignalCheck& signals, Visit visit)
{
    size_t k = 0;
    for (uint32_t y = 0; y < shape.size_y; ++y)
        for (uint32_t x = 0; x < shape.size_x; ++x, ++k) {
            if (!visit(k, shape.index(x, y))) return false;
            signals.cells_done(1);
        }
    return true;
}

bool read_soils(const ErodeArguments& a, Landscape& land, py::SignalCheck& signals)
{
    return for_each_flat_entry(a.shape, signals, [&](size_t k, size_t i) {
        const WaterRef water = land.water[i];
        const HorizonRef horizon = land.terrain[i];
        double regolith[2];
        if (!exact_soil(a.lists[SEDIMENT], k, water.sediment) || !exact_entry(a.lists[REGOLITH], k, 2, regolith) ||
            !exact_soil(a.lists[TOPSOIL], k, horizon.topsoil) || !exact_soil(a.lists[SUBSOIL], k, horizon.subsoil))
            return false;
        water.regolith = EMPTY_SOIL;
        water.regolith.organic = regolith[0];
        water.regolith.rocks[0] = regolith[1];
        return true;
    });
}

// Type of a layer as the built-in round gives it (halves to even), when that is 0, 1 or 2.
bool exact_layer_type(PyObject* obj, int32_t& type)
{
    double value;
    if (obj && PyLong_CheckExact(obj)) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(obj, &overflow);
        if (overflow || v < 0 || v >= BEDROCK_TYPE_COUNT) return false;
        type = int32_t(v);
        return true;
    }
    if (!exact_float(obj, value)) return false;
    double rounded = std::round(value);
    if (std::fabs(value - rounded) == 0.5) rounded = 2.0 * std::round(value / 2.0);
    if (!(rounded >= 0.0 && rounded < BEDROCK_TYPE_COUNT)) return false;
    type = int32_t(rounded);
    return true;
}

// Layer counts first (the layer store keeps every column's layers together, in grid order), then the
// heights with their types.
bool read_layers(const ErodeArguments& a, Landscape& land, py::SignalCheck& signals)
{
    const size_t cells = a.shape.cells();
    std::vector<size_t> first(cells + 1, 0);
    size_t deepest = 0;
    const bool counted = for_each_flat_entry(a.shape, signals, [&](size_t k, size_t i) {
        const Py_ssize_t count = row_length(list_item(a.lists[BEDROCK], k));
        if (count < 0) return false;
        first[i + 1] = size_t(count);
        deepest = std::max(deepest, first[i + 1]);
        return true;
    });
    if (!counted) return false;
    std::vector<int32_t> types(deepest);
    for (size_t layer = 0; layer < deepest; ++layer)
        if (!exact_layer_type(list_item(a.lists[BEDROCK_TYPES], layer), types[layer])) return false;
    for (size_t i = 0; i < cells; ++i) first[i + 1] += first[i];

    std::vector<Bedrock> layers(first[cells], Bedrock{0.0, 0});
    const bool filled = for_each_flat_entry(a.shape, signals, [&](size_t k, size_t i) {
        const size_t count = first[i + 1] - first[i];
        PyObject* entry = list_item(a.lists[BEDROCK], k);
        if (row_length(entry) != Py_ssize_t(count)) return false;
        for (size_t layer = 0; layer < count; ++layer) {
            Bedrock& bedrock = layers[first[i] + layer];
            if (!row_number(entry, layer, bedrock.height)) return false;
            bedrock.type = types[layer];
        }
        return true;
    });
    if (!filled) return false;
    land.terrain.set_layers(std::move(layers), std::move(first));
    return true;
}

// Exactly `count` exact floats of a list.
bool read_exact_floats(PyObject* obj, size_t count, double* out)
{
    if (!PyList_CheckExact(obj) || size_t(PyList_GET_SIZE(obj)) != count) return false;
    for (size_t k = 0; k < count; ++k)
        if (!exact_float(PyList_GET_ITEM(obj, Py_ssize_t(k)), out[k])) return false;
    return true;
}

// The `depth` values of cell y of a grid's row of exactly `size_y` cells: a row of numbers (depth 1), an
// exact list of lists of exactly `depth` exact floats, or a float64 array of that shape.
bool exact_grid_cell(PyObject* row, uint32_t y, uint32_t size_y, size_t depth, double* out)
{
    if (depth == 1) return row_length(row) == Py_ssize_t(size_y) && row_number(row, y, *out);
    if (PyArrayObject* cells = exact_doubles(row, 2)) {
        if (PyArray_DIM(cells, 0) != npy_intp(size_y) || PyArray_DIM(cells, 1) != npy_intp(depth)) return false;
        for (size_t d = 0; d < depth; ++d) out[d] = double_at(cells, y, npy_intp(d));
        return true;
    }
    if (!row || !PyList_CheckExact(row) || size_t(PyList_GET_SIZE(row)) != size_y) return false;
    return read_exact_floats(PyList_GET_ITEM(row, y), depth, out);
}

}  // namespace

bool read_exact_grid(PyObject* obj, const GridShape& shape, size_t depth, double* out, py::SignalCheck& signals)
{
    if (shape.cells() == 0 || !PyList_CheckExact(obj) || size_t(PyList_GET_SIZE(obj)) != shape.size_x) return false;
    for (uint32_t x = 0; x < shape.size_x; ++x) {
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            // The row is looked up again for every cell: a signal handler may have changed the lists.
            double* values = out + shape.index(x, y) * depth;
            if (!exact_grid_cell(list_item(obj, x), y, shape.size_y, depth, values)) return false;
            signals.cells_done(1);
        }
    }
    return true;
}

bool read_exact_cells(const ErodeArguments& a, Landscape& land, py::SignalCheck& signals)
{
    if (a.shape.cells() == 0) return true;
    return read_water_grids(a, land, signals) && read_soils(a, land, signals) && read_layers(a, land, signals);
}

}  // namespace tellon::binding
