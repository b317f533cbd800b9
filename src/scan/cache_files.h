// The scan cache's files as a run may trust them: what they hold goes into
// the signed indexes, so only the publisher (the effective user) may have
// been able to write them, and SQLite opens them only in a directory held
// open and checked, never by a name that may lead elsewhere by then.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

// Why others than the publisher may change the file or directory `status`
// describes: "is owned by another user (uid N)", "is writable by others";
// nullopt when none can. A directory may also be root's, and writable by
// others when it is sticky: they may add names to it then, but neither
// rename nor remove those of others. A link's permission bits count for
// nothing.
[[nodiscard]] std::optional<std::string> othersMayWrite(const struct stat& status);

// The path the kernel gives for the open descriptor `fd`, links resolved.
// Failure: "readlink /proc/self/fd/N: ...".
[[nodiscard]] Result<std::string> descriptorPath(int fd);

// A cache file, pinned to the directory that holds it. While it lives,
// every open SQLite makes of path() is made in that directory, never
// through a link, and must find the very file `file` describes, still one
// that othersMayWrite() passes; every open of path() and a "-" suffix (the
// journal, write-ahead log and shared memory) is made there too, never
// through a link, and must find a regular file that othersMayWrite()
// passes. An open of the directory's own path opens the directory held. An
// open that finds anything else fails with EACCES, and SQLite with it.
// SQLite's other opens are left as they are.
class PinnedCacheFile {
 public:
  // `directory` holds `name`, whose status is `file`; a descriptor of its
  // own is kept. Give SQLite path() with SQLITE_OPEN_NOFOLLOW, so that it
  // asks for no other name. Failures: those of descriptorPath(),
  // "fcntl PATH: ...", "SQLite cannot open its files in a given directory".
  [[nodiscard]] static Result<PinnedCacheFile> pin(int directory, const std::string& name,
                                                   const struct stat& file);

  PinnedCacheFile(PinnedCacheFile&& other) noexcept;
  PinnedCacheFile& operator=(PinnedCacheFile&&) = delete;
  PinnedCacheFile(const PinnedCacheFile&) = delete;
  PinnedCacheFile& operator=(const PinnedCacheFile&) = delete;
  ~PinnedCacheFile();

  // The file's absolute path, as the kernel resolved its directory.
  const std::string& path() const;

  struct Pin;

 private:
  explicit PinnedCacheFile(std::unique_ptr<Pin> pin);
  std::unique_ptr<Pin> pin_;
};
