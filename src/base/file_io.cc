/*
 * Opens, reads, writes and closes files, turning errno into an Error that names the path. Each
 * opener goes through openAt, which sets close-on-exec and retries after EINTR. An open has three
 * outcomes: a valid descriptor, an error, or, for an errno the caller listed as expected, a
 * success holding an invalid descriptor. Callers that list some must therefore check valid() as
 * well as the Result.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode, const std::string& path,
                        std::initializer_list<int> expected) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(fd);
  if (std::find(expected.begin(), expected.end(), errno) != expected.end()) return UniqueFd();
  return std::unexpected(osError("open", path, errno));
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  return openAt(AT_FDCWD, path, flags, mode, path);
}

Result<UniqueFd> openAtIfPresent(int dirFd, const std::string& name, int flags, const std::string& path) {
  // With O_NOFOLLOW, a link as the last component gives ELOOP, so a link counts as absent too.
  return openAt(dirFd, name, flags, 0, path, {ENOENT, ENOTDIR, ELOOP});
}

// Opens one component at a time because O_NOFOLLOW guards only the last component of a path. For
// "a/b" it opens "a" below dirFd, then "b" below "a"; start is then 4, past the size of 3, and the
// loop ends. An empty `relative` opens the empty name, which gives ENOENT and so an invalid
// descriptor.
Result<UniqueFd> openDirectoryBelow(int dirFd, std::string_view relative, const std::string& path) {
  UniqueFd dir;
  for (size_t start = 0; start <= relative.size();) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    auto next = openAtIfPresent(dir.valid() ? dir.get() : dirFd, std::string(relative.substr(start, slash - start)),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW, path);
    if (!next || !next->valid()) return next;
    dir = std::move(*next);
    start = slash + 1;
  }
  return dir;
}

Result<std::optional<std::string>> readSmallFileAt(int dirFd, const std::string& name, size_t maxBytes,
                                                   const std::string& path) {
  // Anything but a regular file (a socket, a FIFO) is nothing to read; opening it could fail or block.
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  // The entry may have been replaced since fstatat: O_NONBLOCK keeps the open from waiting on a
  // FIFO, and the fstat below checks the file really opened.
  auto file = openAtIfPresent(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, path);
  if (!file) return std::unexpected(file.error());
  if (!file->valid()) return std::nullopt;
  if (::fstat(file->get(), &status) != 0) return std::unexpected(osError("fstat", path, errno));
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  std::vector<char> block(4096);
  for (;;) {
    const ssize_t n = ::read(file->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(osError("read", path, errno));
    if (n == 0) return text;
    // Checked before appending, so text never exceeds the limit: with maxBytes 10, a file of 10
    // bytes is returned and one of 11 gives nullopt.
    if (text.size() + static_cast<size_t>(n) > maxBytes) return std::nullopt;
    text.append(block.data(), static_cast<size_t>(n));
  }
}

Result<void> writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    // write may take less than asked: if it takes 4 of 10 bytes, the next round offers the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> closeFile(UniqueFd& file, std::string_view path) {
  // On Linux the descriptor is already released when close gives EINTR, so this counts as closed
  // and must not be retried.
  if (int err = file.close(); err != 0 && err != EINTR) {
    return std::unexpected(osError("close", path, err));
  }
  return {};
}

Result<std::string> realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(osError("realpath", path, errno));
  return std::string(resolved.get());
}
