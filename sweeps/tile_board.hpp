// Who runs which tile of a wavefront sweep. The grid is cut into bands of rows, and every band into
// chunks along y; tile (band, chunk) may run once the tile before it in its band and chunk
// `chunk + lead` of the band before (its last chunk, where it has fewer) have finished. Any thread
// may take any tile that may run.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "sweeps/progress.hpp"

namespace tellon {

struct Tile {
    uint32_t band;
    uint32_t chunk;
};

// A thread goes on with the band of the tile it has just run where it can, the way a pipeline of
// bands would; where it cannot, because the band before is behind, it leaves its band to whoever
// is free once it can go on, and takes the tile that may run in the lowest band instead. So a band
// that is slow (wet rows, or a thread that has lost its core) holds up only the bands below it,
// and those only as far as they have caught up with it: the threads of a pipeline would wait.
// With nothing to take, a thread waits until a tile has finished that may have let one run.
class TileBoard {
public:
    static constexpr uint32_t NO_BAND = UINT32_MAX;

    // `lead` is how many chunks the band before must be ahead: 0 where a cell reads only its edge
    // neighbours, more where it reaches further along y.
    TileBoard(uint32_t bands, uint32_t chunks, uint32_t lead = 0);

    // The tile to run first, or one of band NO_BAND when every tile has been taken.
    Tile first() { return take(); }
    // Tells that `done`, taken from this board by the calling thread, has finished; returns the
    // tile to run next, or one of band NO_BAND when every tile has been taken.
    Tile next(Tile done);

private:
    struct alignas(64) Band {
        Progress finished;               // chunks run
        std::atomic<uint32_t> taken{0};  // chunks taken; a band with taken == finished is nobody's
    };

    uint32_t chunk_needed_before(uint32_t chunk) const;
    bool may_run(uint32_t band, uint32_t chunk) const;
    bool try_take(uint32_t band, uint32_t chunk);
    bool go_on_with(uint32_t band, uint32_t chunk);
    bool find_tile(Tile& tile);
    Tile take();

    std::vector<Band> bands_;
    const uint32_t chunks_;
    const uint32_t lead_;
    std::atomic<uint32_t> first_open_{0};   // every band before it has had all its chunks taken
    std::atomic<uint32_t> bands_taken_{0};  // bands that have had all their chunks taken
    Progress news_;                         // raised when a finished tile may have let a band of nobody's run
};

}  // namespace tellon
