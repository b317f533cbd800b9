// Small file operations with the tool's error texts ("write PATH: ...").
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

// The one open of the tool: openat(2) of `name` relative to `dirFd`
// (AT_FDCWD: the working directory), O_CLOEXEC always added, retried on
// EINTR. `path` names the file in the failure: "open PATH: ...". When the
// call fails with an errno listed in `expected`, the result is an invalid
// descriptor instead of a failure.
[[nodiscard]] Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode,
                                      const std::string& path, std::initializer_list<int> expected = {});

// openAt of `path` itself, relative to the working directory.
[[nodiscard]] Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// openAt for what may not be there: an invalid descriptor, not a failure,
// when `name` is missing, below something that is no directory, or a link
// where O_NOFOLLOW is given.
[[nodiscard]] Result<UniqueFd> openAtIfPresent(int dirFd, const std::string& name, int flags,
                                               const std::string& path);

// The directory `relative` (names joined by "/", as "main/binary-amd64")
// below `dirFd`, entered one name at a time and never through a link: an
// invalid descriptor when a part is missing, a link or no directory.
// Failure: "open PATH: ...", `path` naming the directory sought.
[[nodiscard]] Result<UniqueFd> openDirectoryBelow(int dirFd, std::string_view relative, const std::string& path);

// The whole regular file `name` of `dirFd`, read to its end (proc files tell
// no size), never through a link and never blocking on anything else:
// nullopt when it is missing, a link, not a regular file, or larger than
// `maxBytes`. Failures: "open PATH: ...", "fstat PATH: ...", "read PATH: ...".
[[nodiscard]] Result<std::optional<std::string>> readSmallFileAt(int dirFd, const std::string& name, size_t maxBytes,
                                                                 const std::string& path);

// Writes all of `data`, continuing short writes; failure reads "write PATH: ...".
[[nodiscard]] Result<void> writeAll(int fd, std::string_view data, std::string_view path);

// The absolute path `path` leads to, links resolved (realpath(3)).
// Failure: "realpath PATH: ...".
[[nodiscard]] Result<std::string> realPath(const std::string& path);

// Closes a file that was written and reports the failure: "close PATH: ...".
[[nodiscard]] Result<void> closeFile(UniqueFd& file, std::string_view path);
