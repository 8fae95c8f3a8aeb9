// Thread teams the process can really have. The OpenMP runtime keeps the threads of the largest team
// a calling thread has had and reuses them for its later teams. In a child made by fork those threads
// do not exist, and a team that counts on them waits for ever; and a runtime that fails to create a
// thread ends the whole process. Every team size goes through available_team first.
#pragma once

namespace tellon {

// The largest team, of at most `wanted` threads, that a parallel region started by the calling thread
// can have: 1 in a process forked after this process (or its parent) ran a team; otherwise as many
// threads as the runtime already holds for this thread, or the number that can be created now.
int available_team(int wanted);

}  // namespace tellon
