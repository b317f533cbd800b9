// A package's control file, taken from its control archive: the tar stream
// that `dpkg-deb --ctrl-tarfile` writes, read in-process so that nothing in
// the archive (links, devices, odd names) ever reaches the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

struct ControlArchiveLimits {
  size_t maxArchiveBytes = size_t{64} << 20;  // read from dpkg-deb at most
  size_t maxControlBytes = size_t{16} << 20;  // of control text
  std::chrono::milliseconds timeLimit{120'000};  // for one dpkg-deb run
};

// Runs `dpkg-deb --ctrl-tarfile PATH` (found on PATH, in the C locale,
// standard error to /dev/null), reads its output to the end and returns the
// content of the one regular file named "control" or "./control"; no other
// member is read. A child that runs past the time limit or writes more than
// the size limit is ended: "failed to run dpkg-deb on PATH: timed out after
// 120 s" / "...: output larger than 64 MiB" (naming the limits set).
// Otherwise dpkg-deb's own failure comes first ("failed to run dpkg-deb on
// PATH: exit status 2", "...: read ..."), then the archive's refusal:
// "package has no control member: PATH", "package has more than one control
// member: PATH", "package control member is not a regular file: PATH" (a
// link, device or directory), "package control member is larger than 16
// MiB: PATH", "package control archive is unreadable: PATH: CAUSE".
[[nodiscard]] Result<std::string> readControlText(const std::string& path, const ControlArchiveLimits& limits);
