// How far the thread of one part of a sweep has come (the chunks of a band, the cells of a row), for
// the threads that must not run ahead of it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tellon {

// Tells the core that this thread spins, waiting: a few dozen nanoseconds in which it neither
// hurries the memory system nor starves a sibling thread of the core.
inline void pause_briefly()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A waiter first spins, only reading the count's cache line, for about as long as a thread takes
// to finish a chunk; then it sleeps until the count changes. On a busy machine the thread it waits
// for may be waiting for a core itself, and a spinning or yielding waiter would keep one from it.
// Results never depend on how long anybody waits.
class Progress {
public:
    // Sequentially consistent, as are the changes below, so that a thread that changes one count and
    // then reads another never misses a thread that does the same the other way round.
    uint32_t now() const { return count_.load(); }
    // Sets the count to `count`, which is not below the count before, and wakes the threads asleep on it.
    void advance_to(uint32_t count);
    // Adds one to the count, which any thread may do, and wakes the threads asleep on it.
    void add_one();
    // Returns once the count is at least `count`, with the count then seen.
    uint32_t wait_for(uint32_t count);

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> sleepers_{0};  // threads that are, or are about to be, asleep on count_
};

}  // namespace tellon
