// The complete state one call of erode advances, and the rates of the call.
#pragma once

#include <cstdint>
#include <vector>

#include "model/grid.hpp"
#include "model/records.hpp"

namespace tellon {

struct Rates {
    uint32_t steps = 0;
    double delta_t = 0;
    double erosion_constant = 0;
    double max_penetration_depth = 0;
    double inertial_erosion_constant = 0;
    double downhill_creep_constant = 0;
    double vegetation_spread_speed = 0;
    double vegetation_base = 0;
    double organification_speed = 0;
    double soilification_speed = 0;
    bool is_river = false;
    double source_height = 0;
};

// Soil columns of all cells; every cell's layer list points into one shared layer store.
struct Terrain {
    Grid<Horizon> cells;
    std::vector<Bedrock> layers;
};

// What a wet cell sends towards each of its four neighbours in this step's flow, per direction: the
// share of its water (capped at 1) and the speed the parcel gains, delta_t times the acceleration.
struct OutgoingParcels {
    double share[4];
    double speed_gain[4];
};

struct Landscape {
    GridShape shape;
    Grid<Water> water;
    Grid<Water> water2;
    Terrain terrain;
    Grid<double> vegetation2;
    Grid<double> heightmap;
    Grid<PerDirection<double>> flow;
    Grid<double> wet;
    Grid<double> vegetation;

    // Worker threads of the sweeps, and the work buffers of the phases, sized once per call.
    int threads = 1;
    mutable double team_seconds = 0.0;  // wall time of this step's sweeps on thread teams, so far
    Grid<uint8_t> sends_water;       // the cell had water to split into parcels in this step's flow
    Grid<double> water_kept;         // the share of a cell's water that stays in it during the flow
    Grid<OutgoingParcels> parcels;   // the parcels a cell that sends water splits off during the flow
    Grid<double> vegetation_draws;   // random factors of the vegetation update, in sweep order
    Grid<uint8_t> draw_slots;        // which random factors each cell takes in a sweep, a bit each
    std::vector<int32_t> rand_values;     // their values of rand, two per cell at most
    std::vector<size_t> row_draw_starts;  // where each row's values start among them
    std::vector<double> sediment_rows;    // rows the sediment stage keeps as they were, sized by it
    // The parallel lateral erosion: the walls each wet cell's flux points at (a bit per direction),
    // the cells that have run, and how far the thread of each block of rows has come.
    Grid<uint8_t> lateral_reach;
    Grid<uint8_t> lateral_done;
    std::vector<uint32_t> lateral_blocks_passed;

    // The random generator's buffer the draws advance (the 32 words of a buffer of glibc's default
    // kind); null: the one installed in the C library.
    int32_t* random_state = nullptr;
};

}  // namespace tellon
