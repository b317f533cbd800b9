#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <thread>

#include "base/child_registry.h"
#include "base/file_io.h"
#include "base/text.h"

extern char** environ;

namespace {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

[[nodiscard]] Result<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(osError("pipe2", errno));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

using Clock = std::chrono::steady_clock;

// A captured stream: its read end, where its bytes go and how many are kept.
struct Capture {
  UniqueFd readEnd;
  std::string* sink;
  const char* name;
  size_t keptBytes;
  // Past keptBytes the run is over (an answer cut short would be misread);
  // otherwise the rest is read and only counted.
  bool endsRunWhenFull;
  size_t droppedBytes = 0;
};

// How long poll may wait for the deadline: in pieces, as poll takes an int.
int pollTimeout(Clock::time_point deadline) {
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(remaining.count(), 0, 60'000));
}

// Why the drain ended before every pipe was at its end.
enum class DrainStop { kNone, kDeadline, kOutputFull };

// Reads every capture to its end, side by side, so that neither pipe can
// fill up and block the child while we wait on the other, until the
// deadline or a capture that may not grow past its bound. A read failure is
// returned once every pipe is closed.
[[nodiscard]] Result<DrainStop> drainCaptures(std::vector<Capture>& captures, Clock::time_point deadline) {
  std::optional<Error> firstFailure;
  // On the heap: the run may be on a thread with a small stack.
  std::vector<char> chunk(65536);
  for (;;) {
    std::vector<pollfd> watched;
    std::vector<Capture*> owners;
    for (Capture& capture : captures) {
      if (capture.readEnd.valid()) {
        watched.push_back({capture.readEnd.get(), POLLIN, 0});
        owners.push_back(&capture);
      }
    }
    if (watched.empty()) break;
    if (Clock::now() >= deadline) return DrainStop::kDeadline;
    const int ready = ::poll(watched.data(), watched.size(), pollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!firstFailure) firstFailure = osError("poll", errno);
      for (Capture& capture : captures) capture.readEnd.reset();
      break;
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Capture& capture = *owners[i];
      ssize_t n = ::read(capture.readEnd.get(), chunk.data(), chunk.size());
      if (n > 0) {
        const size_t room = capture.keptBytes - std::min(capture.keptBytes, capture.sink->size());
        const size_t kept = std::min(room, static_cast<size_t>(n));
        capture.sink->append(chunk.data(), kept);
        if (kept < static_cast<size_t>(n)) {
          if (capture.endsRunWhenFull) return DrainStop::kOutputFull;
          capture.droppedBytes += static_cast<size_t>(n) - kept;
        }
      } else if (n == 0) {
        capture.readEnd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!firstFailure) firstFailure = osError("read", capture.name, errno);
        capture.readEnd.reset();
      }
    }
  }
  if (firstFailure) return std::unexpected(std::move(*firstFailure));
  return DrainStop::kNone;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const std::string& override : overrides) {
      size_t nameEnd = override.find('=');
      if (text.size() > nameEnd && text.substr(0, nameEnd + 1) == override.substr(0, nameEnd + 1)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

// The signals this process ignores at the time of the spawn, and SIGPIPE,
// which the tool ignores for itself: a child inherits ignored signals, so
// these are reset for it.
sigset_t ignoredSignals() {
  sigset_t ignored;
  sigemptyset(&ignored);
  sigaddset(&ignored, SIGPIPE);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) sigaddset(&ignored, signal);
  }
  return ignored;
}

// posix_spawn's two setup objects, each destroyed on every way out once it
// has been initialised.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady_) posix_spawnattr_destroy(&attributes);
  }

  [[nodiscard]] int initActions() {
    int errorNumber = posix_spawn_file_actions_init(&actions);
    actionsReady_ = errorNumber == 0;
    return errorNumber;
  }
  [[nodiscard]] int initAttributes() {
    int errorNumber = posix_spawnattr_init(&attributes);
    attributesReady_ = errorNumber == 0;
    return errorNumber;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

 private:
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

std::unexpected<Error> setupFailure(std::string_view operation, int errorNumber) {
  return std::unexpected(osError(operation, errorNumber));
}

// Every step is checked: a child started after one failed (ENOMEM) would get
// the wrong descriptors or signal dispositions. `sources` go to 0, 1 and 2.
[[nodiscard]] Result<void> prepareSpawn(SpawnSetup& setup, const std::array<int, 3>& sources) {
  int errorNumber = setup.initActions();
  if (errorNumber != 0) return setupFailure("posix_spawn_file_actions_init", errorNumber);
  for (int target = 0; target < 3; ++target) {
    errorNumber = posix_spawn_file_actions_adddup2(&setup.actions, sources[static_cast<size_t>(target)], target);
    if (errorNumber != 0) return setupFailure("posix_spawn_file_actions_adddup2", errorNumber);
  }
  // Our own descriptors are close-on-exec; this also keeps back any that the
  // tool inherited without that flag.
  errorNumber = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (errorNumber != 0) return setupFailure("posix_spawn_file_actions_addclosefrom_np", errorNumber);

  errorNumber = setup.initAttributes();
  if (errorNumber != 0) return setupFailure("posix_spawnattr_init", errorNumber);
  sigset_t signals;
  sigemptyset(&signals);
  errorNumber = posix_spawnattr_setsigmask(&setup.attributes, &signals);
  if (errorNumber != 0) return setupFailure("posix_spawnattr_setsigmask", errorNumber);
  const sigset_t ignored = ignoredSignals();
  errorNumber = posix_spawnattr_setsigdefault(&setup.attributes, &ignored);
  if (errorNumber != 0) return setupFailure("posix_spawnattr_setsigdefault", errorNumber);
  // A group of its own, so that a stop ends whatever the child starts too
  // (dpkg-deb's decompressor, for one).
  errorNumber = posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (errorNumber != 0) return setupFailure("posix_spawnattr_setpgroup", errorNumber);
  errorNumber = posix_spawnattr_setflags(&setup.attributes,
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  if (errorNumber != 0) return setupFailure("posix_spawnattr_setflags", errorNumber);
  return {};
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the child with exactly these three descriptors as 0, 1 and 2.
Result<pid_t> spawnChild(const ProcessRequest& request, std::array<int, 3> sources) {
  // Moving a source above 2 first keeps one dup2 from clobbering another's
  // source when the tool itself was started with a standard stream closed.
  std::array<UniqueFd, 3> raised;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i] <= STDERR_FILENO) {
      raised[i].reset(::fcntl(sources[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!raised[i].valid()) return std::unexpected(osError("fcntl", errno));
      sources[i] = raised[i].get();
    }
  }

  SpawnSetup setup;
  if (auto prepared = prepareSpawn(setup, sources); !prepared) return std::unexpected(prepared.error());

  std::vector<std::string> argv = request.argv;
  std::vector<char*> argvPointers = pointersTo(argv);
  std::vector<std::string> environment = childEnvironment(request.envOverrides);
  std::vector<char*> environmentPointers = pointersTo(environment);

  SpawnTicket ticket;
  if (!ticket.admitted()) return fail("the run was stopped");
  pid_t pid = -1;
  int spawnError = ::posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attributes,
                                 argvPointers.data(), environmentPointers.data());
  if (spawnError != 0) return std::unexpected(osError("fork/exec", request.path, spawnError));
  // posix_spawn returns once the child has run exec (or failed to), so the
  // whole of the child's start is inside the ticket.
  ticket.end(pid);
  return pid;
}

}  // namespace

StartedProcess::~StartedProcess() {
  if (pid_ > 0) {
    kill();
    static_cast<void>(wait());
  }
}

StartedProcess& StartedProcess::operator=(StartedProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      kill();
      static_cast<void>(wait());
    }
    pid_ = std::exchange(other.pid_, -1);
    pipeEnds_ = std::move(other.pipeEnds_);
  }
  return *this;
}

int StartedProcess::pipeFd(int stream) const {
  assert(stream >= STDIN_FILENO && stream <= STDERR_FILENO);
  return pipeEnds_[static_cast<size_t>(stream)].get();
}

UniqueFd StartedProcess::takePipe(int stream) {
  assert(stream >= STDIN_FILENO && stream <= STDERR_FILENO);
  return std::move(pipeEnds_[static_cast<size_t>(stream)]);
}

void StartedProcess::kill() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

Result<int> StartedProcess::wait() {
  // Waiting twice would wait for any child at all.
  assert(pid_ > 0);
  for (UniqueFd& end : pipeEnds_) end.reset();
  // Wait without reaping first, so the pid cannot be reused while a stop may
  // still signal its group.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  unregisterChild(pid_);
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  const int waitError = errno;
  pid_ = -1;
  // Only this owner reaps the child; a status it did not read would be a
  // made-up success.
  if (reaped < 0) return std::unexpected(osError("waitpid", waitError));
  return status;
}

std::optional<int> StartedProcess::poll() {
  assert(pid_ > 0);
  siginfo_t info = {};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (info.si_pid != pid_) return std::nullopt;
  unregisterChild(pid_);
  int status = 0;
  pid_t ended;
  while ((ended = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (ended != pid_) return std::nullopt;
  pid_ = -1;
  for (UniqueFd& end : pipeEnds_) end.reset();
  return status;
}

Result<std::optional<int>> StartedProcess::waitUntil(Clock::time_point deadline) {
  assert(pid_ > 0);
  // Most children are gone by the time their pipes end: the first look
  // comes at once, later ones further apart.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    siginfo_t info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return wait();  // which says why it cannot be waited for
    }
    if (info.si_pid == pid_) return wait();
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, remaining));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

Result<StartedProcess> startProcess(const ProcessRequest& request) {
  assert(!request.argv.empty());
  const std::array<const Redirect*, 3> redirects = {&request.stdinFrom, &request.stdoutTo, &request.stderrTo};
  std::array<int, 3> sources = {};
  // The child's ends of its pipes and its /dev/null: ours close when this
  // returns, so a pipe reaches its end once the child and whatever it left
  // running are done.
  std::array<UniqueFd, 3> childEnds;
  std::array<UniqueFd, 3> ourEnds;
  // Sets up the child's end of one stream.
  const auto prepare = [&](int stream) -> Result<void> {
    const auto index = static_cast<size_t>(stream);
    const Redirect& redirect = *redirects[index];
    switch (redirect.kind) {
      case Redirect::Kind::kDescriptor:
        assert(redirect.fd >= 0);
        sources[index] = redirect.fd;
        break;
      case Redirect::Kind::kNull: {
        auto devNull = openFile("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (!devNull) return std::unexpected(devNull.error());
        childEnds[index] = std::move(*devNull);
        sources[index] = childEnds[index].get();
        break;
      }
      case Redirect::Kind::kPipe: {
        assert(stream != STDIN_FILENO && "nothing the tool runs is fed on its standard input");
        auto pipe = makePipe();
        if (!pipe) return std::unexpected(pipe.error());
        childEnds[index] = std::move(pipe->writeEnd);
        ourEnds[index] = std::move(pipe->readEnd);
        sources[index] = childEnds[index].get();
        break;
      }
    }
    return {};
  };
  // Pipes last: running out of descriptors reads as it always did, "open
  // /dev/null: ..." for any run that has a stream on /dev/null.
  for (const bool pipes : {false, true}) {
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
      if ((redirects[static_cast<size_t>(stream)]->kind == Redirect::Kind::kPipe) != pipes) continue;
      if (auto prepared = prepare(stream); !prepared) return std::unexpected(prepared.error());
    }
  }
  auto pid = spawnChild(request, sources);
  if (!pid) return std::unexpected(pid.error());
  return StartedProcess(*pid, std::move(ourEnds));
}

Result<ProcessOutcome> runProcess(const ProcessRequest& request, const RunLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.timeLimit;
  auto started = startProcess(request);
  if (!started) return std::unexpected(started.error());
  StartedProcess& child = *started;

  ProcessOutcome outcome;
  std::vector<Capture> captures;
  if (UniqueFd readEnd = child.takePipe(STDOUT_FILENO); readEnd.valid()) {
    captures.push_back({std::move(readEnd), &outcome.stdoutText, "child standard output", limits.maxStdoutBytes, true});
  }
  if (UniqueFd readEnd = child.takePipe(STDERR_FILENO); readEnd.valid()) {
    captures.push_back(
        {std::move(readEnd), &outcome.stderrText, "child standard error", limits.keptStderrBytes, false});
  }
  auto drained = drainCaptures(captures, deadline);
  const DrainStop stop = drained ? *drained : DrainStop::kNone;
  // A child that closed its streams may still run: it is waited for only as
  // long as the bound allows.
  Result<std::optional<int>> status = std::optional<int>();
  if (stop == DrainStop::kNone) status = child.waitUntil(deadline);
  if (status && !*status) {
    child.kill();
    static_cast<void>(child.wait());
    if (!drained) return std::unexpected(drained.error());
    if (stop == DrainStop::kOutputFull) return fail("output larger than " + sizeText(limits.maxStdoutBytes));
    return fail("did not end within " + durationText(limits.timeLimit));
  }
  if (!drained) return std::unexpected(drained.error());
  if (!status) return std::unexpected(status.error());
  outcome.waitStatus = **status;
  for (const Capture& capture : captures) {
    if (capture.droppedBytes > 0) {
      capture.sink->append("[... " + std::to_string(capture.droppedBytes) + " more bytes]");
    }
  }
  return outcome;
}

Result<void> checkSucceeded(const Result<ProcessOutcome>& run) {
  if (!run) return std::unexpected(run.error());
  if (!exitedSuccessfully(run->waitStatus)) return fail(waitStatusText(run->waitStatus));
  return {};
}
