#include "sweeps/tile_board.hpp"

#include <algorithm>

namespace tellon {
namespace {

// About as long as the thread of the band before takes for a tile or two: a band that is only
// just behind the one before keeps its thread.
constexpr int SPINS_BEFORE_LEAVING = 256;

}  // namespace

// Bands without chunks (rows without cells) have nothing to take.
TileBoard::TileBoard(uint32_t bands, uint32_t chunks, uint32_t lead)
    : bands_(bands), chunks_(chunks), lead_(lead), bands_taken_(chunks == 0 ? bands : 0)
{
}

// The chunk of the band before that must have finished before `chunk` may run.
uint32_t TileBoard::chunk_needed_before(uint32_t chunk) const { return std::min(chunk + lead_, chunks_ - 1); }

bool TileBoard::may_run(uint32_t band, uint32_t chunk) const
{
    return band == 0 || bands_[band - 1].finished.now() > chunk_needed_before(chunk);
}

// Takes (band, chunk) if it is the band's next tile, the band is nobody's and the tile may run.
bool TileBoard::try_take(uint32_t band, uint32_t chunk)
{
    Band& b = bands_[band];
    if (chunk >= chunks_ || b.finished.now() != chunk || !may_run(band, chunk)) return false;
    uint32_t expected = chunk;
    if (!b.taken.compare_exchange_strong(expected, chunk + 1)) return false;
    // Once the last tile is taken, the threads waiting for a tile can stop.
    if (chunk + 1 == chunks_ && bands_taken_.fetch_add(1) + 1 == bands_.size()) news_.add_one();
    return true;
}

// Waits a little for the band before to let (band, chunk) run, and takes it then.
bool TileBoard::go_on_with(uint32_t band, uint32_t chunk)
{
    for (int spins = 0; !may_run(band, chunk) && spins < SPINS_BEFORE_LEAVING; ++spins) pause_briefly();
    return try_take(band, chunk);
}

// Takes the tile that may run in the lowest band. Bands after the first that has not started yet
// cannot have one.
bool TileBoard::find_tile(Tile& tile)
{
    const uint32_t bands = uint32_t(bands_.size());
    uint32_t band = first_open_.load(std::memory_order_relaxed);
    for (; band < bands && bands_[band].taken.load() == chunks_; ++band) {}
    for (uint32_t open = first_open_.load(std::memory_order_relaxed);
         open < band && !first_open_.compare_exchange_weak(open, band, std::memory_order_relaxed);) {}
    for (; band < bands; ++band) {
        const uint32_t chunk = bands_[band].taken.load();
        if (try_take(band, chunk)) {
            tile = {band, chunk};
            return true;
        }
        if (chunk == 0) break;
    }
    return false;
}

Tile TileBoard::take()
{
    for (;;) {
        const uint32_t seen = news_.now();
        if (bands_taken_.load() == bands_.size()) return {NO_BAND, 0};
        Tile tile;
        if (find_tile(tile)) return tile;
        news_.wait_for(seen + 1);
    }
}

Tile TileBoard::next(Tile done)
{
    const uint32_t chunk = done.chunk + 1;
    bands_[done.band].finished.advance_to(chunk);
    // The band after may now run its next chunk; if that band is nobody's, a waiting thread should
    // take it. Its own thread, if it is just leaving it, either sees this tile finished or is seen
    // here to have left: the count and these reads are sequentially consistent.
    const uint32_t after = done.band + 1;
    if (after < bands_.size()) {
        const Band& b = bands_[after];
        const uint32_t taken = b.taken.load();
        if (taken < chunks_ && chunk_needed_before(taken) == done.chunk && b.finished.now() == taken)
            news_.add_one();
    }
    if (chunk < chunks_ && go_on_with(done.band, chunk)) return {done.band, chunk};
    return take();
}

}  // namespace tellon
