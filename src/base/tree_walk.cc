#include "base/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/directory.h"
#include "base/path.h"

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

[[nodiscard]] Result<EntryInfo> examine(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(osError("lstat", path, errno));
  return EntryInfo{baseName(path), status.st_mode, static_cast<int64_t>(status.st_size)};
}

[[nodiscard]] Result<std::vector<std::string>> readNames(const std::string& path) {
  UniqueFd dirFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return std::unexpected(osError("open", path, errno));
  return readDirectoryNames(std::move(dirFd), path);
}

[[nodiscard]] Result<void> walkEntry(const std::string& path, const EntryInfo& info, const VisitFn& visit,
                                     const SkipFn& skip) {
  if (!info.isDirectory()) return visit(path, &info, nullptr);

  auto names = readNames(path);
  auto visited = visit(path, &info, names ? nullptr : &names.error());
  if (!names || !visited) return visited;

  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    std::string entryPath = joinPath(path, name);
    auto entryInfo = examine(entryPath);
    if (entryInfo && skip && skip(*entryInfo)) continue;
    auto result = entryInfo ? walkEntry(entryPath, *entryInfo, visit, skip)
                            : visit(entryPath, nullptr, &entryInfo.error());
    if (!result) return result;
  }
  return {};
}

}  // namespace

bool EntryInfo::isDirectory() const { return S_ISDIR(mode); }

Result<void> walkTree(const std::string& root, const VisitFn& visit, const SkipFn& skip) {
  auto rootInfo = examine(root);
  // A root that is a link (a pool kept on another disk) is followed; a
  // dangling one is a failure rather than an empty tree.
  if (rootInfo && S_ISLNK(rootInfo->mode)) {
    struct stat target;
    if (::stat(root.c_str(), &target) != 0) {
      rootInfo = std::unexpected(osError("stat", root, errno));
    } else {
      rootInfo = EntryInfo{rootInfo->name, target.st_mode, static_cast<int64_t>(target.st_size)};
    }
  }
  if (!rootInfo) return visit(root, nullptr, &rootInfo.error());
  return walkEntry(root, *rootInfo, visit, skip);
}
