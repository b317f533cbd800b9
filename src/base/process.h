// Starting external programs: the search of the program on PATH, one run of
// a child with chosen standard streams, and the texts that describe why a
// run did not succeed. Children never go through a shell.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/unique_fd.h"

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

// Runs the child with /dev/null on standard input and exactly the three
// standard descriptors, drains captured pipes while it runs, and returns once
// it has ended and every captured pipe is at its end (a grandchild holding a
// pipe open is waited for). Fails only when the child could not be started:
// "open /dev/null: ...", "pipe2: ...", "fork/exec PATH: ...".
Result<ProcessOutcome> runProcess(const ProcessRequest& request);

// A started child, and the read end of its standard output when that was
// captured. Dropped without wait(), the child is killed and reaped, so no
// early return leaves a stray process behind.
class StartedProcess {
 public:
  StartedProcess(pid_t pid, UniqueFd stdoutReadEnd) : pid_(pid), stdoutReadEnd_(std::move(stdoutReadEnd)) {}
  StartedProcess(StartedProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), stdoutReadEnd_(std::move(other.stdoutReadEnd_)) {}
  StartedProcess& operator=(StartedProcess&& other) noexcept;
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess();

  // The read end of the child's standard output (-1 when not captured).
  int stdoutFd() const { return stdoutReadEnd_.get(); }
  // Ends the child at once with SIGKILL; wait() still reaps it.
  void kill();
  // Closes our read end, waits for the child's end and returns its wait status.
  int wait();
  // The wait status if the child has ended (and is now reaped), else nullopt.
  std::optional<int> poll();

 private:
  pid_t pid_;
  UniqueFd stdoutReadEnd_;
};

// Starts the child as runProcess does, but leaves reading its standard
// output (when captured) and waiting to the caller. Standard error goes to
// /dev/null; `captureStderr` must not be set. Failures as for runProcess.
[[nodiscard]] Result<StartedProcess> startProcess(const ProcessRequest& request);
