#include "base/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"

namespace {

// Works relative to the parent's descriptor and never follows a link, so a
// link swapped in for a directory cannot redirect the removal elsewhere.
[[nodiscard]] Result<void> removeEntry(int parentFd, const std::string& name, const std::string& displayPath) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return {};
  if (err != EISDIR) return std::unexpected(osError("unlinkat", displayPath, err));

  auto dirFd = openAt(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, displayPath);
  if (!dirFd) return std::unexpected(dirFd.error());
  auto names = readDirectoryNamesAt(dirFd->get(), displayPath);
  if (!names) return std::unexpected(names.error());
  for (const std::string& child : *names) {
    std::string childPath = displayPath;
    childPath += '/';
    childPath += child;
    auto removed = removeEntry(dirFd->get(), child, childPath);
    if (!removed) return removed;
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(osError("unlinkat", displayPath, errno));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> readDirectoryNames(UniqueFd dirFd, const std::string& path) {
  UniqueDir dir(::fdopendir(dirFd.get()));
  if (dir.get() == nullptr) return std::unexpected(osError("open", path, errno));
  dirFd.release();  // now closed with the directory stream
  // A duplicate shares its offset with the descriptor it came from: read
  // from the start whatever an earlier listing left.
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(osError("readdirent", path, errno));
      return names;
    }
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<std::vector<std::string>> readDirectoryNamesAt(int dirFd, const std::string& path) {
  UniqueFd listFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!listFd.valid()) return std::unexpected(osError("open", path, errno));
  return readDirectoryNames(std::move(listFd), path);
}

Result<void> removeTreeAt(int parentFd, const std::string& name, const std::string& displayPath) {
  return removeEntry(parentFd, name, displayPath);
}

Result<void> makeDirectories(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return std::unexpected(osError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    auto parent = makeDirectories(path.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; only a directory will do.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return std::unexpected(osError("mkdir", path, err));
  }
  return {};
}
