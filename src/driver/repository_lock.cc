#include "driver/repository_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "base/path.h"

namespace {

// Nobody but the owner may read the file: a descriptor open for reading can
// hold a read lock, and a read lock keeps ours waiting. A write lock needs a
// descriptor open for writing, and so write permission on the file.
constexpr mode_t kOthersRead = S_IRGRP | S_IROTH;

}  // namespace

Result<UniqueFd> lockRepository(const std::string& path, const std::function<void()>& onWait) {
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

  struct flock exclusive = {};
  exclusive.l_type = F_WRLCK;
  exclusive.l_whence = SEEK_SET;
  if (::fcntl(lockFile->get(), F_OFD_SETLK, &exclusive) == 0) return std::move(*lockFile);
  if (errno != EAGAIN && errno != EACCES) return std::unexpected(osError("fcntl", lockPath, errno));
  onWait();
  while (::fcntl(lockFile->get(), F_OFD_SETLKW, &exclusive) != 0) {
    if (errno != EINTR) return std::unexpected(osError("fcntl", lockPath, errno));
  }
  return std::move(*lockFile);
}
