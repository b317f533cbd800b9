#include "driver/repository_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "base/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nobody but the owner may read the file: a descriptor open for reading can
// hold a read lock, and a read lock keeps ours waiting. A write lock needs a
// descriptor open for writing, and so write permission on the file.
constexpr mode_t kOthersRead = S_IRGRP | S_IROTH;

// The lock itself, and the byte whose process lock names its holder.
constexpr off_t kLockByte = 0;
constexpr off_t kHolderByte = 1;

struct flock writeLockOn(off_t byte) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

// Takes the lock if it is free: nullopt then. Otherwise, who holds it. A
// holder seen between its two locks (or just letting go) names nobody yet;
// it is looked at again for a few milliseconds before it counts as unnamed.
Result<std::optional<std::string>> tryLock(int lockFd, const std::string& lockPath) {
  constexpr int kLooks = 20;
  for (int look = 1;; ++look) {
    struct flock lock = writeLockOn(kLockByte);
    if (::fcntl(lockFd, F_OFD_SETLK, &lock) == 0) {
      // Only a name for those who wait: the lock holds without it, and only
      // someone who can write the file could hold this byte instead.
      struct flock holder = writeLockOn(kHolderByte);
      static_cast<void>(::fcntl(lockFd, F_SETLK, &holder));
      return std::nullopt;
    }
    if (errno != EAGAIN && errno != EACCES) return std::unexpected(osError("fcntl", lockPath, errno));
    struct flock holder = writeLockOn(kHolderByte);
    if (::fcntl(lockFd, F_GETLK, &holder) != 0) return std::unexpected(osError("fcntl", lockPath, errno));
    if (holder.l_type != F_UNLCK) {
      // An older run's lock on the whole file covers this byte too, naming no process (-1).
      return holder.l_pid > 0 ? "process " + std::to_string(holder.l_pid) : std::string("another process");
    }
    if (look == kLooks) return std::string("another process");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Result<UniqueFd> lockRepository(const std::string& path, std::chrono::seconds longestWait,
                                const std::function<void(const std::string& holder)>& onWait) {
  const std::string lockPath = joinPath(path, kLockFileName);
  // O_NONBLOCK: a FIFO planted at the name must not hold the open for ever.
  auto lockFile = openFile(lockPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0622);
  if (!lockFile) return std::unexpected(lockFile.error());
  struct stat status;
  if (::fstat(lockFile->get(), &status) != 0) return std::unexpected(osError("fstat", lockPath, errno));
  if (!S_ISREG(status.st_mode)) return fail(lockPath + " is not a regular file");
  // A lock file of ours made readable since is closed again; anyone else's
  // was put there by someone who can write the repository.
  if ((status.st_mode & kOthersRead) != 0 && status.st_uid == ::geteuid() &&
      ::fchmod(lockFile->get(), status.st_mode & 07777 & ~kOthersRead) != 0) {
    return std::unexpected(osError("fchmod", lockPath, errno));
  }

  auto holder = tryLock(lockFile->get(), lockPath);
  if (!holder) return std::unexpected(holder.error());
  if (!*holder) return std::move(*lockFile);
  if (longestWait.count() <= 0) return fail(lockPath + " is held by " + **holder);
  onWait(**holder);
  // Polled: no lock call waits for a bounded time. A tenth of a second at
  // most between looks is nothing beside a run.
  const Clock::time_point deadline = Clock::now() + longestWait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    const auto remaining = deadline - Clock::now();
    std::this_thread::sleep_for(std::clamp<Clock::duration>(remaining, Clock::duration::zero(), pause));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
    holder = tryLock(lockFile->get(), lockPath);
    if (!holder) return std::unexpected(holder.error());
    if (!*holder) return std::move(*lockFile);
    if (Clock::now() >= deadline) {
      return fail(lockPath + " is still held by " + **holder + " after " + durationText(longestWait));
    }
  }
}
