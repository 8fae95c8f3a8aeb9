// Where C++ failures stop and become Python exceptions, for every entry point of both extension
// modules: a Python exception already set passes through, running out of memory is a MemoryError,
// any other standard exception a RuntimeError with its message.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>

#include "binding/py_ref.hpp"

namespace tellon::binding {

inline constexpr char NO_MEMORY[] = "not enough memory for the grids of this landscape";

// Runs body(), which returns a new reference or throws; returns null with the exception set.
template <class Body>
PyObject* guarded(Body body)
{
    try {
        return body();
    } catch (const py::ErrorAlreadySet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, NO_MEMORY);
    } catch (const std::length_error&) {
        PyErr_SetString(PyExc_MemoryError, NO_MEMORY);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace tellon::binding
