// tellon_landscape._engine: a landscape held in native memory between steps, for the companion. The
// grids are those of erode and the steps are erode's step loop, without its lists and its printing.
#define TELLON_IMPORTS_NUMPY
#include "binding/numpy_api.hpp"

#include "binding/arguments.hpp"
#include "binding/guard.hpp"
#include "binding/py_ref.hpp"
#include "driver/step_driver.hpp"
#include "engine/simulation.hpp"
#include "sweeps/teams.hpp"

namespace tellon::engine {
namespace {

// The Python object owns the Simulation through this raw pointer. tp_alloc zeroes the memory, so
// the pointer is null until a constructor sets it, and simulation_dealloc may run on it even then.
struct SimulationObject {
    PyObject_HEAD
    Simulation* sim;
};

using binding::guarded;

// Looks at neither flag. Methods that touch the grids go through idle_simulation or own_grids
// instead.
Simulation& simulation_of(PyObject* self) { return *reinterpret_cast<SimulationObject*>(self)->sim; }

void refuse_if(bool refused, const char* message)
{
    if (!refused) return;
    PyErr_SetString(PyExc_RuntimeError, message);
    throw py::ErrorAlreadySet{};
}

// The grids of a simulation are off limits while another thread advances it.
Simulation& idle_simulation(PyObject* self)
{
    // The flag is a plain bool: Advancing sets and clears it, and this test reads it, with the
    // interpreter lock held.
    Simulation& sim = simulation_of(self);
    refuse_if(sim.advancing, "the simulation is advancing in another thread");
    return sim;
}

// The grids of a simulation that lent them to a landscape are that landscape's: they take no more steps
// or loads.
Simulation& own_grids(PyObject* self)
{
    // Setting the rates, the random state or the actions needs only idle_simulation, so those
    // calls still work after the grids are lent.
    Simulation& sim = idle_simulation(self);
    refuse_if(sim.lent, "the simulation lent its grids to a landscape: make a new one from it");
    return sim;
}

// The interpreter lock is given up for the life of this object and taken back for `with_lock`.
class LockReleased {
public:
    // The constructing thread must hold the interpreter lock. The destructor takes it back on an
    // exception too, so a throw out of the step loop reaches `guarded` with the lock held.
    LockReleased() : saved_(PyEval_SaveThread()) {}
    ~LockReleased() { PyEval_RestoreThread(saved_); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

    // Work must return a value, which is kept while the lock is given up again. It must also
    // return normally: the save after it renews the state that the destructor restores.
    template <class Work>
    auto with_lock(Work work)
    {
        PyEval_RestoreThread(saved_);
        auto result = work();
        saved_ = PyEval_SaveThread();
        return result;
    }

private:
    PyThreadState* saved_;
};

// The engine's part of the step loop: the actions, the river's amounts, and a look for Ctrl-C.
class EngineHooks final : public StepHooks {
public:
    // Keeps references only, so the simulation and the lock object must outlive the hooks; in
    // advance the hooks are declared last and destroyed first.
    EngineHooks(Simulation& sim, LockReleased& lock) : sim_(sim), lock_(lock) {}
    void before_river(Landscape& land, Team& team) override
    {
        // Runs without the interpreter lock. That works because set_actions copied the arrays into
        // plain C++ storage, so no Python object is touched here.
        if (!sim_.actions.empty()) sim_.actions.apply(land, team, sim_.totals);
    }
    // Not null, so the river's amounts are counted, into the same totals that totals() reports.
    RiverAmounts* river_amounts() override { return &sim_.totals.river; }
    bool go_on() override
    {
        // When a signal handler raises, PyErr_CheckSignals returns -1 and leaves the exception
        // pending; the loop then stops and advance finds it. Python runs signal handlers only on
        // the main thread, so an advance called from another thread is not stopped this way.
        return lock_.with_lock([] { return PyErr_CheckSignals() == 0; });
    }

private:
    Simulation& sim_;
    LockReleased& lock_;
};

// Marks the simulation as advancing for the length of a call.
class Advancing {
public:
    // Construct it only after idle_simulation or own_grids has accepted the call: otherwise a
    // refused call would clear the flag of the advance still running in another thread.
    explicit Advancing(Simulation& sim) : sim_(sim) { sim_.advancing = true; }
    ~Advancing() { sim_.advancing = false; }
    Advancing(const Advancing&) = delete;
    Advancing& operator=(const Advancing&) = delete;

private:
    Simulation& sim_;
};

// The rates from erode's parameters delta_t to source_height.
void set_rate_values(Simulation& sim, PyObject* rates)
{
    py::Ref values = py::own(PySequence_Fast(rates, "rates: expected a sequence"));
    // convert_rates gets a bare pointer to the items without a length, so the count has to be
    // checked first.
    if (PySequence_Fast_GET_SIZE(values.get()) != binding::RATE_VALUE_COUNT) {
        PyErr_Format(PyExc_ValueError, "rates: expected %d values, got %zd", binding::RATE_VALUE_COUNT,
                     PySequence_Fast_GET_SIZE(values.get()));
        throw py::ErrorAlreadySet{};
    }
    // Converted into a local first: when one value is refused, the simulation keeps its former
    // rates as a whole.
    Rates converted;
    binding::convert_rates(PySequence_Fast_ITEMS(values.get()), converted);
    sim.rates = converted;
}

// A team's thread count from None (0: the default rule) or a count.
int thread_count(PyObject* threads)
{
    // Capping at 65536 before the cast keeps the value positive as an int: 4294967295 becomes
    // 65536, not -1. A count of 0 means the same as None.
    return threads == Py_None ? 0 : int(std::min<uint32_t>(binding::to_unsigned(threads), 1u << 16));
}

// The first line, closed by "--", follows CPython's convention for a signature, which inspect and
// help() show apart from the text.
const char SIMULATION_DOC[] =
    "Simulation(rates, arrays, random_state, threads=None, consume=False)\n--\n\n"
    "A landscape held in native memory. rates: erode's delta_t to source_height (11 values); arrays: a dict of\n"
    "the companion's Landscape arrays by field name, bedrock_types included; random_state: the 128 bytes of a\n"
    "random stream; threads: the team that copies the arrays in (None: the default team); consume: remove each\n"
    "array from the dict once it is read (the fields but bedrock_types and the dry marks).";

// The whole construction happens in tp_new, so Python code never gets an object whose grids are
// not filled.
PyObject* simulation_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    PyObject *rates, *arrays, *random_state, *threads = Py_None;
    int consume = 0;
    static const char* names[] = {"rates", "arrays", "random_state", "threads", "consume", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|Op:Simulation", const_cast<char**>(names), &rates, &arrays,
                                     &random_state, &threads, &consume))
        return nullptr;
    py::Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    return guarded([&] {
        auto* object = reinterpret_cast<SimulationObject*>(self.get());
        // Handed to the object before anything is loaded, so when a step below throws, dropping
        // `self` frees the simulation through simulation_dealloc.
        object->sim = new Simulation;
        Simulation& sim = *object->sim;
        set_rate_values(sim, rates);
        set_random_state(sim, random_state);
        // Comes last because consume removes arrays from the caller's dict: wrong rates or a wrong
        // random state are refused while the dict is still whole.
        load_arrays(sim, arrays, true, thread_count(threads), consume != 0);
        return self.steal();
    });
}

// In this calling convention the keyword values follow the positional ones, from args[nargs] on.
// Moving args up by one and nargs down by one drops the random state and still leaves the keywords
// at the end of the positional arguments, where kwnames expects them.
PyObject* from_erode_arguments(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    // nargs counts positional arguments only, so a random state given by keyword is refused here.
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "from_erode_arguments(random_state, *erode_arguments) needs a random state");
        return nullptr;
    }
    // The type is created when the module is executed, so there is no static type object to name;
    // it is looked up on the module. Allocating directly bypasses simulation_new, which wants a
    // dict of arrays, and the rates come out of erode's arguments instead.
    py::Ref type(PyObject_GetAttrString(module, "Simulation"));
    if (!type) return nullptr;
    auto* simulation_type = reinterpret_cast<PyTypeObject*>(type.get());
    py::Ref self(simulation_type->tp_alloc(simulation_type, 0));
    if (!self) return nullptr;
    return guarded([&] {
        auto* object = reinterpret_cast<SimulationObject*>(self.get());
        object->sim = new Simulation;
        set_random_state(*object->sim, args[0]);
        load_erode_arguments(*object->sim, args + 1, nargs - 1, kwnames);
        return self.steal();
    });
}

void simulation_dealloc(PyObject* self)
{
    // Arrays that view() and fields() made over the grids hold a reference to this object, so the
    // grids are freed only after the last of them is gone. Deleting a null pointer does nothing.
    delete reinterpret_cast<SimulationObject*>(self)->sim;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. It is released last, because
    // tp_free is reached through the type, and the type pointer is read before the object's memory
    // goes.
    Py_DECREF(type);
}

PyObject* advance(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return guarded([&]() -> PyObject* {
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError, "advance(steps, threads) takes 2 arguments");
            throw py::ErrorAlreadySet{};
        }
        const uint32_t steps = binding::to_unsigned(args[0]);
        const int threads = thread_count(args[1]);
        Simulation& sim = own_grids(self);
        // Follows the check directly, with the interpreter lock held in between, so a second
        // thread cannot pass the same check before the flag is set.
        const Advancing advancing(sim);
        // Also points the draws at the simulation's own random words, as advance_steps requires,
        // so the stream continues from one advance to the next.
        StepWorkspace& work = workspace(sim);
        uint32_t done = 0;
        {
            // The block ends the release of the lock before the lines below use the interpreter,
            // while `advancing` stays set until the function returns.
            LockReleased lock;
            EngineHooks hooks(sim, lock);
            done = advance_steps(sim.land, sim.rates, work, sim.team, steps, threads, hooks);
        }
        // Done before an interrupt is raised, so that views show the true plant cover then as
        // well. After 3 steps the cover lies in the workspace's grid and is copied back; after 4
        // it is already home.
        return_viewed_grids(sim);
        // Counts the steps really run: if Ctrl-C arrives during step 37 of 100, 37 are added and
        // the state held is that of step 37.
        sim.steps_advanced += done;
        if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
        Py_RETURN_NONE;
    });
}

PyObject* get(PyObject* self, PyObject* name)
{
    return guarded([&] { return field_array(idle_simulation(self), name); });
}

PyObject* release_workspace(PyObject* self, PyObject*)
{
    return guarded([&]() -> PyObject* {
        // Nothing of the state is lost: the random words live in the simulation, and a viewed
        // plant cover was put back into its own grid at the end of the last advance. The next
        // advance pays for making the buffers again.
        idle_simulation(self).work.reset();
        Py_RETURN_NONE;
    });
}

// The arguments of a method that takes an object and, optionally, a switch named `names[1]`.
struct ObjectAndSwitch {
    // Borrowed from the call's arguments, so valid only during the call.
    PyObject* object = nullptr;
    int on = 0;
};

// The format must be an object followed by an optional truth value, in the order of `names`. On
// false the Python error is already set.
bool parse_object_and_switch(PyObject* args, PyObject* kwargs, const char* format, const char* const* names,
                             ObjectAndSwitch& parsed)
{
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &parsed.object,
                                       &parsed.on) != 0;
}

PyObject* view(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* names[] = {"name", "writable", nullptr};
    ObjectAndSwitch a;
    if (!parse_object_and_switch(args, kwargs, "O|p:view", names, a)) return nullptr;
    // `self` is passed as the owner, which keeps the simulation alive as long as the array.
    return guarded([&] { return field_view(idle_simulation(self), self, a.object, a.on != 0); });
}

PyObject* fields(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* names[] = {"threads", "lend", nullptr};
    ObjectAndSwitch a;
    if (!parse_object_and_switch(args, kwargs, "O|p:fields", names, a)) return nullptr;
    // With lend the simulation is marked lent once the dict is complete; from then on own_grids
    // refuses advance and load, while the reading methods go on working.
    return guarded([&] { return field_arrays(idle_simulation(self), self, thread_count(a.object), a.on != 0); });
}

PyObject* state_size(PyObject* self, PyObject*)
{
    return guarded([&] { return py::check(PyLong_FromSize_t(state_bytes(idle_simulation(self)))); });
}

PyObject* textures(PyObject* self, PyObject*)
{
    // Not a pure read: the marked depths are swapped into the water grid while the textures are
    // rendered and swapped back afterwards, so the simulation must be idle. result() does the
    // same.
    return guarded([&] { return texture_arrays(idle_simulation(self)); });
}

PyObject* load(PyObject* self, PyObject* arrays)
{
    return guarded([&]() -> PyObject* {
        // Writes into the existing grids instead of making new ones, so views handed out earlier
        // show the loaded values.
        load_arrays(own_grids(self), arrays, false, 0);
        Py_RETURN_NONE;
    });
}

PyObject* random_state(PyObject* self, PyObject*)
{
    return guarded([&] {
        // The bytes have the layout that set_random_state takes, so a stream can be saved and
        // resumed exactly.
        const Simulation& sim = idle_simulation(self);
        return py::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sim.random_state.data()),
                                                   Py_ssize_t(sizeof(sim.random_state))));
    });
}

PyObject* set_rates(PyObject* self, PyObject* rates)
{
    return guarded([&]() -> PyObject* {
        // Refused during an advance because the step loop reads these rates by reference without
        // the interpreter lock.
        set_rate_values(idle_simulation(self), rates);
        Py_RETURN_NONE;
    });
}

PyObject* set_random(PyObject* self, PyObject* state)
{
    return guarded([&]() -> PyObject* {
        // Overwrites the words in place. The workspace points at them, so the next advance draws
        // from the new stream without new buffers.
        set_random_state(idle_simulation(self), state);
        Py_RETURN_NONE;
    });
}

// The actions are replaced as a set: an argument left out is None, which means no such action.
// Calling with only rain after a call with uplift therefore ends the uplift. The totals gathered
// so far stay.
PyObject* actions(PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject *uplift = Py_None, *base_level = Py_None, *rain = Py_None, *evaporation = Py_None,
             *outlets = Py_None, *sea_level = Py_None;
    static const char* names[] = {"uplift", "base_level", "rain", "evaporation", "outlets", "sea_level", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOO:set_actions", const_cast<char**>(names), &uplift,
                                     &base_level, &rain, &evaporation, &outlets, &sea_level))
        return nullptr;
    return guarded([&]() -> PyObject* {
        set_actions(idle_simulation(self), uplift, base_level, rain, evaporation, outlets, sea_level);
        Py_RETURN_NONE;
    });
}

PyObject* result(PyObject* self, PyObject*)
{
    return guarded([&] { return erode_result(idle_simulation(self)); });
}

PyObject* totals(PyObject* self, PyObject*)
{
    return guarded([&] { return totals_dict(idle_simulation(self).totals); });
}

PyObject* steps_advanced(PyObject* self, void*)
{
    // Reads one counter and no grid, so it works during an advance too; it then gives the count
    // from before that advance, which adds its steps at the end.
    return PyLong_FromUnsignedLongLong(simulation_of(self).steps_advanced);
}

// The flags must match each function's parameters, since the casts hide a mismatch from the
// compiler. The detour through void (*)() avoids a warning about casting between unlike function
// types.
PyMethodDef simulation_methods[] = {
    {"advance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(advance)), METH_FASTCALL,
     "advance(steps, threads): runs `steps` steps without the interpreter lock on `threads` threads (None: the\n"
     "default team). Ctrl-C stops it after the step in progress and raises KeyboardInterrupt."},
    {"get", get, METH_O, "get(name): a copy of the field `name` of the state (a Landscape attribute name)."},
    {"release_workspace", release_workspace, METH_NOARGS,
     "release_workspace(): frees the work buffers the steps keep between advances; the next advance makes them anew."},
    {"view", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(view)), METH_VARARGS | METH_KEYWORDS,
     "view(name, writable=False): an array over the state's own memory of the field `name` (height, wetness,\n"
     "vegetation, flow, previous_water, sediment, regolith, topsoil, subsoil or bedrock), which follows the\n"
     "state as it advances; None for the other fields. Read-only, or writable for height, bedrock, sediment and\n"
     "regolith, whose changes the next advance takes as load() would."},
    {"fields", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fields)), METH_VARARGS | METH_KEYWORDS,
     "fields(threads, lend=False): every field of the state but the velocities, in a dict by name, on\n"
     "`threads` threads (None: the default team): copies, or with lend the fields view() offers as writable\n"
     "arrays over the state's own memory, after which the simulation neither advances nor loads."},
    {"state_bytes", state_size, METH_NOARGS, "state_bytes(): the bytes of the state's grids, the workspace aside."},
    {"textures", textures, METH_NOARGS, "textures(): the twelve textures as erode renders them, in a tuple."},
    {"load", load, METH_O, "load(arrays): writes the arrays of a landscape of the same shape into the grids."},
    {"random_state", random_state, METH_NOARGS, "random_state(): the 128 bytes of the random stream."},
    {"set_rates", set_rates, METH_O, "set_rates(rates): erode's delta_t to source_height (11 values)."},
    {"set_random_state", set_random, METH_O, "set_random_state(state): sets the random stream's 128 bytes."},
    {"set_actions", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(actions)),
     METH_VARARGS | METH_KEYWORDS,
     "set_actions(*, uplift, base_level, rain, evaporation, outlets, sea_level): the actions of every step."},
    {"result", result, METH_NOARGS, "result(): the 19-item tuple erode would return for the state held."},
    {"totals", totals, METH_NOARGS, "totals(): the cumulative amounts of the actions and the river, in a dict by name."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the attribute read-only.
PyGetSetDef simulation_getset[] = {
    {"steps_advanced", steps_advanced, nullptr, "Whole steps advanced since creation.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot simulation_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(simulation_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(simulation_dealloc)},
    {Py_tp_methods, simulation_methods},
    {Py_tp_getset, simulation_getset},
    {Py_tp_doc, const_cast<char*>(SIMULATION_DOC)},
    {0, nullptr},
};

// Without the base type flag, Python code cannot subclass Simulation.
PyType_Spec simulation_spec = {"tellon_landscape._engine.Simulation", sizeof(SimulationObject), 0,
                               Py_TPFLAGS_DEFAULT, simulation_slots};

PyObject* lists(PyObject*, PyObject*)
{
    return guarded([] { return state_lists(); });
}

PyMethodDef module_methods[] = {
    {"from_erode_arguments", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_erode_arguments)),
     METH_FASTCALL | METH_KEYWORDS,
     "from_erode_arguments(random_state, *arguments, **keywords): a Simulation of the state in erode's 28 arguments\n"
     "(steps aside), read and checked as erode reads them."},
    {"state_lists", lists, METH_NOARGS,
     "state_lists(): {'fields': {name: values per cell after (size_x, size_y), -1 none, 0 the layer count},\n"
     "'totals': the names of the totals}."},
    {nullptr, nullptr, 0, nullptr},
};

// import_array1 is a macro that returns its argument from the enclosing function on failure, hence
// a function of its own that returns int.
int import_numpy()
{
    import_array1(-1);
    return 0;
}

// Teams run through `tellon.erode` and through this module share the runtime's workers, so both keep one
// record of them: a process forked after either ran a team must not start teams of its own.
int share_teams_with_tellon()
{
    py::Ref tellon(PyImport_ImportModule("tellon"));
    if (!tellon) return -1;
    py::Ref file(PyObject_GetAttrString(tellon.get(), "__file__"));
    if (!file) return -1;
    py::Ref path(PyUnicode_EncodeFSDefault(file.get()));
    if (!path) return -1;
    // On failure the import is refused, rather than letting the two modules run teams under
    // separate records.
    if (share_team_record_of(PyBytes_AS_STRING(path.get()))) return 0;
    PyErr_Format(PyExc_ImportError, "tellon_landscape._engine cannot share thread teams with %R", file.get());
    return -1;
}

int exec_module(PyObject* module)
{
    // Both run before anything is added to the module, so a failure here leaves no type behind.
    if (import_numpy() < 0 || share_teams_with_tellon() < 0) return -1;
    PyObject* type = PyType_FromModuleAndSpec(module, &simulation_spec, nullptr);
    if (!type) return -1;
    const int added = PyModule_AddObjectRef(module, "Simulation", type);
    // PyModule_AddObjectRef takes a reference of its own, so this one is dropped whether or not
    // adding succeeded.
    Py_DECREF(type);
    if (added < 0) return -1;
    return PyModule_AddFunctions(module, module_methods);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tellon_landscape._engine",
    "A landscape held in native memory between steps (private to tellon_landscape).", 0, nullptr, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tellon::engine

// Returns the definition, not a module: the import system creates the module from it and then runs
// exec_module through the slot.
PyMODINIT_FUNC PyInit__engine() { return PyModuleDef_Init(&tellon::engine::module_def); }
