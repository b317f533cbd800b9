// Starting external programs: the search of the program on PATH, one run of
// a child with chosen standard streams, and the texts that describe why a
// run did not succeed. Children never go through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

// Where a program name leads. `path` is the file to execute: the candidate
// the search found, or the name itself. `failure` is set when the search
// failed ("exec: \"NAME\": executable file not found in $PATH") or found the
// program only through a relative PATH entry; such a program is never run.
struct ProgramLookup {
  std::string path;
  std::optional<Error> failure;
};

// Searches PATH as it is now. A name that holds "/" is taken as it is.
ProgramLookup lookPath(const std::string& name);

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
  std::optional<Error> readFailure;  // a captured stream could not be read
};

// Runs the child, in a process group of its own, with /dev/null on standard
// input and exactly the three standard descriptors, drains captured pipes while it runs, and returns once
// it has ended and every captured pipe is at its end (a grandchild holding a
// pipe open is waited for). Fails only when the child could not be started:
// "open /dev/null: ...", "pipe2: ...", "fork/exec PATH: ...".
Result<ProcessOutcome> runProcess(const ProcessRequest& request);

// For a run stopped by a signal, from any thread: kills every child that
// runProcess started and has not reaped, with its whole process group, and
// returns once each of those children has ended. Any child started later is
// killed at once.
void stopAllChildren();
