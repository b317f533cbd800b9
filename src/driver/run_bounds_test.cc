/*
 * Checks readRunBounds from three sides: with empty variables, with one variable at a time set to
 * good and bad values, and with a settings file under a made-up environment. The first two tests
 * go through the process environment, by way of ScopedEnv and the default lookup. The last passes
 * its own lookup and a filled RepositorySettings, so the process's variables play no part in it.
 */
#include "driver/run_bounds.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::ScopedEnv;

namespace {

constexpr const char* kVariables[] = {"MKAPTREPO_DPKG_DEB_TIMEOUT", "MKAPTREPO_BZIP2_TIMEOUT",
                                      "MKAPTREPO_GPG_TIMEOUT", "MKAPTREPO_LOCK_WAIT"};

}  // namespace

TEST(ReadRunBounds, EmptyValuesLeaveTheDefaults) {
  // The vector keeps the four settings alive past the loop, so that all of them are in place when
  // readRunBounds is called.
  std::vector<std::unique_ptr<ScopedEnv>> emptied;
  for (const char* name : kVariables) emptied.push_back(std::make_unique<ScopedEnv>(name, ""));
  auto bounds = readRunBounds();
  ASSERT_OK(bounds);
  EXPECT_EQ(bounds->dpkgDebTimeout, std::chrono::seconds(120));
  EXPECT_EQ(bounds->bzip2Timeout, std::chrono::seconds(600));
  EXPECT_EQ(bounds->gpgTimeout, std::chrono::seconds(300));
  EXPECT_EQ(bounds->lockWait, std::chrono::seconds(3600));
}

// Each variable reaches its own bound, and only whole seconds in plain
// digits are taken; 0 only where it means "no wait".
TEST(ReadRunBounds, EachVariableTakesWholeSecondsOnly) {
  // Two expectations a row, since "0" is the one value here on which the variables differ: it is
  // refused for the three timeouts and gives 0 s for MKAPTREPO_LOCK_WAIT.
  struct Case {
    std::string value;
    std::optional<int64_t> want;  // none: refused
    std::optional<int64_t> wantLockWait;
  } cases[] = {
      {"1", 1, 1},
      {"007", 7, 7},
      {"1000000000", 1000000000, 1000000000},
      {"0", std::nullopt, 0},
      {"-0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5s", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1000000001", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"5\n", std::nullopt, std::nullopt},
  };
  const RunBounds defaults;
  for (const char* name : kVariables) {
    const bool isLockWait = std::string(name) == "MKAPTREPO_LOCK_WAIT";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + "=" + c.value);
      ScopedEnv setting(name, c.value);
      // Only one variable is set here; the others must be unset or empty in the process
      // environment, or the comparison with the defaults below fails.
      auto bounds = readRunBounds();
      const std::optional<int64_t> want = isLockWait ? c.wantLockWait : c.want;
      if (!want) {
        ASSERT_FALSE(bounds);
        // The message quotes the value with its line break escaped, as a backslash and an n.
        const std::string value = c.value == "5\n" ? "5\\n" : c.value;
        EXPECT_EQ(bounds.error().message, std::string(name) + " is not a whole number of seconds from " +
                                              (isLockWait ? "0" : "1") + " to 1000000000: " + value);
        continue;
      }
      ASSERT_OK(bounds);
      // The whole struct is compared, so a value that also reached a second bound would fail: with
      // MKAPTREPO_GPG_TIMEOUT=007 only gpgTimeout may move, from 300 to 7.
      RunBounds expected = defaults;
      const std::string variable = name;
      std::chrono::seconds& bound = variable == "MKAPTREPO_DPKG_DEB_TIMEOUT" ? expected.dpkgDebTimeout
                                    : variable == "MKAPTREPO_BZIP2_TIMEOUT" ? expected.bzip2Timeout
                                    : variable == "MKAPTREPO_GPG_TIMEOUT"   ? expected.gpgTimeout
                                                                            : expected.lockWait;
      bound = std::chrono::seconds(*want);
      EXPECT_EQ(*bounds, expected);
    }
  }
}

// The settings file gives the bounds; a variable set over it wins, one
// unset or empty leaves the file's value.
TEST(ReadRunBounds, TheFileGivesTheBoundsAndAVariableWins) {
  RepositorySettings file;
  file.DpkgDebTimeout = std::chrono::seconds(7);
  file.Bzip2Timeout = std::chrono::seconds(8);
  file.GpgTimeout = std::chrono::seconds(9);
  file.LockWait = std::chrono::seconds(0);
  // Gives the three answers a lookup can: a value, an empty string, and null for unset. The
  // literals outlive the call, so the returned pointers stay valid.
  const auto environment = [](const char* name) -> const char* {
    const std::string variable = name;
    if (variable == "MKAPTREPO_GPG_TIMEOUT") return "30";
    if (variable == "MKAPTREPO_BZIP2_TIMEOUT") return "";
    return nullptr;
  };
  auto bounds = readRunBounds(file, environment);
  ASSERT_OK(bounds);
  EXPECT_EQ(bounds->dpkgDebTimeout, std::chrono::seconds(7));
  EXPECT_EQ(bounds->bzip2Timeout, std::chrono::seconds(8));
  EXPECT_EQ(bounds->gpgTimeout, std::chrono::seconds(30));
  EXPECT_EQ(bounds->lockWait, std::chrono::seconds(0));
}
