// Owned references to Python objects, released on every path out of a scope.
#pragma once

#include <Python.h>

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

}  // namespace tellon::py
