// Assembly of the 19-item result tuple.
#pragma once

#include <Python.h>

#include "model/landscape.hpp"
#include "output/textures.hpp"

namespace tellon {

struct WorkingArrays {
    PyObject* heightmap;
    PyObject* flow;
    PyObject* wet;
    PyObject* vegetation;
};

// Builds the result; returns a new reference, or throws py::ErrorAlreadySet.
PyObject* assemble_result(const Landscape& land, const Textures& textures, const WorkingArrays& arrays,
                          PyObject* bedrock_types);

}  // namespace tellon
