// How far the thread of one part of a sweep has come (the chunks of a band, the cells of a row), for
// the threads that must not run ahead of it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tellon {

// A waiter first spins, only reading the count's cache line, for about as long as a thread takes
// to finish a chunk; then it sleeps until the count changes. On a busy machine the thread it waits
// for may be waiting for a core itself, and a spinning or yielding waiter would keep one from it.
// Results never depend on how long anybody waits.
class Progress {
public:
    uint32_t now() const { return count_.load(std::memory_order_acquire); }
    // Sets the count to `count`, which is not below the count before, and wakes the threads asleep on it.
    void advance_to(uint32_t count);
    // Returns once the count is at least `count`, with the count then seen.
    uint32_t wait_for(uint32_t count);

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> sleepers_{0};  // threads that are, or are about to be, asleep on count_
};

}  // namespace tellon
