#include "driver/repository_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "support/test_support.h"

using testing_support::TempDir;

namespace {

// Longer than any test waits: a wait that ends is one the lock let go.
constexpr std::chrono::seconds kLongWait{600};

mode_t permissionsOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A run in another process holding the lock until release() (or the end of
// the test); the test process has no other thread when it forks.
class HolderProcess {
 public:
  explicit HolderProcess(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto held = lockRepository(path, std::chrono::seconds(0), [](const std::string&) {});
      if (!held || ::write(ready[1], "L", 1) != 1) ::_exit(1);
      char ignored;
      while (::read(release[0], &ignored, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    char got = 0;
    locked_ = pid_ > 0 && ::read(ready[0], &got, 1) == 1 && got == 'L';
    ::close(ready[0]);
  }
  ~HolderProcess() { release(); }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }
  void release() {
    if (releaseFd_ >= 0) ::close(std::exchange(releaseFd_, -1));
    if (pid_ > 0) static_cast<void>(::waitpid(std::exchange(pid_, -1), nullptr, 0));
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool locked_ = false;
};

}  // namespace

// A run that finds the lock taken says by whom, and waits no longer than it
// is told: not at all, a second, or until the holder lets go.
TEST(LockRepository, WaitIsBoundedAndNamesTheHolder) {
  TempDir dir;
  const std::string lockPath = dir / std::string(kLockFileName);
  HolderProcess holder(dir.path());
  ASSERT_TRUE(holder.locked());
  const std::string named = "process " + std::to_string(holder.pid());

  std::vector<std::string> waits;
  const auto noteWait = [&](const std::string& held) { waits.push_back(held); };
  auto refused = lockRepository(dir.path(), std::chrono::seconds(0), noteWait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, lockPath + " is held by " + named);
  EXPECT_TRUE(waits.empty());

  auto waited = lockRepository(dir.path(), std::chrono::seconds(1), noteWait);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, lockPath + " is still held by " + named + " after 1 s");
  EXPECT_EQ(waits, std::vector<std::string>{named});

  std::atomic<bool> waiting = false;
  std::optional<Result<UniqueFd>> taken;
  std::thread later([&] {
    taken = lockRepository(dir.path(), kLongWait, [&](const std::string&) { waiting = true; });
  });
  ASSERT_TRUE(testing_support::eventually([&] { return waiting.load(); }));
  holder.release();
  later.join();
  ASSERT_TRUE(taken);
  EXPECT_OK(*taken);
}

// An older run locks the whole file and names nobody; either kind keeps the
// other out.
TEST(LockRepository, ExcludesTheLockOfAnOlderRunBothWays) {
  TempDir dir;
  const std::string lockPath = dir / std::string(kLockFileName);
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  {
    UniqueFd older(::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(older.valid());
    ASSERT_EQ(::fcntl(older.get(), F_OFD_SETLK, &whole), 0);
    auto refused = lockRepository(dir.path(), std::chrono::seconds(0), [](const std::string&) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, lockPath + " is held by another process");
  }
  auto held = lockRepository(dir.path(), std::chrono::seconds(0), [](const std::string&) {});
  ASSERT_OK(held);
  UniqueFd older(::open(lockPath.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(older.valid());
  EXPECT_NE(::fcntl(older.get(), F_OFD_SETLK, &whole), 0);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(LockRepository, SecondHolderWaitsForTheFirst) {
  TempDir dir;
  const std::string lockPath = dir / std::string(kLockFileName);
  const mode_t previousMask = ::umask(002);
  bool firstWaited = false;
  auto first = lockRepository(dir.path(), kLongWait, [&](const std::string&) { firstWaited = true; });
  ::umask(previousMask);
  ASSERT_OK(first);
  EXPECT_FALSE(firstWaited);
  // Its writers may lock it; nobody but its owner may read it.
  EXPECT_EQ(permissionsOf(lockPath), 0620u);

  // Each run opens the file anew: a lock of its own, even in one process.
  std::atomic<bool> secondWaits = false;
  std::atomic<bool> secondHolds = false;
  std::thread second([&] {
    auto held = lockRepository(dir.path(), kLongWait, [&](const std::string&) { secondWaits = true; });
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
  ASSERT_OK(lockRepository(dir.path(), kLongWait, [](const std::string&) {}));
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
    auto locked = lockRepository(dir.path(), kLongWait, [](const std::string&) {});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "open " + lockPath + ": " + c.wantCause);
  }
}
