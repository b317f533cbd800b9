// Starting external programs: one spawn of a child with each standard stream
// redirected as the caller chooses, and a run that collects what the child
// wrote and waits for its end. Children never go through a shell: the
// program is found first (lookPath, base/program_search.h) and started by
// that path. How a child ended reads with base/signal_names.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/signal_names.h"
#include "base/unique_fd.h"

// Where one of the child's standard streams goes.
struct Redirect {
  enum class Kind {
    kNull,        // /dev/null: read from on standard input, written to otherwise
    kPipe,        // for an output stream: a pipe whose read end the caller gets (StartedProcess::pipeFd)
    kDescriptor,  // the caller's open descriptor, which stays the caller's
  };
  Kind kind = Kind::kNull;
  int fd = -1;  // for kDescriptor

  static Redirect null() { return {Kind::kNull, -1}; }
  static Redirect pipe() { return {Kind::kPipe, -1}; }
  static Redirect descriptor(int fd) { return {Kind::kDescriptor, fd}; }
};

struct ProcessRequest {
  std::string path;                       // the file executed
  std::vector<std::string> argv;          // argv[0] is the program name; never empty
  std::vector<std::string> envOverrides;  // "NAME=value", replacing inherited ones
  Redirect stdinFrom;                     // /dev/null unless set; never a pipe
  Redirect stdoutTo;
  Redirect stderrTo;
};

// A started child and our ends of the pipes on its standard streams. Dropped
// without wait(), the child is killed and reaped, so no early return leaves a
// stray process behind.
class StartedProcess {
 public:
  StartedProcess(StartedProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), pipeEnds_(std::move(other.pipeEnds_)) {}
  StartedProcess& operator=(StartedProcess&& other) noexcept;
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess();

  // The read end of the pipe on the child's stream `stream` (STDOUT_FILENO
  // or STDERR_FILENO); -1 when that stream is no pipe or the end was taken.
  int pipeFd(int stream) const;
  // Hands that end over to the caller (an empty owner when there is none).
  UniqueFd takePipe(int stream);
  // Ends the child and its process group at once with SIGKILL; wait() still
  // reaps it.
  void kill();
  // Closes our pipe ends, waits for the child's end and reaps it. Success:
  // its wait status. Failure: "waitpid: CAUSE" when the child cannot be
  // waited for (something else reaped it, as when SIGCHLD is ignored); no
  // status is made up then. Either way the child is no longer ours.
  [[nodiscard]] Result<int> wait();
  // The wait status if the child has ended (and is now reaped); nullopt while
  // it runs, and when it cannot be waited for (wait() then says why).
  std::optional<int> poll();
  // Waits for the child's end until `deadline`. Success: its wait status (it
  // is reaped then), or nullopt when it still runs at the deadline. Failure:
  // wait()'s, for a child that cannot be waited for.
  [[nodiscard]] Result<std::optional<int>> waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  friend Result<StartedProcess> startProcess(const ProcessRequest& request);
  StartedProcess(pid_t pid, std::array<UniqueFd, 3> pipeEnds) : pid_(pid), pipeEnds_(std::move(pipeEnds)) {}

  pid_t pid_;
  std::array<UniqueFd, 3> pipeEnds_;  // by stream number
};

// Starts the child, in a process group of its own, with default signal
// dispositions (SIGPIPE and whatever this process ignores included), an empty
// signal mask, the inherited environment with `envOverrides` in place, its
// standard streams as requested and no other descriptor open. Fails without
// a child when it could not be started (its descriptors, its spawn: the
// failing call named) and, once stopAllChildren has begun, with "the run
// was stopped".
[[nodiscard]] Result<StartedProcess> startProcess(const ProcessRequest& request);

// The bounds of one run: none that an honest child reaches, each there so
// that no child can hold the run for ever or fill its memory.
struct RunLimits {
  // From the start to the child's end and that of its pipes.
  std::chrono::milliseconds timeLimit{600'000};
  // Of a piped standard output, which the caller reads as an answer.
  size_t maxStdoutBytes = size_t{1} << 20;
  // Of a piped standard error, which is only shown: the rest is read and dropped.
  size_t keptStderrBytes = size_t{64} << 10;
};

struct ProcessOutcome {
  int waitStatus = 0;
  std::string stdoutText;  // what a piped standard output carried
  // What a piped standard error carried: at most its first keptStderrBytes,
  // then "[... N more bytes]" when it carried N bytes more.
  std::string stderrText;
};

// Starts the child as startProcess does, drains its piped output streams
// while it runs, and returns once it has ended and every pipe is at its end
// (a grandchild holding a pipe open is waited for), all within `limits`.
// Fails as startProcess does, when a pipe could not be read to its end, as
// wait() does, and past a bound, the child killed with its process group
// ("did not end within 600 s", "output larger than 1 MiB"). A started child
// has been reaped either way.
[[nodiscard]] Result<ProcessOutcome> runProcess(const ProcessRequest& request, const RunLimits& limits = {});

// The one verdict on a run, shared by every runner: success for a run that
// succeeded and whose child exited with status 0; otherwise the run's own
// failure or why the child did not succeed ("exit status 2", "signal: killed").
[[nodiscard]] Result<void> checkSucceeded(const Result<ProcessOutcome>& run);
