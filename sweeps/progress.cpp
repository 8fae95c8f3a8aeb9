#include "sweeps/progress.hpp"

#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <thread>
#endif

namespace tellon {
namespace {

// About 0.1 ms (a pause takes some 25 ns), the time of a few dozen chunks of a sweep: a wait that
// the thread ahead ends in its stride, as at the start of a pipeline of bands, never sleeps.
constexpr int SPINS_BEFORE_SLEEP = 4096;

// Sleeps while `word` holds `value`; may return early, for any reason.
void sleep_while_equal(std::atomic<uint32_t>& word, uint32_t value)
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    (void)word;
    (void)value;
    std::this_thread::yield();
#endif
}

void wake_all(std::atomic<uint32_t>& word)
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}

}  // namespace

// Either a waiter sees the new count before it sleeps, or the change sees the waiter and wakes it:
// both the waiter's announcement and the change are sequentially consistent.
void Progress::advance_to(uint32_t count)
{
    count_.store(count);
    if (sleepers_.load() != 0) wake_all(count_);
}

void Progress::add_one()
{
    count_.fetch_add(1);
    if (sleepers_.load() != 0) wake_all(count_);
}

uint32_t Progress::wait_for(uint32_t count)
{
    uint32_t seen = now();
    for (int spins = 0; seen < count && spins < SPINS_BEFORE_SLEEP; ++spins) {
        pause_briefly();
        seen = now();
    }
    while (seen < count) {
        sleepers_.fetch_add(1);
        seen = now();
        if (seen < count) sleep_while_equal(count_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        seen = now();
    }
    return seen;
}

}  // namespace tellon
