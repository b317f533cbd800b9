// One run per repository at a time: an exclusive lock on a lock file at the
// repository's top, which only those who can write the repository can take.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

// The lock file, at the top of the repository.
inline constexpr std::string_view kLockFileName = ".mkaptrepo.lock";

// Opens PATH/.mkaptrepo.lock for writing, never through a link (created if
// missing with mode 0622 before the umask: only its owner may read it), and
// takes the lock: an exclusive open-file-description lock on the file's
// first byte (fcntl F_OFD_SETLK, F_WRLCK), which excludes and is excluded
// by the lock an older run takes on the whole file, then a process lock on
// its second byte (F_SETLK), which names this process to a run that waits
// (an open-file-description lock names none). Returns the descriptor that
// holds both until it is closed; it is close-on-exec, so no child keeps
// them. Only one such descriptor per process: closing any descriptor of the
// file drops a process lock.
//
// When another holder has the lock, calls `onWait` once with who holds it
// ("process 1234", or "another process" for a holder that names none, such
// as an older run) and waits for at most `longestWait`; with 0 it does not
// wait. Failures, with LOCK the lock file's path: "open LOCK: ...", "fstat
// LOCK: ...", "LOCK is not a regular file", "fchmod LOCK: ...", "fcntl
// LOCK: ...", "LOCK is held by process 1234" (no wait), "LOCK is still held
// by process 1234 after 3600 s" (the holder as it is at the end).
[[nodiscard]] Result<UniqueFd> lockRepository(const std::string& path, std::chrono::seconds longestWait,
                                              const std::function<void(const std::string& holder)>& onWait);
