// Starting external programs: the search of the program on PATH, one run of
// a child with chosen standard streams, and the texts that describe why a
// run did not succeed. Children never go through a shell.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

// Searches PATH as it is now for the file to execute. A name that holds "/"
// is taken as it is. Failure: "exec: \"NAME\": executable file not found in
// $PATH", or "exec: \"NAME\": cannot run executable found relative to current
// directory" for a program found only through a relative PATH entry, which
// is never run.
[[nodiscard]] Result<std::string> lookPath(const std::string& name);

// True for a child that exited normally with status 0.
bool exitedSuccessfully(int waitStatus);

// Why a child did not succeed: "exit status 2", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string waitStatusText(int waitStatus);

// "hangup" … "bad system call" for 1 to 31, otherwise "signal N".
std::string signalDescription(int signalNumber);

struct ProcessRequest {
  std::string path;                       // the file executed
  std::vector<std::string> argv;          // argv[0] is the program name
  std::vector<std::string> envOverrides;  // "NAME=value", replacing inherited ones
  int stdoutFd = -1;                      // the caller's file, kept open by the caller
  bool captureStdout = false;             // otherwise stdoutFd, or /dev/null
  bool captureStderr = false;             // otherwise /dev/null
};

struct ProcessOutcome {
  int waitStatus = 0;
  std::string stdoutText;
  std::string stderrText;
};

// Runs the child with /dev/null on standard input and exactly the three
// standard descriptors, drains captured pipes while it runs, and returns once
// it has ended and every captured pipe is at its end (a grandchild holding a
// pipe open is waited for). Fails when the child could not be started ("open
// /dev/null: ...", "pipe2: ...", "posix_spawn_file_actions_adddup2: ...",
// "fork/exec PATH: ...") or a captured stream could not be read to its end
// ("read child standard error: ...", "poll: ..."); a started child has been
// reaped either way.
[[nodiscard]] Result<ProcessOutcome> runProcess(const ProcessRequest& request);

// The one verdict on a run, shared by every runner: success for a run that
// succeeded and whose child exited with status 0; otherwise the run's own
// failure or why the child did not succeed ("exit status 2", "signal: killed").
[[nodiscard]] Result<void> checkSucceeded(const Result<ProcessOutcome>& run);
