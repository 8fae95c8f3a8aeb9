// Binding and conversion of the 28 arguments of erode.
#pragma once

#include <Python.h>

#include "model/landscape.hpp"

namespace tellon::binding {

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

// An integer from 0 to 2**32 - 1; other numbers go through their integer conversion first.
uint32_t to_unsigned(PyObject* obj);
bool to_truth(PyObject* obj);

// erode's parameters delta_t to source_height: the nine rates, is_river and source_height.
inline constexpr int RATE_VALUE_COUNT = 11;
void convert_rates(PyObject* const values[RATE_VALUE_COUNT], Rates& rates);

// Raises MemoryError for a grid larger than the model takes.
void check_grid_size(const GridShape& shape);

// The type of bedrock layer i: a number that rounds to 0, 1 or 2.
int32_t rounded_layer_type(PyObject* obj, Py_ssize_t i);

// The signature line and docstring of erode.
extern const char ERODE_DOC[];

// Binds positional and keyword arguments and converts the scalars; raises on the first failure
// (a Python exception is set and ErrorAlreadySet is thrown).
ErodeArguments bind_erode_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tellon::binding
