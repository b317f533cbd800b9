/*
 * Runs checkRepositoryTop in a fresh directory for each case, with the pool entry a directory, a
 * file, a link or missing. Expected messages carry the placeholder TOP, replaced by the real path
 * once the directory exists.
 */
#include "driver/repository_top.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/test_support.h"

using namespace testing_support;

TEST(CheckRepositoryTop, PoolMustBeADirectoryOrALinkToOne) {
  const std::string advice = ": run mkaptrepo at the top of the repository, or name it with -C DIR";
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    std::string wantAfterTop;  // empty: taken
  } cases[] = {
      {"a directory", [](const TempDir& dir) { ASSERT_EQ(::mkdir((dir / "pool").c_str(), 0755), 0); }, ""},
      {"a link to a directory",
       [](const TempDir& dir) {
         ASSERT_EQ(::mkdir((dir / "store").c_str(), 0755), 0);
         // The target is relative, so it resolves from the directory that holds the link.
         makeSymlink("store", dir / "pool");
       },
       ""},
      {"missing", [](const TempDir&) {}, "No pool/ directory in TOP" + advice},
      {"a link that leads nowhere", [](const TempDir& dir) { makeSymlink("nowhere", dir / "pool"); },
       "No pool/ directory in TOP" + advice},
      {"a file", [](const TempDir& dir) { writeFile(dir / "pool", "not a directory"); },
       "TOP/pool is not a directory" + advice},
      {"a link to a file",
       [](const TempDir& dir) {
         writeFile(dir / "file", "not a directory");
         makeSymlink("file", dir / "pool");
       },
       "TOP/pool is not a directory" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.arrange(dir);
    // The directory is named as the kernel resolves it.
    std::string top = shellOutput("cd " + shellQuote(dir.path()) + " && pwd -P");
    // Drops the newline that pwd prints.
    top.pop_back();
    // Declared after dir and so destroyed before it.
    ScopedWorkingDirectory inside(dir.path());
    auto checked = checkRepositoryTop("pool");
    if (c.wantAfterTop.empty()) {
      EXPECT_OK(checked);
    } else {
      ASSERT_FALSE(checked.has_value());
      std::string want = c.wantAfterTop;
      // Needs TOP in each non-empty expectation, as replace throws when find gives npos. With top
      // /tmp/x, "TOP/pool is not a directory" becomes "/tmp/x/pool is not a directory".
      want.replace(want.find("TOP"), 3, top);
      EXPECT_EQ(checked.error().message, want);
    }
  }
}
