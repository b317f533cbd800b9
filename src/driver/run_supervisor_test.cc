#include "driver/run_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

// In a process of its own: a stop blocks the stop signals and ends every
// child started afterwards, which would reach the tests that follow.
TEST(SuperviseRun, StopAfterThePointOfNoReturnLetsTheRunFinish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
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
        std::_Exit(outcome.stopped ? 100 : outcome.exitStatus);
      },
      ::testing::ExitedWithCode(7), "");
}
