// Starting external programs: one run of a child with chosen standard
// streams. Children never go through a shell: the program is found first
// (lookPath, base/program_search.h) and started by that path. How a child
// ended reads with base/signal_names.h.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/signal_names.h"
#include "base/unique_fd.h"

struct ProcessRequest {
  std::string path;                       // the file executed
  std::vector<std::string> argv;          // argv[0] is the program name
  std::vector<std::string> envOverrides;  // "NAME=value", replacing inherited ones
  int stdinFd = -1;                       // the caller's file (startProcess only), or /dev/null
  int stdoutFd = -1;                      // the caller's file, kept open by the caller
  bool captureStdout = false;             // otherwise stdoutFd, or /dev/null
  bool captureStderr = false;             // otherwise /dev/null
};

struct ProcessOutcome {
  int waitStatus = 0;
  std::string stdoutText;
  std::string stderrText;
};

// Runs the child, in a process group of its own, with /dev/null on standard
// input and exactly the three standard descriptors, drains captured pipes
// while it runs, and returns once
// it has ended and every captured pipe is at its end (a grandchild holding a
// pipe open is waited for). Fails when the child could not be started ("open
// /dev/null: ...", "pipe2: ...", "posix_spawn_file_actions_adddup2: ...",
// "fork/exec PATH: ...", and "the run was stopped" once stopAllChildren
// (base/child_registry.h) has begun) or a captured stream could not be read to its end
// ("read child standard error: ...", "poll: ..."); a started child has been
// reaped either way.
[[nodiscard]] Result<ProcessOutcome> runProcess(const ProcessRequest& request);

// The one verdict on a run, shared by every runner: success for a run that
// succeeded and whose child exited with status 0; otherwise the run's own
// failure or why the child did not succeed ("exit status 2", "signal: killed").
[[nodiscard]] Result<void> checkSucceeded(const Result<ProcessOutcome>& run);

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
  // Ends the child and its process group at once with SIGKILL; wait() still
  // reaps it.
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
