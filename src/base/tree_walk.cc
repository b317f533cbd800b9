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
  return EntryInfo{std::move(name), status.st_mode, static_cast<int64_t>(status.st_size), identityOf(status)};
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

// A directory being walked: its sorted names, the next to take, and its
// descriptor while it is held (closed while a subdirectory is walked).
struct Frame {
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
  UniqueFd dir;
  struct stat self;
  int reopenFlags;
};

// The directory `path`, open in `opened` (or the failure to open it),
// listed and visited; when both succeeded it goes on `frames` to be walked.
// `reopenFlags` open it again by path after a subdirectory, checked to be
// the same directory.
[[nodiscard]] Result<void> enterDirectory(std::vector<Frame>& frames, const std::string& path, const EntryInfo& info,
                                          Result<UniqueFd> opened, int reopenFlags, const VisitFn& visit) {
  Result<std::vector<std::string>> names =
      opened ? readDirectoryNamesAt(opened->get(), path) : std::unexpected(opened.error());
  auto visited = visit(path, &info, names ? nullptr : &names.error());
  if (!names || !visited) return visited;
  Frame frame{path, std::move(*names), 0, std::move(*opened), {}, reopenFlags};
  if (::fstat(frame.dir.get(), &frame.self) != 0) return std::unexpected(osError("fstat", path, errno));
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(frame.names.begin(), frame.names.end());
  frames.push_back(std::move(frame));
  return {};
}

// Walks a directory and all below it in a loop, not by recursion: however
// deep the tree, the stack stays small. Only the directory being listed or
// examined is held open, never its parents: the walk needs two descriptors.
[[nodiscard]] Result<void> walkDirectory(const std::string& path, const EntryInfo& info, Result<UniqueFd> opened,
                                         int reopenFlags, const VisitFn& visit, const SkipFn& skip) {
  std::vector<Frame> frames;
  if (auto entered = enterDirectory(frames, path, info, std::move(opened), reopenFlags, visit); !entered) {
    return entered;
  }
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.names.size()) {
      frames.pop_back();
      continue;
    }
    const std::string name = std::move(frame.names[frame.next++]);
    if (!frame.dir.valid()) {
      auto again = openAt(AT_FDCWD, frame.path, frame.reopenFlags, 0, frame.path);
      if (!again) return std::unexpected(again.error());
      struct stat now;
      if (::fstat(again->get(), &now) != 0) return std::unexpected(osError("fstat", frame.path, errno));
      if (now.st_dev != frame.self.st_dev || now.st_ino != frame.self.st_ino) {
        return std::unexpected(Error{frame.path + " was replaced during the walk"});
      }
      frame.dir = std::move(*again);
    }
    std::string entryPath = joinPath(frame.path, name);
    auto entry = examineAt(frame.dir.get(), name, entryPath);
    if (entry && skip && skip(*entry)) continue;
    Result<void> result;
    if (!entry) {
      result = visit(entryPath, nullptr, &entry.error());
    } else if (!entry->isDirectory()) {
      result = visit(entryPath, &*entry, nullptr);
    } else {
      // Below the root no link is followed, not even one put in the
      // directory's place since it was examined.
      auto child = openAt(frame.dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, entryPath);
      frame.dir.reset();
      // `frame` is not used past this point: entering may move it.
      result = enterDirectory(frames, entryPath, *entry, std::move(child), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, visit);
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
