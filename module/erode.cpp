// The entry point: arguments, banner, grids, step loop, textures and result, with every failure
// turned into a Python exception and everything released on the way out.
#include "module/erode.hpp"

#include "binding/arguments.hpp"
#include "binding/grid_setup.hpp"
#include "binding/guard.hpp"
#include "binding/result.hpp"
#include "driver/step_driver.hpp"
#include "model/landscape.hpp"
#include "module/host.hpp"
#include "output/textures.hpp"

namespace tellon::module {
namespace {

using namespace binding;

PyObject* run_erode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    const ErodeArguments arguments = bind_erode_arguments(args, nargs, kwnames);
    PythonHost host;
    if (!host.print("tellon version = 23")) return nullptr;
    Landscape land;
    const ArrayInputs arrays = convert_array_inputs(arguments, land);
    if (!host.print("starting erosion...")) return nullptr;

    build_landscape(arguments, land);
    if (!run_steps(land, arguments.rates, host)) return nullptr;

    mark_dry_cells(land);
    store_arrays(land, arrays);
    const KeptArrays kept{arrays.heightmap.array.get(), arrays.flow.array.get(), arrays.wet.array.get(),
                          arrays.vegetation.array.get()};
    return assemble_result(land, kept, arguments.lists[BEDROCK_TYPES]);
}

// The arguments of a MemoryError that the interpreter raised without a message, made while memory
// is still there: the moment such an error happens is the worst for making anything.
PyObject* memory_error_arguments = nullptr;

bool prepare_memory_error_arguments()
{
    if (!memory_error_arguments) memory_error_arguments = Py_BuildValue("(s)", NO_MEMORY);
    return memory_error_arguments != nullptr;
}

void give_memory_error_a_message()
{
    if (!memory_error_arguments || !PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    auto* error = reinterpret_cast<PyBaseExceptionObject*>(value);
    if (error && PyTuple_GET_SIZE(error->args) == 0) Py_SETREF(error->args, Py_NewRef(memory_error_arguments));
    PyErr_Restore(type, value, traceback);
}

}  // namespace

PyObject* erode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    if (!prepare_memory_error_arguments()) return nullptr;
    PyObject* result = binding::guarded([&] { return run_erode(args, nargs, kwnames); });
    if (!result) give_memory_error_a_message();
    return result;
}

}  // namespace tellon::module
