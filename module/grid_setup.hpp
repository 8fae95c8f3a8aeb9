// Construction of the simulation grids from the caller's lists and arrays.
#pragma once

#include "model/landscape.hpp"
#include "module/arguments.hpp"
#include "module/py_ref.hpp"

namespace tellon::module {

// The four inputs held as NumPy float64 arrays for the whole call.
struct ArrayInputs {
    py::Ref heightmap;
    py::Ref flow;
    py::Ref wet;
    py::Ref vegetation;
};

// Converts _heightmap, _flow, _wet and _vegetation and checks their dimensions and shapes.
ArrayInputs convert_array_inputs(const ErodeArguments& arguments);

// Builds every grid: the arrays' cells are copied in, the other lists are read cell by cell.
void build_landscape(const ErodeArguments& arguments, const ArrayInputs& arrays, Landscape& land);

// Copies the working arrays back into the NumPy arrays they came from.
void store_arrays(const Landscape& land, const ArrayInputs& arrays);

}  // namespace tellon::module
