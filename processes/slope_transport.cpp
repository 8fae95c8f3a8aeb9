#include "processes/slope_transport.hpp"

#include "model/horizon.hpp"
#include "sweeps/parallel.hpp"
#include "processes/slope_gather_lanes.hpp"

namespace tellon {

SlopeTransport::SlopeTransport(GridShape shape)
    : slide_draws(2 * shape.cells(), 0.0),
      shape_(shape),
      heightmap2_(shape.cells(), 0.0),
      sending_(shape.cells(), SENDS_NOTHING),
      values_((5 + 8) * shape.cells(), 0.0)
{
    for (int c = 0; c < 5; ++c) source_[c] = values_.data() + c * shape.cells();
    for (int k = 0; k < 8; ++k) part_[k] = values_.data() + (5 + k) * shape.cells();
}

OutflowRecorder SlopeTransport::recorder()
{
    OutflowRecorder recorder{heightmap2_.data(), sending_.data(), {}, {}};
    for (int c = 0; c < 5; ++c) recorder.source[c] = source_[c];
    for (int k = 0; k < 8; ++k) recorder.part[k] = part_[k];
    return recorder;
}

SentStreams SlopeTransport::streams() const
{
    SentStreams streams;
    for (int c = 0; c < 5; ++c) streams.source[c] = source_[c];
    for (int k = 0; k < 8; ++k) streams.part[k] = part_[k];
    return streams;
}

void SlopeTransport::gather_cell(Landscape& land, Grid<double>* vegetation, uint32_t x, uint32_t y) const
{
    const size_t i = shape_.index(x, y);
    Horizon& horizon = land.terrain.cells[i];
    const double outflow = heightmap2_[i];
    remove_soil(horizon, outflow);
    land.heightmap[i] -= outflow;
    if (vegetation && outflow > 0.0) (*vegetation)[i] = 0.0;
    const SentStreams sent = streams();
    for (int k = 0; k < 8; ++k) {
        // What the neighbour at (si, sj) sent towards this cell; most neighbours send nothing.
        const NeighborOffset& n = EIGHT_NEIGHBORS[k];
        const size_t from = shape_.neighbor(x, y, n.si, n.sj);
        const Sending sending = Sending(sending_[from]);
        if (sending == SENDS_NOTHING) {
            deposit_nothing(horizon);
            land.heightmap[i] += 0.0;
            continue;
        }
        const Soil soil = sent_mixture(sending, sent.source_at(from), sent.part[opposite_neighbor(k)][from]);
        deposit_soil(horizon, soil);
        const double arrived = get_soil_height(soil);
        land.heightmap[i] += arrived;
        if (vegetation && arrived > 0.0) (*vegetation)[i] = 0.0;
    }
}

void SlopeTransport::gather(Landscape& land, Grid<double>* vegetation, Team& team) const
{
    // Each cell changes only its own column, so the cells are independent: rows go to threads, and
    // within a row four cells at a time to the lanes of the vector registers.
    const RecordedOutflows outflows{heightmap2_.data(), sending_.data(), streams()};
    double* const cover = vegetation ? vegetation->data() : nullptr;
    parallel_rows(team, shape_, [&](uint32_t x) {
        const LaneSpan lanes = gather_row_in_lanes(outflows, land, cover, x);
        for_cells_outside(lanes, shape_.size_y, [&](uint32_t y) { gather_cell(land, vegetation, x, y); });
    });
}

}  // namespace tellon
