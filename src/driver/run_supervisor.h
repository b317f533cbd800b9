// Running the build while watching for the signals that stop it: every
// signal whose default would end the process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGALRM, the real-time signals...), but the faults a
// thread raises on itself, ends every child and then the run; SIGPIPE and
// SIGXFSZ are ignored.
#pragma once

#include <functional>

struct SupervisedRun {
  int exitStatus = 1;
  // The run was stopped: its thread is left behind, possibly blocked, so the
  // caller must end the process at once, without running destructors.
  bool stopped = false;
};

// What a stop does with the run, as `onStop` tells from how far it got.
enum class AfterStop {
  endNow,     // nothing of the run's is to be taken back
  awaitRun,   // its failure takes back what it made: it is given time to fail
  finishRun,  // the new tree is served already: it is given time to finish
};

// Ignores SIGPIPE and SIGXFSZ, blocks the stop signals in every thread (a
// stop signal that is ignored when the tool starts stays ignored), runs `run`
// on a thread of its own and waits for it or for a stop signal. Children started by
// runProcess still start with default dispositions and an empty mask.
//
// When `run` returns first: its status. On a stop signal: the log is held
// (holdLog), every child is ended (stopAllChildren) and `onStop` is called
// (when set; none is endNow). finishRun: the log is let go, the run waited
// for and its status returned ({0, stopped} if it has not ended within
// 10 s). Otherwise "Stopped by signal: terminated" (the signal's
// description) is written as the last log line, and the only one since the
// signal; for awaitRun the run is given 10 s to end; then {1, stopped}. When the watch
// cannot be set up: "Failed to watch for signals: CAUSE", {1, not stopped};
// when the thread cannot be started: "Failed to start the run:
// pthread_create: CAUSE", {1, not stopped}. Memory that runs out while
// watching leaves the run to end unwatched.
SupervisedRun superviseRun(const std::function<int()>& run, const std::function<AfterStop()>& onStop = nullptr);

// Runs `run` and returns its status. Running out of memory (std::bad_alloc)
// ends it like any failure, with a line: "Failed: out of memory", and 1.
int runReportingExhaustion(const std::function<int()>& run);
