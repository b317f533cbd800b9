#include "base/log.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

TEST(FormatLogLine, LocalPrefixAndOneLineFeed) {
  testing_support::ScopedEnv zone("TZ", "Asia/Tokyo");
  tzset();
  const std::time_t when = 1734168065;  // 2024-12-14 09:21:05 UTC
  EXPECT_EQ(formatLogLine("Found 3 total .deb packages.", when),
            "2024/12/14 18:21:05 Found 3 total .deb packages.\n");
  EXPECT_EQ(formatLogLine("ends in a line feed\n", when), "2024/12/14 18:21:05 ends in a line feed\n");
  // Only the first physical line of a message carries the prefix.
  EXPECT_EQ(formatLogLine("first\nStderr: oops\n", when), "2024/12/14 18:21:05 first\nStderr: oops\n");
  EXPECT_EQ(formatLogLine("", when), "2024/12/14 18:21:05 \n");
}
