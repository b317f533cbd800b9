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
  // Of control text: four times the largest stanza an index takes
  // (kMaxStanzaBytes), fifty times the largest in Debian (76 kB), and small
  // enough that a worker's text and its parsed fields stay a few MiB.
  size_t maxControlBytes = size_t{4} << 20;
  std::chrono::milliseconds timeLimit{120'000};  // for one dpkg-deb run
};

// Runs `dpkg-deb --ctrl-tarfile /dev/stdin` with the package open on
// `packageFd` as its standard input (found on PATH, in the C locale,
// standard error to /dev/null), so that it reads exactly the file the caller
// holds, whatever PATH (which names the package in failures) leads to by
// now (with `packageFd` -1, PATH itself is named to dpkg-deb). Reads its output to the end and returns the
// content of the one regular file named "control" or "./control"; no other
// member is read. A child that runs past the time limit or writes more than
// the size limit is ended: "failed to run dpkg-deb on PATH: timed out after
// 120 s" / "...: output larger than 64 MiB" (naming the limits set).
// Otherwise dpkg-deb's own failure comes first ("failed to run dpkg-deb on
// PATH: exit status 2", "...: read ..."), then the archive's refusal:
// "package has no control member: PATH", "package has more than one control
// member: PATH" (also for another spelling of the name that an extracting
// tar would write over it, such as "/control"), "package control member is
// not a regular file: PATH" (a link, device or directory), "package control
// member has an unusual name: PATH" (the name is not "control" or
// "./control"), "package control archive has ambiguous member names: PATH"
// (a global header, or a long name and an extended header on one member,
// which tar readers resolve differently), "package control member is larger
// than 4 MiB: PATH", "package control archive is unreadable: PATH: CAUSE".
[[nodiscard]] Result<std::string> readControlText(int packageFd, const std::string& path,
                                                  const ControlArchiveLimits& limits);
