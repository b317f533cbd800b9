/*
 * Runs walkTree over real trees built in temporary directories and checks the visiting order, the
 * treatment of the root, how a failure ends the walk, and trees too deep for a descriptor or a
 * stack frame per level. walkLog flattens a walk into strings, so that a case can compare whole
 * vectors. Two cases use the skip hook to alter the tree in mid-walk rather than to leave anything
 * out, which makes a race repeatable without a second process.
 */
#include "base/tree_walk.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Records every visit as "path" or "path !failure".
std::vector<std::string> walkLog(const std::string& root, Result<void>* outcome = nullptr,
                                 const std::string& stopAt = "", const SkipFn& skip = nullptr) {
  std::vector<std::string> visits;
  auto result = walkTree(root, [&](const std::string& path, const EntryInfo* info,
                                   const Error* incoming) -> Result<void> {
    // This branch must come first: info may be null whenever a failure comes in, and it is
    // dereferenced below. Returning the same error ends the walk, so an entry that failed is the
    // last one logged.
    if (incoming != nullptr) {
      visits.push_back(path + " !" + incoming->message);
      return std::unexpected(*incoming);
    }
    visits.push_back(path + (info->isDirectory() ? "/" : ""));
    // Compared after the push, so the entry that stops the walk is itself in the log.
    if (path == stopAt) return fail("stop");
    return {};
  }, skip);
  if (outcome != nullptr) *outcome = result;
  return visits;
}

}  // namespace

TEST(WalkTree, ByteWiseDepthFirstOrder) {
  TempDir dir;
  const std::string root = dir / "pool";
  // The names on b tell a sort within each directory from a sort of whole paths: "b" precedes "b-"
  // and "b.deb" as their prefix, while whole paths would put "b-/x" (0x2D) and "b.deb" (0x2E)
  // before "b/c.deb" (0x2F). The last name starts with 0xC3 and comes last only if bytes compare
  // as unsigned.
  for (const char* name : {"a.deb", "b.deb", "b/c.deb", "Z.deb", ".hidden", "b-/x", "\xC3\xA9.deb"}) {
    writeFile(root + "/" + name, "x");
  }
  // Leads to a directory, yet is expected without a trailing slash and with nothing below it.
  testing_support::makeSymlink("b", (root + "/link").c_str());
  EXPECT_EQ(walkLog(root),
            (std::vector<std::string>{root + "/", root + "/.hidden", root + "/Z.deb", root + "/a.deb",
                                      root + "/b/", root + "/b/c.deb", root + "/b-/", root + "/b-/x",
                                      root + "/b.deb", root + "/link", root + "/\xC3\xA9.deb"}));
}

TEST(WalkTree, RootShapes) {
  TempDir dir;
  Result<void> outcome;
  EXPECT_EQ(walkLog(dir / "missing", &outcome),
            std::vector<std::string>{dir / "missing !lstat " + dir / "missing: no such file or directory"});
  EXPECT_FALSE(outcome);

  writeFile(dir / "file", "x");
  EXPECT_EQ(walkLog(dir / "file"), std::vector<std::string>{dir / "file"});

  // A root that is a link to a directory is entered and keeps its own name in
  // the paths; links below it are still not entered.
  writeFile(dir / "real/inner/a.deb", "x");
  testing_support::makeSymlink("inner", (dir / "real/back").c_str());
  testing_support::makeSymlink("real", (dir / "dirlink").c_str());
  EXPECT_EQ(walkLog(dir / "dirlink"),
            (std::vector<std::string>{dir / "dirlink/", dir / "dirlink/back", dir / "dirlink/inner/",
                                      dir / "dirlink/inner/a.deb"}));
  testing_support::makeSymlink("file", (dir / "filelink").c_str());
  EXPECT_EQ(walkLog(dir / "filelink"), std::vector<std::string>{dir / "filelink"});
  testing_support::makeSymlink("nowhere", (dir / "dangling").c_str());
  // The link itself exists, so lstat succeeds on it; the failure comes from following it, hence
  // "stat" here and "lstat" for the missing root above.
  EXPECT_EQ(walkLog(dir / "dangling", &outcome),
            std::vector<std::string>{dir / "dangling !stat " + dir / "dangling: no such file or directory"});
  EXPECT_FALSE(outcome);
}

TEST(WalkTree, FirstFailureEndsTheWalk) {
  TempDir dir;
  // b/d and e follow the stopping entry b/c in walk order. Their absence shows that a failure
  // inside a subdirectory ends the whole walk, not just that directory.
  for (const char* name : {"a", "b/c", "b/d", "e"}) writeFile(dir / name, "x");
  Result<void> outcome;
  EXPECT_EQ(walkLog(dir.path(), &outcome, dir / "b/c"),
            (std::vector<std::string>{dir.path() + "/", dir / "a", dir / "b/", dir / "b/c"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "stop");
}

TEST(WalkTree, DirectoryTurnedIntoALinkIsNotEntered) {
  TempDir dir;
  writeFile(dir / "pool/sub/a.deb", "x");
  writeFile(dir / "elsewhere/secret.deb", "x");
  // Swapped after the walk examined it and before it opens it: the skip
  // hook runs in between.
  const SkipFn swap = [&](const EntryInfo& info) {
    if (info.name == "sub") {
      EXPECT_EQ(::rename((dir / "pool/sub").c_str(), (dir / "sub-moved").c_str()), 0);
      testing_support::makeSymlink("../elsewhere", dir / "pool/sub");
    }
    // Nothing is skipped, so the walk goes on to open the name that was just swapped.
    return false;
  };
  Result<void> outcome;
  // The link leads to a real directory, so an open that followed it would succeed and log
  // secret.deb.
  EXPECT_EQ(walkLog(dir / "pool", &outcome, "", swap),
            (std::vector<std::string>{dir / "pool/",
                                      dir / "pool/sub !open " + dir / "pool/sub: not a directory"}));
  EXPECT_FALSE(outcome);
}

TEST(WalkTree, DepthNeedsNoDescriptorPerLevel) {
  TempDir dir;
  std::string deep = dir / "pool";
  for (int level = 0; level < 200; ++level) deep += "/d";
  writeFile(deep + "/a.deb", "x");
  writeFile(dir / "pool/z.deb", "x");
  // Room for a few descriptors above those open now, far fewer than levels.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, which shows where the limit has to start counting.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit narrow = saved;
  // The limit is one above the highest number allowed: a probe of 3 gives 19, leaving 3 to 18 for
  // a walk through 201 directories.
  narrow.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
  Result<void> outcome;
  const auto visits = walkLog(dir / "pool", &outcome);
  // Restored before the results are checked, so that a failed check cannot leave later tests short
  // of descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(outcome) << outcome.error().message;
  // pool, 200 levels of d, a.deb and z.deb. z.deb comes last and shows that the walk finds its way
  // back to the top from the deepest level.
  ASSERT_EQ(visits.size(), 203u);
  EXPECT_EQ(visits[201], deep + "/a.deb");
  EXPECT_EQ(visits[202], dir / "pool/z.deb");
}

// The walk runs on a worker's stack, as the scan runs it; a walk that took
// a frame per level would overflow it long before the end of this chain.
TEST(WalkTree, DepthFitsASmallStack) {
  TempDir dir;
  std::string deep = dir / "pool";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  int level = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each level is made relative to the one above, which is closed once the next is open, so the
  // chain holds two descriptors at most. A failure leaves level at -1, which ends the loop and
  // trips the assertion after it. The 1900 levels add 3800 bytes to the path, not far below
  // Linux's PATH_MAX of 4096.
  for (int depth = 0; depth < 1900 && level >= 0; ++depth) {
    deep += "/d";
    const int below = ::mkdirat(level, "d", 0755) == 0 ? ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(level);
    level = below;
  }
  ASSERT_GE(level, 0);
  const int package = ::openat(level, "a.deb", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(level);
  ASSERT_GE(package, 0);
  ::close(package);
  // Carries the root in and the results out through the one pointer a thread takes. It lives on
  // this stack, so it must outlast the thread, and its results are read only after the join.
  struct Walk {
    std::string root;
    Result<void> outcome;
    std::vector<std::string> visits;
  } walk{dir / "pool", {}, {}};
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  // 131072 bytes over 1901 directories is less than 70 bytes for each, too little for a call frame
  // per level.
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, size_t{128} * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* w = static_cast<Walk*>(argument);
                  w->visits = walkLog(w->root, &w->outcome);
                  return nullptr;
                },
                &walk),
            0);
  ::pthread_attr_destroy(&attributes);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  EXPECT_TRUE(walk.outcome) << walk.outcome.error().message;
  ASSERT_EQ(walk.visits.size(), 1902u);
  EXPECT_EQ(walk.visits.back(), deep + "/a.deb");
}

TEST(WalkTree, DirectoryReplacedWhileItsSubdirectoryIsWalkedEndsTheWalk) {
  TempDir dir;
  writeFile(dir / "pool/main/sub/a.deb", "x");
  writeFile(dir / "pool/main/z.deb", "x");
  writeFile(dir / "elsewhere/z.deb", "x");
  // Between the walk of pool/main/sub and the next name of pool/main, the
  // name pool/main comes to lead to another directory.
  const SkipFn swap = [&](const EntryInfo& info) {
    // a.deb lies in pool/main/sub, so the swap happens while the walk is below pool/main and still
    // has z.deb to visit there.
    if (info.name == "a.deb") {
      EXPECT_EQ(::rename((dir / "pool/main").c_str(), (dir / "main-moved").c_str()), 0);
      // The replacement is a real directory with a z.deb of its own. Refusing links would not
      // notice it, and a walk that went by name alone would log the wrong z.deb without an error.
      EXPECT_EQ(::rename((dir / "elsewhere").c_str(), (dir / "pool/main").c_str()), 0);
    }
    return false;
  };
  Result<void> outcome;
  walkLog(dir / "pool", &outcome, "", swap);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, dir / "pool/main" + " was replaced during the walk");
}

TEST(WalkTree, UnlistableDirectoryIsVisitedWithItsFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  TempDir dir;
  writeFile(dir / "locked/x", "x");
  ::chmod((dir / "locked").c_str(), 0);
  Result<void> outcome;
  auto visits = walkLog(dir.path(), &outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "open " + dir / "locked" + ": permission denied");
  // The directory gets a single visit, which carries the failure; x inside it is never reached.
  EXPECT_EQ(visits.back(), dir / "locked !open " + dir / "locked" + ": permission denied");
}
