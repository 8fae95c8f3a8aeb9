/*
 * Changes the landscape at the start of a step and books what each change added or removed.
 * StepActions::apply calls one helper per action in a fixed order, and each works on what the
 * earlier ones left. Uplift and rain run on the team and take their sums from CellAmounts,
 * computed once at construction. The other actions depend on the state of the cells, so they sum
 * serially as they go. Each helper adds to a total once per step.
 */
#include "driver/step_actions.hpp"

#include <cmath>
#include <utility>

#include "model/horizon.hpp"
#include "sweeps/parallel.hpp"

namespace tellon {
namespace {

// The larger of a and b as NumPy's maximum takes it: b when they are equal, NaN when either is.
double numpy_maximum(double a, double b) { return a > b || std::isnan(a) ? a : b; }

// Raises the lowest bedrock layer and the surface of cell i by `amount`.
void raise_column(Landscape& land, size_t i, double amount)
{
    const HorizonRef horizon = land.terrain[i];
    // Layers are stored from the top down, so the last one is the lowest; a column without bedrock
    // only has its surface moved. A negative amount lowers both.
    if (horizon.layer_count > 0) horizon.bedrock[horizon.layer_count - 1].height += amount;
    land.heightmap[i] += amount;
}

void add_uplift(Landscape& land, Team& team, const CellAmounts& uplift, ActionTotals& totals)
{
    parallel_cells(team, land.shape.cells(), [&](size_t i) { raise_column(land, i, uplift.at(i)); });
    totals.uplift += uplift.step_sum();
}

void hold_base_level(Landscape& land, const StepActions& actions, ActionTotals& totals)
{
    double sum = 0.0;
    for (size_t k = 0; k < actions.held_cells.size(); ++k) {
        const size_t i = actions.held_cells[k];
        // The change is signed: a target of 10 under a surface at 12.5 gives -2.5, and the total
        // is the net. Coming after uplift, this also cancels what uplift did to a held cell's
        // height.
        const double change = actions.base_level[k] - land.heightmap[i];
        raise_column(land, i, change);
        sum += change;
    }
    totals.base_level += sum;
}

void add_rain(Landscape& land, Team& team, const CellAmounts& rain, ActionTotals& totals)
{
    parallel_cells(team, land.shape.cells(), [&](size_t i) { land.water[i].height += rain.at(i); });
    totals.rain += rain.step_sum();
}

// Cell i's water is gone: what it held (its regolith, then its sediment added in) is left on the ground,
// a deposit on the soil column that raises the surface by its height. The flow skips dry cells, so
// material left in their water would be lost.
void leave_on_ground(Landscape& land, size_t i)
{
    const WaterRef w = land.water[i];
    Soil held = w.regolith;
    add_to_soil(held, w.sediment);
    const double height = get_soil_height(held);
    if (height == 0.0) return;
    Horizon column = land.terrain[i];
    deposit_soil(column, held);
    land.terrain[i] = column;
    land.heightmap[i] += height;
    w.regolith = EMPTY_SOIL;
    w.sediment = EMPTY_SOIL;
}

void evaporate(Landscape& land, const CellAmounts& evaporation, ActionTotals& totals)
{
    double sum = 0.0;
    for (size_t i = 0; i < land.shape.cells(); ++i) {
        double& depth = land.water[i].height;
        const double before = depth;
        // With 0.3 of water and 0.5 to evaporate, the depth becomes 0 and only 0.3 is counted.
        depth = numpy_maximum(depth - evaporation.at(i), 0.0);
        sum += before - depth;
        // Only a cell that dries out in this step drops its load; one that was already dry is left
        // as it is.
        if (before > 0.0 && depth == 0.0) leave_on_ground(land, i);
    }
    totals.evaporation += sum;
}

void empty_outlets(Landscape& land, const std::vector<size_t>& outlets, ActionTotals& totals)
{
    double water = 0.0, regolith = 0.0, sediment = 0.0;
    for (const size_t i : outlets) {
        const WaterRef w = land.water[i];
        water += w.height;
        regolith += w.regolith.organic;
        regolith += w.regolith.rocks[0];
        for (int k = 0; k < 4; ++k) sediment += w.sediment.rocks[k];
        sediment += w.sediment.organic;
        w.height = 0.0;
        w.regolith = EMPTY_SOIL;
        w.sediment = EMPTY_SOIL;
    }
    totals.outlet_water += water;
    totals.outlet_regolith += regolith;
    totals.outlet_sediment += sediment;
}

void fill_to_sea_level(Landscape& land, const CellAmounts& sea_level, ActionTotals& totals)
{
    double sum = 0.0;
    for (size_t i = 0; i < land.shape.cells(); ++i) {
        const double level = sea_level.at(i);
        // Negated so that a NaN level skips the cell.
        if (!(land.heightmap[i] < level)) continue;
        double& depth = land.water[i].height;
        const double before = depth;
        // Water only rises here: with a level of 5 over ground at 3, a depth of 0.5 becomes 2 and
        // counts 1.5, while a depth of 4 stays and counts 0.
        depth = numpy_maximum(depth, level - land.heightmap[i]);
        sum += depth - before;
    }
    totals.sea_water += sum;
}

}  // namespace

CellAmounts::CellAmounts(const GridShape& shape, double value) : given_(true), value_(value)
{
    // Added one by one rather than multiplied, so that rounding matches that of an array holding
    // the same value in every cell.
    for (size_t i = 0; i < shape.cells(); ++i) step_sum_ += value;
}

CellAmounts::CellAmounts(const GridShape& shape, std::vector<double> values) : given_(true), values_(std::move(values))
{
    for (size_t i = 0; i < shape.cells(); ++i) step_sum_ += values_[i];
}

bool StepActions::empty() const
{
    return !uplift.given() && held_cells.empty() && !rain.given() && !evaporation.given() && outlets.empty() &&
           !sea_level.given();
}

void StepActions::apply(Landscape& land, Team& team, ActionTotals& totals) const
{
    if (uplift.given()) add_uplift(land, team, uplift, totals);
    if (!held_cells.empty()) hold_base_level(land, *this, totals);
    if (rain.given()) add_rain(land, team, rain, totals);
    if (evaporation.given()) evaporate(land, evaporation, totals);
    if (!outlets.empty()) empty_outlets(land, outlets, totals);
    if (sea_level.given()) fill_to_sea_level(land, sea_level, totals);
}

}  // namespace tellon
