#include "driver/run_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/child_registry.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal_names.h"
#include "base/unique_fd.h"

namespace {

// Every signal whose default would end the process, but for the faults a
// thread raises on itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
// SIGABRT), which must still end it where they happen, and SIGPIPE and
// SIGXFSZ, which are ignored so that the write fails instead. The real-time
// signals follow.
constexpr std::array kStopSignals = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                                     SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR};
// How long a run stopped after it published is given to finish.
constexpr int kFinishMilliseconds = 10'000;

bool isIgnored(int signalNumber) {
  struct sigaction action;
  return ::sigaction(signalNumber, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

int fatal(const std::string& message) {
  logFailure(message);
  return 1;
}

// Waits for the run to end (nullopt) or for a stop signal (the outcome).
std::optional<SupervisedRun> watchRun(const UniqueFd& doneRead, const UniqueFd& signalFd, std::thread& worker,
                                      const std::function<AfterStop()>& onStop) {
  // Whether the run ended within the time it is given after a stop.
  const auto ended = [&] {
    pollfd done = {doneRead.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&done, 1, kFinishMilliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  };
  for (;;) {
    std::array<pollfd, 2> waits = {{{doneRead.get(), POLLIN, 0}, {signalFd.get(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // Cannot watch any more: wait for the run alone.
    }
    if (waits[0].revents != 0) return std::nullopt;
    signalfd_siginfo received;
    if (::read(signalFd.get(), &received, sizeof received) != static_cast<ssize_t>(sizeof received)) continue;
    // Held before any child is killed: a run that fails because its child
    // was killed must not report that as its own failure before the stop line.
    holdLog();
    stopAllChildren();
    const AfterStop after = onStop ? onStop() : AfterStop::endNow;
    if (after == AfterStop::finishRun) {
      resumeLog();
      // Done in all but its last steps: let it finish, unless it cannot (a
      // standard error that nobody reads); what it leaves, the next run removes.
      if (ended()) return std::nullopt;
      worker.detach();
      return SupervisedRun{0, true};
    }
    logFinalLine("Stopped by signal: " + signalDescription(static_cast<int>(received.ssi_signo)));
    // No child may start any more, so the run fails at its next step and
    // takes back what it made; one that cannot end leaves it to the next run.
    if (after == AfterStop::awaitRun && ended()) {
      worker.join();
      return SupervisedRun{1, true};
    }
    worker.detach();
    return SupervisedRun{1, true};
  }
}

}  // namespace

SupervisedRun superviseRun(const std::function<int()>& run, const std::function<AfterStop()>& onStop) {
  // A closed log reader must not end the run: its lines are dropped instead.
  // A write past the file size limit fails with EFBIG, and says which file.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  for (int signalNumber : {SIGPIPE, SIGXFSZ}) {
    if (::sigaction(signalNumber, &ignore, nullptr) != 0) {
      return {fatal("Failed to watch for signals: " + osError("sigaction", errno).message), false};
    }
  }
  // Each child is waited for to learn how it ended; SIGCHLD ignored by
  // whoever started us (kept across exec) would have the kernel reap them
  // unseen, and every run of a program would fail for want of its status.
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  if (::sigaction(SIGCHLD, &byDefault, nullptr) != 0) {
    return {fatal("Failed to watch for signals: " + osError("sigaction", errno).message), false};
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for the descriptor below instead of killing the process.
  sigset_t watched;
  sigemptyset(&watched);
  for (int signalNumber : kStopSignals) {
    if (!isIgnored(signalNumber)) sigaddset(&watched, signalNumber);
  }
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
    if (!isIgnored(signalNumber)) sigaddset(&watched, signalNumber);
  }
  if (int err = ::pthread_sigmask(SIG_BLOCK, &watched, nullptr); err != 0) {
    return {fatal("Failed to watch for signals: " + osError("pthread_sigmask", err).message), false};
  }
  UniqueFd signalFd(::signalfd(-1, &watched, SFD_CLOEXEC));
  if (!signalFd.valid()) {
    return {fatal("Failed to watch for signals: " + osError("signalfd", errno).message), false};
  }
  int doneEnds[2];
  if (::pipe2(doneEnds, O_CLOEXEC) != 0) {
    return {fatal("Failed to watch for signals: " + osError("pipe2", errno).message), false};
  }
  UniqueFd doneRead(doneEnds[0]);
  // Shared, since a stopped run's thread outlives this frame.
  struct RunState {
    int exitStatus = 1;
    UniqueFd doneWrite;
  };
  auto state = std::make_shared<RunState>();
  state->doneWrite.reset(doneEnds[1]);
  std::thread worker;
  try {
    worker = std::thread([run, state] {
      state->exitStatus = run();
      // Closing the write end is the news: main sees the end of the pipe.
      state->doneWrite.reset();
    });
  } catch (const std::system_error& error) {
    return {fatal("Failed to start the run: " + osError("pthread_create", error.code().value()).message), false};
  }

  // The main thread only waits here, so it answers a signal at once, however
  // the run is blocked: on a lock, a child, a pipe or a full standard error.
  try {
    if (auto stopped = watchRun(doneRead, signalFd, worker, onStop)) return *stopped;
  } catch (const std::bad_alloc&) {
    // No memory left to stop with: the run goes on unwatched, its lines let through.
    resumeLog();
  }
  worker.join();
  return {state->exitStatus, false};
}

int runReportingExhaustion(const std::function<int()>& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    logFailure("Failed: out of memory");
    return 1;
  }
}
