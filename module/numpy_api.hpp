// NumPy's C interface, shared by every file of the module; imported once in module/tellon.cpp.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tellon_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef TELLON_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
