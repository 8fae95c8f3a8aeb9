// Reading of inputs made of exact lists and exact floats, or of exact lists of NumPy float64 rows,
// straight from the lists' and arrays' storage: no code of the caller's runs meanwhile (only the signal
// handlers, between stretches of cells), and every list is walked in the order its items are stored.
#pragma once

#include <Python.h>

#include "binding/arguments.hpp"
#include "binding/py_ref.hpp"
#include "model/landscape.hpp"

namespace tellon::binding {

// An exact list of exactly size_x rows of size_y exact floats or float64 vectors of size_y (or, with
// depth > 1, rows of size_y lists of exactly `depth` exact floats or float64 arrays of size_y x depth)
// into a flat grid of `depth` values per cell. False for anything else.
bool read_exact_grid(PyObject* obj, const GridShape& shape, size_t depth, double* out, py::SignalCheck& signals);

// The ten per-cell inputs into the water and soil grids and the layer store, as the reading cell by cell
// would fill them. False, with nothing raised, as soon as an input is not made of exact lists and floats
// (or float64 vectors in place of the innermost lists) of at least the lengths the grid needs or a layer type is not an exact integer or float that rounds to
// 0, 1 or 2: the reading cell by cell then raises what the input calls for.
bool read_exact_cells(const ErodeArguments& a, Landscape& land, py::SignalCheck& signals);

}  // namespace tellon::binding
