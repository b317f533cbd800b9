#include "base/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/directory.h"
#include "base/file_io.h"
#include "base/path.h"

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

EntryInfo entryInfo(std::string name, const struct stat& status) {
  return EntryInfo{std::move(name), status.st_mode, static_cast<int64_t>(status.st_size)};
}

// The entry `name` of the directory open on `parentFd` (AT_FDCWD with the
// root's path for the root), not followed if a link. Below the root the
// parent's descriptor is used, so that no link put in place of a directory
// above the entry is followed either.
[[nodiscard]] Result<EntryInfo> examineAt(int parentFd, const std::string& name, const std::string& path) {
  struct stat status;
  if (::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(osError("lstat", path, errno));
  }
  return entryInfo(baseName(path), status);
}

// The directory `path`, open in `opened` (or the failure to open it),
// listed, visited and, when both succeeded, walked. Only the directory being
// listed or examined is held open, never its parents: however deep the
// tree, the walk needs two descriptors. `reopenFlags` open it again by path
// after a subdirectory, checked to be the same directory.
[[nodiscard]] Result<void> walkDirectory(const std::string& path, const EntryInfo& info, Result<UniqueFd> opened,
                                         int reopenFlags, const VisitFn& visit, const SkipFn& skip) {
  Result<std::vector<std::string>> names =
      opened ? readDirectoryNamesAt(opened->get(), path) : std::unexpected(opened.error());
  auto visited = visit(path, &info, names ? nullptr : &names.error());
  if (!names || !visited) return visited;
  struct stat self;
  if (::fstat(opened->get(), &self) != 0) return std::unexpected(osError("fstat", path, errno));

  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(names->begin(), names->end());
  UniqueFd& dir = *opened;
  for (const std::string& name : *names) {
    if (!dir.valid()) {
      auto again = openAt(AT_FDCWD, path, reopenFlags, 0, path);
      if (!again) return std::unexpected(again.error());
      struct stat now;
      if (::fstat(again->get(), &now) != 0) return std::unexpected(osError("fstat", path, errno));
      if (now.st_dev != self.st_dev || now.st_ino != self.st_ino) {
        return std::unexpected(Error{path + " was replaced during the walk"});
      }
      dir = std::move(*again);
    }
    std::string entryPath = joinPath(path, name);
    auto entry = examineAt(dir.get(), name, entryPath);
    if (entry && skip && skip(*entry)) continue;
    Result<void> result;
    if (!entry) {
      result = visit(entryPath, nullptr, &entry.error());
    } else if (!entry->isDirectory()) {
      result = visit(entryPath, &*entry, nullptr);
    } else {
      // Below the root no link is followed, not even one put in the
      // directory's place since it was examined.
      auto child = openAt(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, entryPath);
      dir.reset();
      result = walkDirectory(entryPath, *entry, std::move(child), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, visit,
                             skip);
    }
    if (!result) return result;
  }
  return {};
}

}  // namespace

bool EntryInfo::isDirectory() const { return S_ISDIR(mode); }

Result<void> walkTree(const std::string& root, const VisitFn& visit, const SkipFn& skip) {
  auto rootInfo = examineAt(AT_FDCWD, root, root);
  // A root that is a link (a pool kept on another disk) is followed; a
  // dangling one is a failure rather than an empty tree.
  if (rootInfo && S_ISLNK(rootInfo->mode)) {
    struct stat target;
    if (::stat(root.c_str(), &target) != 0) {
      rootInfo = std::unexpected(osError("stat", root, errno));
    } else {
      rootInfo = entryInfo(rootInfo->name, target);
    }
  }
  if (!rootInfo) return visit(root, nullptr, &rootInfo.error());
  if (!rootInfo->isDirectory()) return visit(root, &*rootInfo, nullptr);
  return walkDirectory(root, *rootInfo, openAt(AT_FDCWD, root, O_RDONLY | O_DIRECTORY, 0, root), O_RDONLY | O_DIRECTORY,
                       visit, skip);
}
