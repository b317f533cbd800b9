// How many threads a run starts and what each reserves, so that the process
// limits (ulimit -v, -u, -s) make for fewer workers, not an abort.
#pragma once

#include <cstddef>

// The stack every thread started from now on reserves: enough for the
// deepest call the tool makes, far below the 8 MiB that glibc takes from
// RLIMIT_STACK by default, which under ulimit -v left room for few threads
// and under a small ulimit -s gave threads too small a stack.
inline constexpr size_t kThreadStackBytes = size_t{512} * 1024;

// Makes kThreadStackBytes the default stack of every thread started later
// (std::thread and std::async included), and under a finite RLIMIT_AS
// keeps malloc from reserving more 64 MiB arenas than the limit leaves room
// for; raises the soft limit on open descriptors to the hard one (at most
// 65536). Call before any thread starts; a step that fails leaves glibc's
// default, and nothing else changes.
void fitThreadsToLimits();

// How many of `wanted` threads may start when each runs `childrenEach`
// processes or threads at once, beside as many run by the calling thread:
// under RLIMIT_NPROC, counting the threads this process has already, under
// RLIMIT_AS, leaving most of what is not mapped yet to the heap, and under
// RLIMIT_NOFILE, counting the descriptors open already and a few for
// each thread and for the rest of the run. 0
// when there is room only for the caller's own. Processes of the same user
// elsewhere count against RLIMIT_NPROC too; a thread or child that still
// cannot start is the caller's to do without. `wanted` when neither limit
// is set (RLIMIT_NPROC does not hold for root).
size_t threadsWithinLimits(size_t wanted, size_t childrenEach);
