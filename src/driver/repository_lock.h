// One run per repository at a time: an exclusive lock on the repository's
// top directory itself, so no lock file is left behind.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

// Locks the directory `path` (flock, exclusive) and returns the descriptor
// that holds the lock until it is closed; it is close-on-exec, so no child
// keeps it. When another holder has it, calls `onWait` once and then waits.
// Failures: "open PATH: ...", "flock PATH: ...".
[[nodiscard]] Result<UniqueFd> lockRepository(const std::string& path, const std::function<void()>& onWait);
