#include "base/program_search.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::writeScript;

TEST(LookPath, SearchRules) {
  TempDir dir;
  writeScript(dir / "bin/tool", "exit 0\n");
  writeFile(dir / "plain/tool", "not executable", 0644);
  writeScript(dir / "later/tool", "exit 0\n");
  ::mkdir((dir / "isdir").c_str(), 0755);
  ::mkdir((dir / "isdir/tool").c_str(), 0755);

  {
    // Directories and files without an execute bit do not qualify; the
    // candidate is cleaned lexically.
    ScopedEnv path("PATH", dir / "isdir:" + dir.path() + "/plain/:" + dir.path() + "//bin/../later");
    auto found = lookPath("tool");
    ASSERT_OK(found);
    EXPECT_EQ(*found, dir / "later/tool");
  }
  {
    ScopedEnv path("PATH", "/nonexistent");
    auto missing = lookPath("tool");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "exec: \"tool\": executable file not found in $PATH");
  }
  for (const char* empty : {"", ":"}) {
    // An empty PATH finds nothing; an empty entry means the current directory.
    ScopedEnv path("PATH", empty);
    auto lookup = lookPath("sh");
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().message, "exec: \"sh\": executable file not found in $PATH");
  }
  {
    testing_support::ScopedWorkingDirectory inside(dir.path());
    ScopedEnv path("PATH", "bin:/bin");
    auto relative = lookPath("tool");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message,
              "exec: \"tool\": cannot run executable found relative to current directory");
  }
  auto withSlash = lookPath("./does/not/exist");
  ASSERT_OK(withSlash);
  EXPECT_EQ(*withSlash, "./does/not/exist");
}
