/*
 * Walks a directory tree depth first and hands each entry to the caller's visitor, parents before
 * their children and siblings in byte order. walkTree examines the root and walkEntry recurses
 * from there. The visitor gets the entry's info, an error, or both for a directory that could be
 * examined but not listed. An error returned by the visitor ends the whole walk.
 */
#include "scan/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/unique_fd.h"

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // The size test keeps "/" whole; the substring after its slash would be empty.
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

Result<EntryInfo> examine(const std::string& path) {
  struct stat status;
  // lstat describes a symbolic link itself, so the walk never descends through one and cannot loop
  // on a link cycle.
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(osError("lstat", path, errno));
  return EntryInfo{baseName(path), status.st_mode, static_cast<int64_t>(status.st_size)};
}

Result<std::vector<std::string>> readNames(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  UniqueDir dir(::fdopendir(fd));
  if (dir.get() == nullptr) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return std::unexpected(osError("open", path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(osError("readdirent", path, errno));
      break;
    }
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

Result<void> walkEntry(const std::string& path, const EntryInfo& info, const VisitFn& visit) {
  if (!info.isDirectory()) return visit(path, &info, nullptr);

  auto names = readNames(path);
  auto visited = visit(path, &info, names ? nullptr : &names.error());
  // If the listing failed but the visitor accepted that error, this returns success and the walk
  // goes on with the next sibling.
  if (!names || !visited) return visited;

  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    std::string entryPath = joinPath(path, name);
    auto entryInfo = examine(entryPath);
    auto result = entryInfo ? walkEntry(entryPath, *entryInfo, visit)
                            : visit(entryPath, nullptr, &entryInfo.error());
    if (!result) return result;
  }
  return {};
}

}  // namespace

bool EntryInfo::isDirectory() const { return S_ISDIR(mode); }

Result<void> walkTree(const std::string& root, const VisitFn& visit) {
  auto rootInfo = examine(root);
  if (!rootInfo) return visit(root, nullptr, &rootInfo.error());
  return walkEntry(root, *rootInfo, visit);
}
