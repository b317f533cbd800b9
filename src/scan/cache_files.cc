#include "scan/cache_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

struct PinnedCacheFile::Pin {
  UniqueFd directory;
  std::string directoryPath;
  std::string name;
  std::string path;  // directoryPath/name
  dev_t device;
  ino_t inode;
};

namespace {

using OpenCall = int (*)(const char*, int, int);

// The pins alive, as the open that SQLite calls must find them.
struct PinRegistry {
  std::mutex mutex;
  std::vector<const PinnedCacheFile::Pin*> alive;
  OpenCall systemOpen = nullptr;  // the unix VFS's own, set once before any pin
};

PinRegistry& registry() {
  static PinRegistry pins;
  return pins;
}

// `name` of the pin's directory, never through a link, kept only if it is a
// regular file others cannot write and, for the cache file itself, the one
// pinned; -1 with errno set otherwise.
int openPinned(const PinnedCacheFile::Pin& pin, const std::string& name, int flags, int mode, bool cacheFile) {
  const int fd = ::openat(pin.directory.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && !othersMayWrite(status) &&
      (!cacheFile || (status.st_dev == pin.device && status.st_ino == pin.inode))) {
    return fd;
  }
  ::close(fd);
  errno = EACCES;
  return -1;
}

// In place of the unix VFS's open: its own for every name but those of a pin.
int pinnedOpen(const char* path, int flags, int mode) {
  PinRegistry& pins = registry();
  try {
    const std::string_view wanted(path);
    std::lock_guard lock(pins.mutex);
    bool pinned = false;
    for (const PinnedCacheFile::Pin* pin : pins.alive) {
      // The directory is opened to be flushed once a journal comes or goes.
      if (wanted == pin->directoryPath) return ::openat(pin->directory.get(), ".", flags | O_CLOEXEC);
      if (!wanted.starts_with(pin->path)) continue;
      const std::string_view suffix = wanted.substr(pin->path.size());
      if (suffix.starts_with('-')) return openPinned(*pin, pin->name + std::string(suffix), flags, mode, false);
      if (!suffix.empty()) continue;
      // Runs of one process may each have pinned the file: any of them will do.
      pinned = true;
      if (const int fd = openPinned(*pin, pin->name, flags, mode, true); fd >= 0) return fd;
    }
    if (pinned) return -1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return pins.systemOpen(path, flags, mode);
}

// Puts pinnedOpen in the place of the unix VFS's open, once, before the first
// pin: no SQLite file is open then, so no open of SQLite's can meet the change.
bool installPinnedOpen() {
  static const bool installed = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr) {
      return false;
    }
    sqlite3_syscall_ptr systemOpen = vfs->xGetSystemCall(vfs, "open");
    if (systemOpen == nullptr) return false;
    registry().systemOpen = reinterpret_cast<OpenCall>(systemOpen);
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&pinnedOpen)) == SQLITE_OK;
  }();
  return installed;
}

}  // namespace

std::optional<std::string> othersMayWrite(const struct stat& status) {
  const bool directory = S_ISDIR(status.st_mode);
  if (status.st_uid != ::geteuid() && !(directory && status.st_uid == 0)) {
    return "is owned by another user (uid " + std::to_string(status.st_uid) + ")";
  }
  if (S_ISLNK(status.st_mode) || (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (directory && (status.st_mode & S_ISVTX) != 0) return std::nullopt;
  return "is writable by others";
}

Result<std::string> descriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(osError("readlink", link, errno));
  if (static_cast<size_t>(length) >= target.size()) return std::unexpected(osError("readlink", link, ENAMETOOLONG));
  target.resize(static_cast<size_t>(length));
  return target;
}

Result<PinnedCacheFile> PinnedCacheFile::pin(int directory, const std::string& name, const struct stat& file) {
  if (!installPinnedOpen()) return fail("SQLite cannot open its files in a given directory");
  auto directoryPath = descriptorPath(directory);
  if (!directoryPath) return std::unexpected(directoryPath.error());
  UniqueFd held(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!held.valid()) return std::unexpected(osError("fcntl", *directoryPath, errno));
  std::string path = *directoryPath == "/" ? "/" + name : *directoryPath + "/" + name;
  auto pin = std::make_unique<Pin>(
      Pin{std::move(held), std::move(*directoryPath), name, std::move(path), file.st_dev, file.st_ino});
  std::lock_guard lock(registry().mutex);
  registry().alive.push_back(pin.get());
  return PinnedCacheFile(std::move(pin));
}

PinnedCacheFile::PinnedCacheFile(std::unique_ptr<Pin> pin) : pin_(std::move(pin)) {}

PinnedCacheFile::PinnedCacheFile(PinnedCacheFile&& other) noexcept = default;

PinnedCacheFile::~PinnedCacheFile() {
  if (!pin_) return;
  PinRegistry& pins = registry();
  std::lock_guard lock(pins.mutex);
  pins.alive.erase(std::remove(pins.alive.begin(), pins.alive.end(), pin_.get()), pins.alive.end());
}

const std::string& PinnedCacheFile::path() const { return pin_->path; }
