// Directories: listing the names in one, removing and creating whole trees.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

// Takes over `dirFd` (open on a directory) and returns every name in it but
// "." and "..", in the order the file system gives, from its start. `path`
// names the directory in failures.
[[nodiscard]] Result<std::vector<std::string>> readDirectoryNames(UniqueFd dirFd, const std::string& path);

// The same through a descriptor the caller keeps: it lists a duplicate.
[[nodiscard]] Result<std::vector<std::string>> readDirectoryNamesAt(int dirFd, const std::string& path);

// Removes the entry `name` of the directory `parentFd` (AT_FDCWD: of the
// working directory) and everything below it, named `displayPath` in
// failures. A missing entry counts as removed; a symbolic link is removed
// itself, never what it points to. Failure: a directory that cannot be
// opened, listed or removed, or a file that cannot be removed, named by its
// path.
[[nodiscard]] Result<void> removeTreeAt(int parentFd, const std::string& name, const std::string& displayPath);

// Creates `path` and each missing parent with mode 0755 (before the umask).
// An existing directory is fine; the failure names the directory that could
// not be made.
[[nodiscard]] Result<void> makeDirectories(const std::string& path);
