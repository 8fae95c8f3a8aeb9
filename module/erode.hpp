/*
 * Runs a whole erosion simulation as one Python call.
 */
#pragma once

#include <Python.h>

namespace tellon::module {

// On failure, returns null with a Python exception set.
PyObject* erode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tellon::module
