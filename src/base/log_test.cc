/*
 * Checks the text of a line for one fixed moment, and the level threshold by what really arrives
 * on standard error. The second test swaps descriptor 2 for a file, logs around two changes of the
 * threshold, puts the descriptor back and then reads the file.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

TEST(FormatLogLine, LocalPrefixAndOneLineFeed) {
  testing_support::ScopedEnv zone("TZ", "Asia/Tokyo");
  // localtime_r need not look at TZ again by itself; tzset makes the new zone count.
  tzset();
  const std::time_t when = 1734168065;  // 2024-12-14 09:21:05 UTC
  EXPECT_EQ(formatLogLine("Found 3 total .deb packages.", when),
            "2024/12/14 18:21:05 Found 3 total .deb packages.\n");
  EXPECT_EQ(formatLogLine("ends in a line feed\n", when), "2024/12/14 18:21:05 ends in a line feed\n");
  // Only the first physical line of a message carries the prefix.
  EXPECT_EQ(formatLogLine("first\nStderr: oops\n", when), "2024/12/14 18:21:05 first\nStderr: oops\n");
  // The prefix ends in a space, so even an empty message leaves a line without a line feed, and
  // one is added.
  EXPECT_EQ(formatLogLine("", when), "2024/12/14 18:21:05 \n");
}

TEST(LogLevel, QuietKeepsOnlyWarningsAndFailures) {
  // Standard error is a file for the test's length.
  testing_support::TempDir dir;
  const std::string capturePath = dir / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int capture = ::open(capturePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(capture, 0);
  ASSERT_EQ(::dup2(capture, STDERR_FILENO), STDERR_FILENO);
  ::close(capture);
  logLine("info before");
  setLowestLogLevel(LogLevel::warning);
  logLine("info after");
  logWarning("a warning");
  logFailure("a failure");
  // The threshold belongs to the whole process, so it is put back for whatever logs later.
  setLowestLogLevel(LogLevel::info);
  logLine("info again");
  ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);
  ::close(saved);
  const testing_support::ToolRun logged{0, "", testing_support::readFile(capturePath)};
  EXPECT_EQ(logged.messages(), (std::vector<std::string>{"info before", "a warning", "a failure", "info again"}));
}
