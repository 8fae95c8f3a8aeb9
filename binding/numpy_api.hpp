// NumPy's C interface, shared by every file of the module; imported once in module/tellon.cpp.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tellon_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef TELLON_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace tellon::binding {

// obj as a float64 array of `ndim` dimensions whose elements can be read in place, else null.
inline PyArrayObject* readable_doubles(PyObject* obj, int ndim)
{
    if (!obj || !PyArray_Check(obj)) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    const bool readable = PyArray_NDIM(arr) == ndim && PyArray_TYPE(arr) == NPY_DOUBLE && PyArray_ISALIGNED(arr) &&
                          PyArray_ISNOTSWAPPED(arr);
    return readable ? arr : nullptr;
}

// Element i (along the first dimension) of a float64 array, and element j of that along the second.
inline double double_at(PyArrayObject* arr, npy_intp i, npy_intp j = 0)
{
    const npy_intp* strides = PyArray_STRIDES(arr);
    const npy_intp offset = i * strides[0] + (j ? j * strides[1] : 0);
    return *reinterpret_cast<const double*>(PyArray_BYTES(arr) + offset);
}

}  // namespace tellon::binding
