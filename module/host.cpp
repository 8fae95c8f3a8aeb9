/*
 * Calls the interpreter on behalf of the step loop: it prints through the builtin captured at
 * construction, and gives up and takes back the interpreter lock. A failed print returns false and
 * leaves the Python exception set; only the constructor throws.
 */
#include "module/host.hpp"

#include "binding/py_ref.hpp"

namespace tellon::module {

PythonHost::PythonHost()
{
    print_ = py::Ref::borrowed(PyDict_GetItemString(PyEval_GetBuiltins(), "print"));
    if (!print_) {
        PyErr_SetString(PyExc_RuntimeError, "builtin print is missing");
        throw py::ErrorAlreadySet{};
    }
}

// Takes over the reference to text; null means that creating it failed.
bool PythonHost::print_object(PyObject* text)
{
    if (!text) return false;
    py::Ref owned(text);
    py::Ref result(PyObject_CallOneArg(print_.get(), owned.get()));
    return bool(result);
}

bool PythonHost::print(std::string_view line)
{
    return print_object(PyUnicode_FromStringAndSize(line.data(), Py_ssize_t(line.size())));
}

bool PythonHost::print_timing(int64_t elapsed_seconds, double seconds_per_step)
{
    py::Ref elapsed(PyLong_FromLongLong(elapsed_seconds));
    py::Ref per_step(PyFloat_FromDouble(seconds_per_step));
    if (!elapsed || !per_step) return false;
    py::Ref elapsed_text(PyObject_Str(elapsed.get()));
    py::Ref per_step_text(PyObject_Str(per_step.get()));
    if (!elapsed_text || !per_step_text) return false;
    return print_object(PyUnicode_FromFormat("The cycle took %U seconds, or %U seconds per step", elapsed_text.get(),
                                             per_step_text.get()));
}

// Calls must alternate with acquire_lock, as saved_ holds one thread state; no printing in
// between.
void PythonHost::release_lock() { saved_ = PyEval_SaveThread(); }

void PythonHost::acquire_lock()
{
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
}

}  // namespace tellon::module
