// Listing a directory's names through a descriptor the caller opened.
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
