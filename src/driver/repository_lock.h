// One run per repository at a time: an exclusive lock on a lock file at the
// repository's top, which only those who can write the repository can take.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

// The lock file, at the top of the repository.
inline constexpr std::string_view kLockFileName = ".mkaptrepo.lock";

// Opens PATH/.mkaptrepo.lock for writing, never through a link (created if
// missing with mode 0622 before the umask: only its owner may read it), and
// takes an exclusive open-file-description lock on it (fcntl F_OFD_SETLKW,
// F_WRLCK). Returns the descriptor that holds the lock until it is closed;
// it is close-on-exec, so no child keeps it. When another holder has it,
// calls `onWait` once and then waits. Failures, with LOCK the lock file's
// path: "open LOCK: ...", "fstat LOCK: ...", "LOCK is not a regular file",
// "fchmod LOCK: ...", "fcntl LOCK: ...".
[[nodiscard]] Result<UniqueFd> lockRepository(const std::string& path, const std::function<void()>& onWait);
