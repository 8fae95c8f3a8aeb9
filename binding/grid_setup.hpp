// Construction of the simulation grids from the caller's lists.
#pragma once

#include "binding/arguments.hpp"
#include "binding/py_ref.hpp"
#include "model/landscape.hpp"

namespace tellon::binding {

// One of _heightmap, _flow, _wet, _vegetation. A list of exactly size_x rows of exact floats is read
// straight into its grid; anything else goes through NumPy's float64 conversion, and the array is
// kept so that the result can be built from it, extra entries included.
struct ArrayInput {
    py::Ref array;  // empty when the list was read directly
};

struct ArrayInputs {
    ArrayInput heightmap, flow, wet, vegetation;
};

// Converts the four array inputs (checking dimensions and shapes) into the landscape's grids.
ArrayInputs convert_array_inputs(const ErodeArguments& arguments, Landscape& land);

// The grids of the state besides the four array inputs, all empty.
void allocate_state_grids(const GridShape& shape, Landscape& land, py::SignalCheck& signals);

// Builds the other grids, reading the remaining lists cell by cell.
void build_landscape(const ErodeArguments& arguments, Landscape& land);

// Copies the working grids back into the NumPy arrays that were kept.
void store_arrays(const Landscape& land, const ArrayInputs& arrays);

}  // namespace tellon::binding
