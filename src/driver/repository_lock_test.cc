#include "driver/repository_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

using testing_support::TempDir;

namespace {

mode_t permissionsOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

}  // namespace

TEST(LockRepository, SecondHolderWaitsForTheFirst) {
  TempDir dir;
  const std::string lockPath = dir / std::string(kLockFileName);
  const mode_t previousMask = ::umask(002);
  bool firstWaited = false;
  auto first = lockRepository(dir.path(), [&] { firstWaited = true; });
  ::umask(previousMask);
  ASSERT_OK(first);
  EXPECT_FALSE(firstWaited);
  // Its writers may lock it; nobody but its owner may read it.
  EXPECT_EQ(permissionsOf(lockPath), 0620u);

  // Each run opens the file anew: a lock of its own, even in one process.
  std::atomic<bool> secondWaits = false;
  std::atomic<bool> secondHolds = false;
  std::thread second([&] {
    auto held = lockRepository(dir.path(), [&] { secondWaits = true; });
    EXPECT_OK(held);
    secondHolds = true;
  });
  ASSERT_TRUE(testing_support::eventually([&] { return secondWaits.load(); }));
  EXPECT_FALSE(secondHolds);
  first->reset();
  second.join();
  EXPECT_TRUE(secondHolds);
}

TEST(LockRepository, ReadableLockFileOfOursIsClosedAgain) {
  TempDir dir;
  const std::string lockPath = dir / std::string(kLockFileName);
  testing_support::writeFile(lockPath, "", 0644);
  ASSERT_OK(lockRepository(dir.path(), [] {}));
  EXPECT_EQ(permissionsOf(lockPath), 0600u);
}

TEST(LockRepository, RefusesWhatIsNoPlainFileAtTheName) {
  TempDir dir;
  const std::string lockPath = dir / std::string(kLockFileName);
  struct Case {
    const char* name;
    void (*plant)(const std::string& lockPath, const std::string& elsewhere);
    std::string wantCause;
  } cases[] = {
      {"directory", [](const std::string& at, const std::string&) { ::mkdir(at.c_str(), 0755); }, "is a directory"},
      // Not even to a file the run could lock.
      {"link", [](const std::string& at, const std::string& elsewhere) {
         testing_support::writeFile(elsewhere, "");
         testing_support::makeSymlink(elsewhere, at);
       },
       "too many levels of symbolic links"},
      {"FIFO", [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0600); },
       "no such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::shell("rm -rf " + testing_support::shellQuote(lockPath));
    c.plant(lockPath, dir / "elsewhere");
    auto locked = lockRepository(dir.path(), [] {});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "open " + lockPath + ": " + c.wantCause);
  }
}
