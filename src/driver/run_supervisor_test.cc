#include "driver/run_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The supervisor leaves the stop signals blocked and SIGPIPE ignored; other
// tests in the same process get them back as they were.
class SignalState {
 public:
  SignalState() {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    ::sigaction(SIGPIPE, nullptr, &pipe_);
  }
  ~SignalState() {
    sigset_t pending;
    sigemptyset(&pending);
    // A stop signal still pending would end the process once unblocked.
    for (sigpending(&pending); sigismember(&pending, SIGTERM); sigpending(&pending)) {
      int taken;
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, SIGTERM);
      sigwait(&only, &taken);
    }
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGPIPE, &pipe_, nullptr);
  }
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

 private:
  sigset_t mask_;
  struct sigaction pipe_;
};

}  // namespace

TEST(SuperviseRun, StopAfterThePointOfNoReturnLetsTheRunFinish) {
  SignalState restore;
  std::atomic<bool> asked = false;
  const SupervisedRun outcome = superviseRun(
      [&] {
        ::kill(::getpid(), SIGTERM);
        // Still at work when the stop comes: the status is the run's own.
        while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 7;
      },
      [&] {
        asked = true;
        return true;
      });
  EXPECT_EQ(outcome.exitStatus, 7);
  EXPECT_FALSE(outcome.stopped);
}
