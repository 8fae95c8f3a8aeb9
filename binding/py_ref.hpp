// Owned references to Python objects, released on every path out of a scope.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

namespace tellon::py {

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : obj_(owned) {}
    static Ref borrowed(PyObject* obj)
    {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Gives the reference away to the caller.
    PyObject* steal() { return std::exchange(obj_, nullptr); }

private:
    PyObject* obj_ = nullptr;
};

// Thrown when a Python exception has been set; the entry point turns it into a NULL return.
struct ErrorAlreadySet {};

inline PyObject* check(PyObject* result)
{
    if (!result) throw ErrorAlreadySet{};
    return result;
}

inline Ref own(PyObject* result) { return Ref(check(result)); }

// A number as a double through the interpreter's float conversion; floats are taken as they are.
inline double to_double(PyObject* obj)
{
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return value;
}

// Runs the interpreter's signal handlers (a Ctrl-C raises KeyboardInterrupt) once every INTERVAL
// cells of work, so that long conversions stay interruptible at any grid size.
class SignalCheck {
public:
    static constexpr size_t INTERVAL = 2048;

    void cells_done(size_t count)
    {
        done_ += count;
        if (done_ < INTERVAL) return;
        done_ = 0;
        if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
    }

private:
    size_t done_ = 0;
};

}  // namespace tellon::py
