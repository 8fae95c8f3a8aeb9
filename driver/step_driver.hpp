#pragma once

#include <cstdint>

#include "driver/host.hpp"
#include "driver/step_workspace.hpp"
#include "model/landscape.hpp"
#include "sweeps/parallel.hpp"

namespace tellon {

// Advances the landscape by rates.steps time steps, in a workspace of its own. Returns false when the
// host failed to print; the step in progress is then abandoned.
bool run_steps(Landscape& land, const Rates& rates, Host& host);

// The amounts the river's source and drain change in one step: the source's depth change (the source
// height less the depth before), and the water, regolith (organic and rock class 0) and sediment (all
// five components) the drain strip takes away, summed cell by cell with x outer, y inner.
struct RiverAmounts {
    double source = 0.0;
    double water = 0.0;
    double regolith = 0.0;
    double sediment = 0.0;
};

// What a caller that holds the landscape between calls adds to the step loop.
class StepHooks {
public:
    virtual ~StepHooks() = default;
    // Runs at the start of every step, before the river, with the step's team.
    virtual void before_river(Landscape& land, Team& team) = 0;
    // Where the river's amounts of the step go, or null when nobody counts them.
    virtual RiverAmounts* river_amounts() = 0;
    // Asked after every whole step; false stops the loop there.
    virtual bool go_on() = 0;
};

// Advances the landscape by up to `steps` steps without printing and without the turn that erode's
// phases take: the random draws come from work.draws.random_state, which the caller must have set.
// `work` is a workspace of the landscape's shape, which a caller that advances again and again keeps
// instead of making one anew every time. `threads` > 0 runs every step on that many threads (as many
// as the process can have), 0 sizes the team as erode does; `team` is the team of the last step
// advanced before, if any, and of the last step run after. Returns the number of whole steps run.
uint32_t advance_steps(Landscape& land, const Rates& rates, StepWorkspace& work, Team& team, uint32_t steps,
                       int threads, StepHooks& hooks);

}  // namespace tellon
