// Module set-up: NumPy and its C interface are loaded, `np` is bound, and erode is registered and exported.
#define TELLON_IMPORTS_NUMPY
#include "binding/numpy_api.hpp"

#include "binding/arguments.hpp"
#include "binding/py_ref.hpp"
#include "module/erode.hpp"

namespace {

// The module lives in the main interpreter only, and is executed once.
PyObject* the_module = nullptr;

PyMethodDef methods[] = {
    {"erode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tellon::module::erode)),
     METH_FASTCALL | METH_KEYWORDS, tellon::binding::ERODE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

int import_numpy()
{
    import_array1(-1);
    return 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*)
{
    // Tied to the main interpreter, not to whichever imports first: an import from a subinterpreter
    // can never lock the main interpreter out.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (the_module) return Py_NewRef(the_module);
    tellon::py::Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

int exec_module(PyObject* module)
{
    if (the_module) {
        if (the_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'tellon' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    tellon::py::Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy || import_numpy() < 0) return -1;
    if (PyModule_AddObjectRef(module, "np", numpy.get()) < 0) return -1;
    if (PyModule_AddFunctions(module, methods) < 0) return -1;
    // `np` is the module's own handle on NumPy: erode alone is exported.
    tellon::py::Ref exported(Py_BuildValue("(s)", "erode"));
    if (!exported || PyModule_AddObjectRef(module, "__all__", exported.get()) < 0) return -1;
    the_module = Py_NewRef(module);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tellon", "Long-term evolution of a layered landscape under water, gravity and plants.",
    0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tellon() { return PyModuleDef_Init(&module_def); }
