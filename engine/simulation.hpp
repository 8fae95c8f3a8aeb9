// The state of one simulation held between calls: the landscape's grids, its random generator, the
// per-step actions and their totals.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>

#include "binding/py_ref.hpp"
#include "driver/step_actions.hpp"
#include "driver/step_workspace.hpp"
#include "model/landscape.hpp"
#include "sweeps/parallel.hpp"
#include "sweeps/random_draws.hpp"

namespace tellon::engine {

struct Simulation {
    Landscape land;
    Rates rates;
    uint32_t layer_count = 0;   // of every cell, when all have the same number
    bool uneven_layers = false;  // made from erode's arguments, in which cells may differ in layers
    py::Ref bedrock_types;       // the layer types as erode's result gives them back
    std::array<int32_t, RandSequence::STATE_WORDS> random_state{};
    StepActions actions;
    ActionTotals totals;
    uint64_t steps_advanced = 0;
    std::unique_ptr<StepWorkspace> work;  // the phases' work buffers, made at the first advance
    Team team;                            // of the last step advanced
    // Where the plant cover was when the first view of it was handed out (null: none was): a step
    // swaps its grid with the workspace's, and after an advance it goes back there.
    const double* vegetation_home = nullptr;
    bool advancing = false;  // advance runs without the interpreter lock: nothing else may touch the grids
    bool lent = false;       // its grids are a landscape's arrays now: it neither advances nor loads again
};

// Reads the landscape arrays (a dict by the companion's field names) into the grids. With
// `allocate`, the grids are made for the arrays' shape first; without, the arrays must have the shape
// of the grids. Everything is checked before anything is written. The cells are written on a team of
// `threads` threads (0: sized by the default rule), in passes of a few fields, each making its grids
// just before it fills them (with `allocate`). With `consume`, each pass then removes the arrays it
// read from `arrays`: the arrays of a landscape handed over, which only the dict holds, are freed
// as the grids fill, so that the two are never held whole side by side.
void load_arrays(Simulation& sim, PyObject* arrays, bool allocate, int threads, bool consume = false);

// The workspace of the steps, made the first time and kept: the shape of the grids never changes.
StepWorkspace& workspace(Simulation& sim);

// Builds the grids from erode's 28 arguments (steps aside), read and checked exactly as erode does.
void load_erode_arguments(Simulation& sim, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The 19-item tuple erode would return for the state held, built from the grids.
PyObject* erode_result(Simulation& sim);

// A copy of one field of the state as a new NumPy array, by the companion's field name.
PyObject* field_array(const Simulation& sim, PyObject* name);

// A NumPy array over the memory of one field the state holds as an array of the companion's layout
// (height, wetness, vegetation, flow, previous_water, sediment, regolith, topsoil, subsoil, and bedrock
// where every cell has as many layers), kept alive by `owner`, the Python object that owns `sim`; None for any
// other field name. The memory stays the field's for the life of the simulation (see
// return_viewed_grids): the array shows the state as it advances and as it is loaded. Read-only, or
// `writable` for height, bedrock, sediment and regolith, whose values the next step reads as they
// lie (a ValueError for the others).
PyObject* field_view(Simulation& sim, PyObject* owner, PyObject* name, bool writable);

// After an advance, puts the viewed plant cover, which changed places with the workspace's during
// the steps, back into the memory its views show: one copy after an odd number of steps, none where
// nothing was viewed.
void return_viewed_grids(Simulation& sim);

// Every field of the state but the velocities, in a dict by field name, read in one pass over the
// cells on a team of `threads` threads (0: sized by the default rule): copies, or with `lend` the
// fields held in the companion's layout as writable arrays over the state's own memory (kept alive
// by `owner`), which then are the landscape's: the simulation is marked lent.
PyObject* field_arrays(Simulation& sim, PyObject* owner, int threads, bool lend);

// The bytes of the state's grids (the workspace and the Python objects aside).
size_t state_bytes(const Simulation& sim);

// The twelve textures as erode renders them, each a (size_y, size_x, 4) array, in a tuple.
PyObject* texture_arrays(Simulation& sim);

// Sets the generator's buffer from the 128 bytes of a random stream.
void set_random_state(Simulation& sim, PyObject* state);

// The per-step actions from their arguments (None, a number or a (size_x, size_y) array each;
// outlets booleans, sea_level numbers with NaN where there is no sea).
void set_actions(Simulation& sim, PyObject* uplift, PyObject* base_level, PyObject* rain, PyObject* evaporation,
                 PyObject* outlets, PyObject* sea_level);

// The totals by name, in a dict.
PyObject* totals_dict(const ActionTotals& totals);

// The state's own lists: {"fields": {name: values after (size_x, size_y), -1 none, 0 the layer count},
// "totals": the names of the totals}.
PyObject* state_lists();

}  // namespace tellon::engine
