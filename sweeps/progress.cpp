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

void pause_briefly()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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

void Progress::advance_to(uint32_t count)
{
    // Sequentially consistent, like the waiter's announcement below: either the waiter sees the new
    // count before it sleeps, or this sees the waiter and wakes it.
    count_.store(count, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) wake_all(count_);
}

uint32_t Progress::wait_for(uint32_t count)
{
    uint32_t seen = now();
    for (int spins = 0; seen < count && spins < SPINS_BEFORE_SLEEP; ++spins) {
        pause_briefly();
        seen = now();
    }
    while (seen < count) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        seen = count_.load(std::memory_order_seq_cst);
        if (seen < count) sleep_while_equal(count_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        seen = now();
    }
    return seen;
}

}  // namespace tellon
