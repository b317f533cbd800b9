// Directories: listing the names in one, removing and creating whole trees.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

// Takes over `dirFd` (open on a directory) and returns every name in it but
// "." and "..", in the order the file system gives. `path` names the
// directory in failures: "open PATH: ...", "readdirent PATH: ...".
[[nodiscard]] Result<std::vector<std::string>> readDirectoryNames(UniqueFd dirFd, const std::string& path);

// The same through a descriptor the caller keeps: it lists a duplicate.
[[nodiscard]] Result<std::vector<std::string>> readDirectoryNamesAt(int dirFd, const std::string& path);

// Removes `path` and everything below it. A missing path counts as removed.
// A symbolic link is removed itself, never what it points to.
// Failures: "lstat PATH: ...", "open DIR: ...", "readdirent DIR: ...",
// "unlinkat PATH: ...".
[[nodiscard]] Result<void> removeTree(const std::string& path);

// The same for the entry `name` of the directory `parentFd`, named
// `displayPath` in failures.
[[nodiscard]] Result<void> removeTreeAt(int parentFd, const std::string& name, const std::string& displayPath);

// Creates `path` and each missing parent with mode 0755 (before the umask).
// An existing directory is fine; the failure names the directory that could
// not be made: "mkdir dists/sid: permission denied".
[[nodiscard]] Result<void> makeDirectories(const std::string& path);
