// Assembly of the 19-item result tuple.
#pragma once

#include <Python.h>

#include "model/landscape.hpp"
#include "output/textures.hpp"

namespace tellon {

// The NumPy arrays the four array items are built from when an input was not read directly
// (nullptr where the item is built from the working grid).
struct KeptArrays {
    PyObject* heightmap;
    PyObject* flow;
    PyObject* wet;
    PyObject* vegetation;
};

// Builds the result, rendering the textures into it; returns a new reference, or throws
// py::ErrorAlreadySet.
PyObject* assemble_result(const Landscape& land, const KeptArrays& arrays, PyObject* bedrock_types);

}  // namespace tellon
