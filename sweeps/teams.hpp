// Thread teams the process can really have. The OpenMP runtime keeps the threads of the largest team
// a calling thread has had and reuses them for its later teams. In a child made by fork those threads
// do not exist, and a team that counts on them waits for ever; and a runtime that fails to create a
// thread ends the whole process. Every team size goes through available_team first.
#pragma once

#include <atomic>

namespace tellon {

// What the process knows of its teams. The runtime's workers belong to the process, not to the library
// that asked for them, so every library linking these sweeps must read and write one record: a team run
// through one of them leaves workers that a fork loses for all of them.
struct TeamRecord {
    // Some thread of this process has run a team: the runtime holds worker threads a fork does not copy.
    std::atomic<bool> teams_started{false};
    // This process was forked after teams had run: its own teams would wait for the missing workers.
    std::atomic<bool> forked_after_teams{false};
};

// From now on use the record of the already loaded shared library at `library_path` (which links these
// sweeps too), keeping what this copy's own record knew. False, and the own record kept, when that
// library is not loaded or has no record. Called when a library is loaded, before it runs any team.
bool share_team_record_of(const char* library_path);

// The largest team, of at most `wanted` threads, that a parallel region started by the calling thread
// can have: 1 in a process forked after this process (or its parent) ran a team; otherwise as many
// threads as the runtime already holds for this thread, or the number that can be created now.
int available_team(int wanted);

}  // namespace tellon
