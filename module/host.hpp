// The step loop's view of the interpreter: printing through builtins.print and the lock.
#pragma once

#include <Python.h>

#include "binding/py_ref.hpp"
#include "driver/host.hpp"

namespace tellon::module {

class PythonHost final : public Host {
public:
    PythonHost();
    bool print(std::string_view line) override;
    bool print_timing(int64_t elapsed_seconds, double seconds_per_step) override;
    void release_lock() override;
    void acquire_lock() override;

private:
    bool print_object(PyObject* text);
    py::Ref print_;  // held for the whole call: a print may rebind builtins.print
    PyThreadState* saved_ = nullptr;
};

}  // namespace tellon::module
