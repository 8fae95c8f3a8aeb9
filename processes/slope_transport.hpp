// Two-pass transport between a cell and its eight neighbours, shared by creep and slides: the first
// pass records, from the state at the start of the process, what leaves every cell and where it
// goes; the gather pass then takes it off each column and deposits what the neighbours sent.
#pragma once

#include <vector>

#include "model/grid.hpp"
#include "model/landscape.hpp"

namespace tellon {

// Offsets (si, sj) of the eight neighbours in visiting order: si outer, sj inner, centre skipped.
struct NeighborOffset {
    int32_t si;
    int32_t sj;
    int slot;  // index into a 3x3 block: (si + 1) * 3 + (sj + 1)
};
inline constexpr NeighborOffset EIGHT_NEIGHBORS[8] = {
    {-1, -1, 0}, {-1, 0, 1}, {-1, 1, 2}, {0, -1, 3}, {0, 1, 5}, {1, -1, 6}, {1, 0, 7}, {1, 1, 8},
};

class SlopeTransport {
public:
    explicit SlopeTransport(GridShape shape);

    // Clears what cell i sends; called for every cell in the first pass.
    void clear(size_t i)
    {
        heightmap2_[i] = 0.0;
        for (int k = 0; k < 9; ++k) soil_flow_[i * 9 + k] = EMPTY_SOIL;
    }
    void set_outflow(size_t i, double height) { heightmap2_[i] = height; }
    void send(size_t i, int slot, const Soil& soil) { soil_flow_[i * 9 + slot] = soil; }

    // Applies every recorded outflow. With a vegetation grid, cover is lost wherever material
    // left or arrived.
    void gather(Landscape& land, Grid<double>* vegetation) const;

private:
    GridShape shape_;
    std::vector<double> heightmap2_;
    std::vector<Soil> soil_flow_;
};

}  // namespace tellon
