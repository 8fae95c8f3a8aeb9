#include "module/exact_lists.hpp"

#include <cmath>
#include <vector>

#include "model/constants.hpp"

namespace tellon::module {
namespace {

// Item i of obj when obj is an exact list that long, else null. Every item is looked up afresh from
// the argument it belongs to: a signal handler that ran in between may have changed any list.
PyObject* list_item(PyObject* obj, size_t i)
{
    if (!PyList_CheckExact(obj) || size_t(PyList_GET_SIZE(obj)) <= i) return nullptr;
    return PyList_GET_ITEM(obj, Py_ssize_t(i));
}

bool exact_float(PyObject* obj, double& value)
{
    if (!obj || !PyFloat_CheckExact(obj)) return false;
    value = PyFloat_AS_DOUBLE(obj);
    return true;
}

// The first `width` numbers of item k of a flat list, when they are exact floats.
bool exact_entry(PyObject* list, size_t k, size_t width, double* out)
{
    PyObject* entry = list_item(list, k);
    if (!entry || !PyList_CheckExact(entry) || size_t(PyList_GET_SIZE(entry)) < width) return false;
    for (size_t j = 0; j < width; ++j)
        if (!exact_float(PyList_GET_ITEM(entry, Py_ssize_t(j)), out[j])) return false;
    return true;
}

bool exact_soil(PyObject* list, size_t k, Soil& soil)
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
            Water& water = land.water(x, y);
            double v[4];
            const ListArgument grids[4] = {WATER, PREVIOUS_WATER, VELOCITY_X, VELOCITY_Y};
            for (int g = 0; g < 4; ++g) {
                PyObject* row = list_item(a.lists[grids[g]], x);
                if (!row || !exact_float(list_item(row, y), v[g])) return false;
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
        Water& water = land.water[i];
        Horizon& horizon = land.terrain.cells[i];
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
        PyObject* entry = list_item(a.lists[BEDROCK], k);
        if (!entry || !PyList_CheckExact(entry)) return false;
        first[i + 1] = size_t(PyList_GET_SIZE(entry));
        deepest = std::max(deepest, first[i + 1]);
        return true;
    });
    if (!counted) return false;
    std::vector<int32_t> types(deepest);
    for (size_t layer = 0; layer < deepest; ++layer)
        if (!exact_layer_type(list_item(a.lists[BEDROCK_TYPES], layer), types[layer])) return false;
    for (size_t i = 0; i < cells; ++i) first[i + 1] += first[i];

    std::vector<Bedrock>& layers = land.terrain.layers;
    layers.assign(first[cells], Bedrock{0.0, 0});
    const bool filled = for_each_flat_entry(a.shape, signals, [&](size_t k, size_t i) {
        const size_t count = first[i + 1] - first[i];
        PyObject* entry = list_item(a.lists[BEDROCK], k);
        if (!entry || !PyList_CheckExact(entry) || size_t(PyList_GET_SIZE(entry)) != count) return false;
        for (size_t layer = 0; layer < count; ++layer) {
            Bedrock& bedrock = layers[first[i] + layer];
            if (!exact_float(PyList_GET_ITEM(entry, Py_ssize_t(layer)), bedrock.height)) return false;
            bedrock.type = types[layer];
        }
        return true;
    });
    if (!filled) return false;
    for (size_t i = 0; i < cells; ++i) {
        Horizon& horizon = land.terrain.cells[i];
        horizon.bedrock = layers.data() + first[i];
        horizon.layer_count = uint32_t(first[i + 1] - first[i]);
    }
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

}  // namespace

bool read_exact_grid(PyObject* obj, const GridShape& shape, size_t depth, double* out, py::SignalCheck& signals)
{
    if (shape.cells() == 0 || !PyList_CheckExact(obj) || size_t(PyList_GET_SIZE(obj)) != shape.size_x) return false;
    for (uint32_t x = 0; x < shape.size_x; ++x) {
        for (uint32_t y = 0; y < shape.size_y; ++y) {
            // The row is looked up again for every cell: a signal handler may have changed the lists.
            PyObject* row = list_item(obj, x);
            if (!row || !PyList_CheckExact(row) || size_t(PyList_GET_SIZE(row)) != shape.size_y) return false;
            PyObject* cell = PyList_GET_ITEM(row, y);
            double* values = out + shape.index(x, y) * depth;
            if (depth == 1 ? !exact_float(cell, *values) : !read_exact_floats(cell, depth, values)) return false;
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

}  // namespace tellon::module
