// A directory of the output tree, held open by descriptor: what is made below
// it is made relative to that descriptor and never through a link, and a file
// that exists already is an error rather than something to overwrite.
// It remembers the files it created, so that they can be taken back; files
// may be made in it from several threads at once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

class OutputDirectory {
 public:
  // Opens the directory `path` as it is named now, links followed: the anchor
  // that the repository's owner chose (dists). Failure: "open PATH: ...".
  [[nodiscard]] static Result<OutputDirectory> open(const std::string& path);

  // Makes the subdirectory `name` (0755 before the umask) unless a directory
  // of that name is there already, and opens it; a link there is refused.
  // Failures: "mkdir PATH: ...", "open PATH: ..." ("not a directory" for a link).
  [[nodiscard]] Result<OutputDirectory> makeSubdirectory(const std::string& name) const;

  // Creates the new file `name` (O_CREAT|O_EXCL|O_NOFOLLOW) for writing
  // (`accessMode` O_WRONLY or O_RDWR) with `mode` before the umask.
  // Failure: "open PATH: file exists" for anything already there, a link too.
  [[nodiscard]] Result<UniqueFd> createFile(const std::string& name, int accessMode, mode_t mode) const;

  // Links the file `fromName` of the directory `fromDirFd` in as the new
  // entry `name`, never a link itself, and opens it for reading; the entry
  // counts as created here. Failures: "link PATH: ..." ("file exists" for
  // anything already there), "open PATH: ..." (a link was linked: it is
  // left for removeCreatedFile).
  [[nodiscard]] Result<UniqueFd> linkFile(int fromDirFd, const std::string& fromName, const std::string& name) const;

  // Removes `name` if it is still a file created (or linked) here: the same
  // file, not one put in its place.
  // Failure: "unlinkat PATH: ...".
  [[nodiscard]] Result<void> removeCreatedFile(const std::string& name) const;

  // Creates `name` as createFile does (O_WRONLY), writes `content` in one
  // go and closes it; a failed write is reported before a failed close:
  // "open PATH: ...", "write PATH: ...", "close PATH: ...".
  [[nodiscard]] Result<void> writeNewFile(const std::string& name, std::string_view content, mode_t mode) const;

  // Opens the file `name` for reading, never through a link: "open PATH: ...".
  [[nodiscard]] Result<UniqueFd> openForReading(const std::string& name) const;

  // Succeeds while `path` still names this very directory, for work that
  // must go by name (a tree walk, a program given paths). Failures:
  // "PATH was replaced during the run", "lstat PATH: ...", "fstat PATH: ...".
  [[nodiscard]] Result<void> checkInPlace() const;

  // The same directory, named `path` in messages and in checkInPlace: for a
  // tree built elsewhere under the name it will have once it is in place.
  [[nodiscard]] OutputDirectory shownAs(std::string path) && {
    return OutputDirectory(std::move(fd_), std::move(path));
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // "dists/sid/Release" for "Release" in "dists/sid".
  std::string pathOf(std::string_view name) const;

 private:
  OutputDirectory(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  struct CreatedFile {
    std::string name;
    dev_t device;
    ino_t inode;
  };

  UniqueFd fd_;
  std::string path_;
  // Kept by the const createFile: a record of what was made, not a state
  // that the directory's users see. Behind a pointer, so that the directory
  // stays movable.
  std::unique_ptr<std::mutex> createdMutex_ = std::make_unique<std::mutex>();
  mutable std::vector<CreatedFile> created_;
};
