#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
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

Result<std::optional<std::string>> readSmallFileAt(int dirFd, const std::string& name, size_t maxBytes,
                                                   const std::string& path) {
  // Anything but a regular file (a socket, a FIFO) is nothing to read; opening it could fail or block.
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  auto file = openAtIfPresent(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, path);
  if (!file) return std::unexpected(file.error());
  if (!file->valid()) return std::nullopt;
  if (::fstat(file->get(), &status) != 0) return std::unexpected(osError("fstat", path, errno));
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(file->get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(osError("read", path, errno));
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > maxBytes) return std::nullopt;
    text.append(block, static_cast<size_t>(n));
  }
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
