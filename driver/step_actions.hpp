// What a caller holding the landscape between steps does to it at the start of every step, before
// the river: uplift, a base level, rain, evaporation, outlet cells and a sea level, with the amounts
// each adds or removes counted.
#pragma once

#include <cstddef>
#include <vector>

#include "driver/step_driver.hpp"
#include "model/landscape.hpp"
#include "sweeps/parallel.hpp"

namespace tellon {

// An amount per cell: one value for every cell, or one each (grid order).
class CellAmounts {
public:
    CellAmounts() = default;
    CellAmounts(const GridShape& shape, double value);
    CellAmounts(const GridShape& shape, std::vector<double> values);

    bool given() const { return given_; }
    double at(size_t i) const { return values_.empty() ? value_ : values_[i]; }
    // The amounts of all cells added one by one in grid order, starting from 0.
    double step_sum() const { return step_sum_; }

private:
    bool given_ = false;
    double value_ = 0.0;
    std::vector<double> values_;
    double step_sum_ = 0.0;
};

// The cumulative amounts of the actions and of the river, each added a step's sum at a time.
struct ActionTotals {
    double rain = 0.0;
    double evaporation = 0.0;
    double uplift = 0.0;
    double base_level = 0.0;
    double outlet_water = 0.0;
    double outlet_regolith = 0.0;
    double outlet_sediment = 0.0;
    double sea_water = 0.0;
    RiverAmounts river;
};

struct StepActions {
    CellAmounts uplift;                // into the lowest bedrock layer and the height
    std::vector<size_t> held_cells;    // cells whose height is held at base_level, in grid order
    std::vector<double> base_level;    // their target heights
    CellAmounts rain;                  // water depth added
    CellAmounts evaporation;           // water depth removed, down to none
    std::vector<size_t> outlets;       // cells emptied of water, regolith and sediment, in grid order
    CellAmounts sea_level;             // cells below their level fill with water up to it; NaN: no sea

    bool empty() const;
    // Applies the actions in the order of the fields on `team`, adding each step sum to `totals`.
    void apply(Landscape& land, Team& team, ActionTotals& totals) const;
};

}  // namespace tellon
