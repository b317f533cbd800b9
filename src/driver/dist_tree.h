// Removing and creating directory trees for the rebuild of the distribution.
#pragma once

#include <string>

#include "base/error.h"

// Removes `path` and everything below it. A missing path counts as removed.
// A symbolic link is removed itself, never what it points to.
// Failures: "lstat PATH: ...", "open DIR: ...", "readdirent DIR: ...",
// "unlinkat PATH: ...".
[[nodiscard]] Result<void> removeTree(const std::string& path);

// Creates `path` and each missing parent with mode 0755 (before the umask).
// An existing directory is fine; the failure names the directory that could
// not be made: "mkdir dists/sid: permission denied".
[[nodiscard]] Result<void> makeDirectories(const std::string& path);
