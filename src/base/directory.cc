#include "base/directory.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>

Result<std::vector<std::string>> readDirectoryNames(UniqueFd dirFd, const std::string& path) {
  UniqueDir dir(::fdopendir(dirFd.get()));
  if (dir.get() == nullptr) return std::unexpected(osError("open", path, errno));
  dirFd.release();  // now closed with the directory stream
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
