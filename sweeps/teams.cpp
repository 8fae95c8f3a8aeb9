#include "sweeps/teams.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tellon {
namespace {

TeamRecord own_record;
// The record this copy of the sweeps reads and writes: its own, or the one it shares with another library.
std::atomic<TeamRecord*> record{&own_record};
// Threads (the caller included) of the largest team the runtime holds for the calling thread.
thread_local int team_held = 1;

void note_fork_in_child()
{
    TeamRecord& known = *record.load();
    if (known.teams_started.load()) known.forked_after_teams.store(true);
}

[[maybe_unused]] const bool fork_noted = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;

// The stack size the runtime gives its workers: OMP_STACKSIZE (or GOMP_STACKSIZE), a number with an
// optional unit B, K, M or G (kilobytes without one); 0 for the system's default.
size_t runtime_stack_size()
{
    const char* text = std::getenv("OMP_STACKSIZE");
    if (!text) text = std::getenv("GOMP_STACKSIZE");
    if (!text) return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) return 0;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    size_t unit = 1024;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
        case 'B': unit = 1; break;
        case 'M': unit = size_t(1) << 20; break;
        case 'G': unit = size_t(1) << 30; break;
        default: break;
    }
    return size_t(value) * unit;
}

// Threads that wait together until they are let go, holding their stacks meanwhile like a team's workers.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open()
    {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

void* wait_at_gate(void* gate)
{
    static_cast<Gate*>(gate)->wait();
    return nullptr;
}

// How many of `count` more threads, with the runtime's stack size, the process can have at once now.
int creatable_threads(int count)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    const size_t stack = runtime_stack_size();
    if (stack) pthread_attr_setstacksize(&attributes, stack);
    std::vector<pthread_t> threads;
    threads.reserve(size_t(count));
    Gate gate;
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, wait_at_gate, &gate) != 0) break;
        threads.push_back(thread);
    }
    gate.open();
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return int(threads.size());
}

}  // namespace

}  // namespace tellon

// The record of this library's copy of the sweeps, found by name by the other libraries that link them.
extern "C" __attribute__((visibility("default"))) tellon::TeamRecord* tellon_team_record()
{
    return tellon::record.load();
}

namespace tellon {

bool share_team_record_of(const char* library_path)
{
    void* library = dlopen(library_path, RTLD_NOW | RTLD_NOLOAD);
    if (!library) return false;
    using Finder = TeamRecord* (*)();
    const auto find = reinterpret_cast<Finder>(dlsym(library, "tellon_team_record"));
    TeamRecord* shared = find ? find() : nullptr;
    if (shared && shared != &own_record) {
        if (own_record.teams_started.load()) shared->teams_started.store(true);
        if (own_record.forked_after_teams.load()) shared->forked_after_teams.store(true);
        record.store(shared);
    }
    dlclose(library);
    return shared != nullptr;
}

int available_team(int wanted)
{
    TeamRecord& known = *record.load();
    if (wanted <= 1 || known.forked_after_teams.load()) return 1;
    if (wanted > team_held) team_held += creatable_threads(wanted - team_held);
    const int team = wanted < team_held ? wanted : team_held;
    if (team > 1) known.teams_started.store(true);
    return team;
}

}  // namespace tellon
