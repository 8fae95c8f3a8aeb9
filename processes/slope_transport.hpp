// Two-pass transport between a cell and its eight neighbours, shared by creep and slides: the first
// pass records, from the state at the start of the process, what leaves every cell and where it
// goes; the gather pass then takes it off each column and deposits what the neighbours sent.
#pragma once

#include <cstdint>
#include <vector>

#include "model/constants.hpp"
#include "model/grid.hpp"
#include "model/landscape.hpp"

namespace tellon {

inline constexpr double SQRT_2 = 1.4142135623730951;  // the double nearest to the square root of 2

// Offsets (si, sj) of the eight neighbours in visiting order: si outer, sj inner, centre skipped.
struct NeighborOffset {
    int32_t si;
    int32_t sj;
    int slot;         // index into a 3x3 block: (si + 1) * 3 + (sj + 1)
    double distance;  // horizontal distance sqrt(si * si + sj * sj) * length
};
inline constexpr NeighborOffset EIGHT_NEIGHBORS[8] = {
    {-1, -1, 0, SQRT_2 * length}, {-1, 0, 1, length}, {-1, 1, 2, SQRT_2 * length}, {0, -1, 3, length},
    {0, 1, 5, length},  {1, -1, 6, SQRT_2 * length}, {1, 0, 7, length}, {1, 1, 8, SQRT_2 * length},
};

class SlopeTransport {
public:
    explicit SlopeTransport(GridShape shape);

    // Cell i sends nothing until told otherwise; called for every cell in the first pass.
    void clear(size_t i)
    {
        heightmap2_[i] = 0.0;
        sends_[i] = 0;
    }
    void set_outflow(size_t i, double height) { heightmap2_[i] = height; }
    // Records the mixture for every neighbour slot of cell i (slot 4, the centre, stays unused).
    template <class MixtureFor>
    void send_to_all(size_t i, MixtureFor mixture_for)
    {
        sends_[i] = 1;
        Soil* block = &soil_flow_[i * 9];
        for (int k = 0; k < 8; ++k) block[EIGHT_NEIGHBORS[k].slot] = mixture_for(EIGHT_NEIGHBORS[k]);
    }

    // Applies every recorded outflow. With a vegetation grid, cover is lost wherever material
    // left or arrived.
    void gather(Landscape& land, Grid<double>* vegetation) const;

    // Random factors of the slides, drawn in sweep order before the cells are visited.
    std::vector<double> slide_draws;

private:
    GridShape shape_;
    std::vector<double> heightmap2_;
    std::vector<uint8_t> sends_;
    std::vector<Soil> soil_flow_;
};

}  // namespace tellon
