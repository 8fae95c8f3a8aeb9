// Binding and conversion of the 28 arguments of erode.
#pragma once

#include <Python.h>

#include "model/landscape.hpp"

namespace tellon::module {

enum ListArgument {
    HEIGHTMAP,
    WATER,
    PREVIOUS_WATER,
    SEDIMENT,
    FLOW,
    REGOLITH,
    TOPSOIL,
    SUBSOIL,
    BEDROCK,
    BEDROCK_TYPES,
    VELOCITY_X,
    VELOCITY_Y,
    WET,
    VEGETATION,
    LIST_ARGUMENT_COUNT
};

extern const char* const LIST_ARGUMENT_NAMES[LIST_ARGUMENT_COUNT];

struct ErodeArguments {
    Rates rates;
    GridShape shape;
    PyObject* lists[LIST_ARGUMENT_COUNT] = {};  // borrowed from the call
};

// The signature line and docstring of erode.
extern const char ERODE_DOC[];

// Binds positional and keyword arguments and converts the scalars; raises on the first failure
// (a Python exception is set and ErrorAlreadySet is thrown).
ErodeArguments bind_erode_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tellon::module
