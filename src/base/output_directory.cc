/*
 * Makes, links and removes files relative to one held directory descriptor, so that renaming the
 * directory does not send the work elsewhere. Creating and linking note the name, device and inode
 * in created_ under createdMutex_, and removeCreatedFile compares that note with what the name
 * holds before it unlinks. path_ goes into messages and the paths of subdirectories; checkInPlace
 * alone looks it up again.
 */
#include "base/output_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file_io.h"

Result<OutputDirectory> OutputDirectory::open(const std::string& path) {
  auto dirFd = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!dirFd) return std::unexpected(dirFd.error());
  return OutputDirectory(std::move(*dirFd), path);
}

std::string OutputDirectory::pathOf(std::string_view name) const {
  std::string path = path_;
  path += '/';
  path += name;
  return path;
}

Result<OutputDirectory> OutputDirectory::makeSubdirectory(const std::string& name) const {
  const std::string path = pathOf(name);
  // An existing name is left to the open below, which takes only a directory.
  if (::mkdirat(fd_.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(osError("mkdir", path, errno));
  }
  // With both flags a link fails with ENOTDIR even when it leads to a directory, hence "not a
  // directory" in the message.
  auto dirFd = openAt(fd_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, path);
  if (!dirFd) return std::unexpected(dirFd.error());
  return OutputDirectory(std::move(*dirFd), path);
}

Result<UniqueFd> OutputDirectory::createFile(const std::string& name, int accessMode, mode_t mode) const {
  // O_EXCL makes the check and the creation one step: of two threads asking for the same name, one
  // gets the file and the other "file exists".
  auto file = openAt(fd_.get(), name, accessMode | O_CREAT | O_EXCL | O_NOFOLLOW, mode, pathOf(name));
  struct stat status;
  // fstat of a descriptor just opened cannot fail in practice; a file it
  // could not tell is merely never taken back.
  if (file && ::fstat(file->get(), &status) == 0) {
    std::lock_guard lock(*createdMutex_);
    created_.push_back({name, status.st_dev, status.st_ino});
  }
  return file;
}

Result<UniqueFd> OutputDirectory::linkFile(int fromDirFd, const std::string& fromName,
                                           const std::string& name) const {
  // With no flags linkat takes a symbolic link itself and not its target, and it never replaces an
  // existing entry.
  if (::linkat(fromDirFd, fromName.c_str(), fd_.get(), name.c_str(), 0) != 0) {
    return std::unexpected(osError("link", pathOf(name), errno));
  }
  struct stat status;
  // Noted before the open below, so that an entry which cannot be opened, such as a link, can
  // still be removed. The link's own inode is taken, as removeCreatedFile will see it.
  if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    std::lock_guard lock(*createdMutex_);
    created_.push_back({name, status.st_dev, status.st_ino});
  }
  return openForReading(name);
}

Result<void> OutputDirectory::removeCreatedFile(const std::string& name) const {
  std::lock_guard lock(*createdMutex_);
  Result<void> outcome;
  // A name can be noted twice, when its file was moved away and made again, so the whole list is
  // walked. Each note of the name is dropped whatever its outcome, and a second call then finds
  // nothing and succeeds.
  for (auto file = created_.begin(); file != created_.end();) {
    if (file->name != name) {
      ++file;
      continue;
    }
    struct stat status;
    // A name that is gone or holds another file counts as done; only an unlink that fails with
    // something other than ENOENT is reported.
    if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == file->device &&
        status.st_ino == file->inode && ::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      outcome = std::unexpected(osError("unlinkat", pathOf(name), errno));
    }
    file = created_.erase(file);
  }
  return outcome;
}

Result<void> OutputDirectory::writeNewFile(const std::string& name, std::string_view content, mode_t mode) const {
  auto file = createFile(name, O_WRONLY, mode);
  if (!file) return std::unexpected(file.error());
  const std::string path = pathOf(name);
  // A failed write leaves the partial file in the directory, for the caller to take back with
  // removeCreatedFile.
  if (auto written = writeAll(file->get(), content, path); !written) return written;
  return closeFile(*file, path);
}

Result<UniqueFd> OutputDirectory::openForReading(const std::string& name) const {
  return openAt(fd_.get(), name, O_RDONLY | O_NOFOLLOW, 0, pathOf(name));
}

Result<void> OutputDirectory::checkInPlace() const {
  struct stat held;
  if (::fstat(fd_.get(), &held) != 0) return std::unexpected(osError("fstat", path_, errno));
  struct stat named;
  // lstat does not follow a link, so a link put at the path has an inode of its own and counts as
  // a replacement.
  if (::lstat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT) return fail(path_ + " was replaced during the run");
    return std::unexpected(osError("lstat", path_, errno));
  }
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return fail(path_ + " was replaced during the run");
  }
  return {};
}
