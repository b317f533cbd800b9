#include "driver/dist_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/directory.h"
#include "base/layout.h"

namespace {

// Works relative to the parent's descriptor and never follows a link, so a
// link swapped in for a directory cannot redirect the removal elsewhere.
[[nodiscard]] Result<void> removeEntry(int parentFd, const std::string& name, const std::string& displayPath) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return {};
  if (err != EISDIR) return std::unexpected(osError("unlinkat", displayPath, err));

  UniqueFd dirFd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) return std::unexpected(osError("open", displayPath, errno));
  UniqueFd listFd(::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listFd.valid()) return std::unexpected(osError("open", displayPath, errno));
  auto names = readDirectoryNames(std::move(listFd), displayPath);
  if (!names) return std::unexpected(names.error());
  for (const std::string& child : *names) {
    std::string childPath = displayPath;
    childPath += '/';
    childPath += child;
    auto removed = removeEntry(dirFd.get(), child, childPath);
    if (!removed) return removed;
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(osError("unlinkat", displayPath, errno));
  }
  return {};
}

}  // namespace

Result<void> removeTree(const std::string& path) { return removeEntry(AT_FDCWD, path, path); }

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

Result<OutputDirectory> makeDistDirectory(const std::string& distPath) {
  const size_t slash = distPath.find_last_of('/');
  const std::string parentPath = slash == std::string::npos ? "." : distPath.substr(0, slash);
  if (auto made = makeDirectories(parentPath); !made) return std::unexpected(made.error());
  auto parent = OutputDirectory::open(parentPath);
  if (!parent) return std::unexpected(parent.error());
  auto distDir = parent->makeSubdirectory(distPath.substr(slash + 1));
  if (!distDir) return std::unexpected(distDir.error());
  return std::move(*distDir);
}

Result<OutputDirectory> makeIndexDirectory(const OutputDirectory& distDir, std::string_view arch) {
  auto componentDir = distDir.makeSubdirectory(std::string(kComponent));
  if (!componentDir) return std::unexpected(componentDir.error());
  return componentDir->makeSubdirectory("binary-" + std::string(arch));
}
