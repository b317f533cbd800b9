#include "driver/repository_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/file_io.h"

Result<UniqueFd> lockRepository(const std::string& path, const std::function<void()>& onWait) {
  auto directory = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!directory) return std::unexpected(directory.error());
  if (::flock(directory->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*directory);
  if (errno != EWOULDBLOCK) return std::unexpected(osError("flock", path, errno));
  onWait();
  while (::flock(directory->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(osError("flock", path, errno));
  }
  return std::move(*directory);
}
