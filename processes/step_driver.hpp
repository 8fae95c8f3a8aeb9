#pragma once

#include "model/landscape.hpp"
#include "processes/host.hpp"

namespace tellon {

// Advances the landscape by rates.steps time steps. Returns false when the host failed to print;
// the step in progress is then abandoned.
bool run_steps(Landscape& land, const Rates& rates, Host& host);

}  // namespace tellon
