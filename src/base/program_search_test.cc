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

// Anchored, relative entries (an empty one is ".") name directories of the
// directory that was the working directory then, whatever it is now; a
// program found through one is still refused, as it was there.
TEST(LookPath, RelativeEntriesStayWithTheAnchoredDirectory) {
  TempDir dir;
  writeScript(dir / "repo/tool", "exit 0\n");
  writeScript(dir / "repo/bin/binned", "exit 0\n");
  writeScript(dir / "staging/other", "exit 0\n");
  writeScript(dir / "staging/bin/binned-there", "exit 0\n");
  const std::string relative = "cannot run executable found relative to current directory";
  const std::string missing = "executable file not found in $PATH";
  {
    testing_support::ScopedWorkingDirectory inRepository(dir / "repo");
    anchorProgramSearch();
    // However the test ends, later tests search as before.
    struct Unanchor {
      ~Unanchor() { unanchorProgramSearchForTesting(); }
    } unanchor;
    testing_support::ScopedWorkingDirectory inStaging(dir / "staging");
    struct Case {
      const char* searchPath;
      const char* name;
      std::string want;  // the failure's reason, or the path found
    } cases[] = {
        {".:/bin", "tool", relative},   {":/bin", "tool", relative},       {"/nonexistent::", "tool", relative},
        {"bin:/bin", "binned", relative}, {".", "other", missing},          {"bin", "binned-there", missing},
        {".:/bin", "sh", "/bin/sh"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.searchPath) + " " + c.name);
      ScopedEnv path("PATH", c.searchPath);
      auto found = lookPath(c.name);
      if (c.want.starts_with("/")) {
        ASSERT_OK(found);
        EXPECT_EQ(*found, c.want);
      } else {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, "exec: \"" + std::string(c.name) + "\": " + c.want);
      }
    }
    unanchorProgramSearchForTesting();
    // Not anchored, the search follows the working directory.
    ScopedEnv path("PATH", ".");
    auto found = lookPath("other");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "exec: \"other\": " + relative);
  }
}
