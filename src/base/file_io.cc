#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  return UniqueFd(fd);
}

namespace {

int openAtRetried(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode, const std::string& path) {
  const int fd = openAtRetried(dirFd, name, flags, mode);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> openAtIfPresent(int dirFd, const std::string& name, int flags, const std::string& path) {
  const int fd = openAtRetried(dirFd, name, flags, 0);
  if (fd >= 0) return UniqueFd(fd);
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return UniqueFd();
  return std::unexpected(osError("open", path, errno));
}

Result<void> writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> closeFile(UniqueFd& file, std::string_view path) {
  if (int err = file.close(); err != 0 && err != EINTR) {
    return std::unexpected(osError("close", path, err));
  }
  return {};
}

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}
