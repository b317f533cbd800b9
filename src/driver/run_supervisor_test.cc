#include "driver/run_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process.h"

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
              // Its lines are let through again: it does not wait on the log.
              logLine("finishing");
              return 7;
            },
            [&] {
              asked = true;
              return AfterStop::finishRun;
            });
        std::_Exit(outcome.stopped ? 100 : outcome.exitStatus);
      },
      ::testing::ExitedWithCode(7), ::testing::MatchesRegex("[0-9/: ]+finishing\n"));
}

// A run whose child the stop kills sees that child fail; what it would log
// about that comes after the stop began and is not the run's own failure:
// the stop line must be the only line.
TEST(SuperviseRun, StopLineIsTheOnlyLineOfAStoppedRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> blamed = false;
        const SupervisedRun outcome = superviseRun(
            [&] {
              ProcessRequest sleeper;
              sleeper.path = "/bin/sleep";
              sleeper.argv = {"sleep", "600"};
              auto child = startProcess(sleeper);
              if (!child) return 3;
              ::kill(::getpid(), SIGTERM);
              auto status = child->wait();
              logLine("Failed to run sleep: " + (status ? waitStatusText(*status) : status.error().message));
              blamed = true;
              return 1;
            },
            [&] {
              // Time for a line that is let through to be written first.
              for (int tries = 0; tries < 100 && !blamed; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              return AfterStop::endNow;
            });
        std::_Exit(outcome.stopped ? outcome.exitStatus : 100);
      },
      // The date and time, then the stop line, and nothing else.
      ::testing::ExitedWithCode(1), ::testing::MatchesRegex("[0-9/: ]+Stopped by signal: terminated\n"));
}

// A run stopped while it has something to take back is waited for: its
// child is ended, its failure line dropped without holding it up, and what
// it does after that line (removing its tree) is done before the stop ends.
TEST(SuperviseRun, AnAwaitedRunEndsBeforeTheStopWithoutALine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> tookBack = false;
        const SupervisedRun outcome = superviseRun(
            [&] {
              ProcessRequest sleeper;
              sleeper.path = "/bin/sleep";
              sleeper.argv = {"sleep", "600"};
              auto child = startProcess(sleeper);
              if (!child) return 3;
              ::kill(::getpid(), SIGTERM);
              auto status = child->wait();
              logFailure("Failed to run sleep: " + (status ? waitStatusText(*status) : status.error().message));
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              tookBack = true;
              return 1;
            },
            [] { return AfterStop::awaitRun; });
        std::_Exit(outcome.stopped && tookBack ? outcome.exitStatus : 100);
      },
      ::testing::ExitedWithCode(1), ::testing::MatchesRegex("[0-9/: ]+Stopped by signal: terminated\n"));
}

// An allocation that fails on the run's thread ends the run with one line
// and status 1, as main runs it. AddressSanitizer ends the process itself on
// a failed allocation, so there the run throws what the allocator would.
TEST(RunReportingExhaustion, FailedAllocationEndsTheRunWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const SupervisedRun outcome = superviseRun([] {
          return runReportingExhaustion([]() -> int {
#if defined(__SANITIZE_ADDRESS__)
            throw std::bad_alloc();
#else
            // A petabyte: more than any machine maps, so the allocator fails.
            volatile size_t bytes = size_t{1} << 50;
            std::vector<char> unattainable(bytes);
            return static_cast<int>(unattainable.size());
#endif
          });
        });
        std::_Exit(outcome.stopped ? 100 : outcome.exitStatus);
      },
      ::testing::ExitedWithCode(1), ::testing::MatchesRegex("[0-9/: ]+Failed: out of memory\n"));
  // A run that ends as usual keeps its status, without a line.
  EXPECT_EXIT(std::_Exit(runReportingExhaustion([] { return 7; })), ::testing::ExitedWithCode(7),
              ::testing::MatchesRegex(""));
}
