// A package's control file, taken from its control archive: the tar stream
// that `dpkg-deb --ctrl-tarfile` writes, read in-process so that nothing in
// the archive (links, devices, odd names) ever reaches the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "scan/dpkg_deb.h"

struct ControlArchiveLimits {
  size_t maxArchiveBytes = size_t{64} << 20;  // read from dpkg-deb at most
  // Of control text: four times the largest stanza an index takes
  // (kMaxStanzaBytes), fifty times the largest in Debian (76 kB), and small
  // enough that a worker's text and its parsed fields stay a few MiB.
  size_t maxControlBytes = size_t{4} << 20;
  std::chrono::milliseconds timeLimit{120'000};  // for one dpkg-deb run
  // of a package up to the end of its control archive, all that dpkg-deb
  // reads of it; held in memory while the package is described
  size_t maxPrefixBytes = size_t{16} << 20;
};

// Runs `dpkg-deb --ctrl-tarfile /dev/stdin` with `packageFd` as its standard
// input (the program `dpkgDeb` found, in the C locale, standard error
// captured): the
// scan hands it the copy of the package it digested, so that the control
// text and the digests come from the same bytes (with `packageFd` -1, PATH
// itself is named to dpkg-deb, for its report). Reads its output to the end
// and returns the content of the one regular file named "control" or
// "./control"; no other member is read. A child that runs past the time
// limit or writes more than the size limit is ended: "failed to run
// dpkg-deb on PATH: timed out after 120 s" / "...: output larger than 64
// MiB" (naming the limits set). Otherwise dpkg-deb's own failure comes first
// ("failed to run dpkg-deb on PATH: exit status 2", "...: read ..."), with
// what it wrote to its standard error, if anything, after the status, on
// the same line: its first 512 bytes, line ends and other control
// characters as escapes, "..." after them if it said more ("failed to run
// dpkg-deb on PATH: exit status 2: dpkg-deb: error: unexpected end of file
// in archive magic version number in /dev/stdin"); then
// the archive's refusal: "package has no control member: PATH", "package has
// more than one control member: PATH" (also for another spelling of the
// name that an extracting tar would write over it, such as "/control"),
// "package control member is not a regular file: PATH" (a link, device or
// directory), "package control member has an unusual name: PATH" (the name
// is not "control" or "./control"), "package control member is larger than
// 4 MiB: PATH", "package control archive is unreadable: PATH: CAUSE", and
// last "package control archive is not plain: PATH: REASON" for an archive
// that tar readers could read differently (scan/plain_tar.h), such as "a
// member of type '2' is neither a file nor a directory" or "an extended
// header sets "path"".
[[nodiscard]] Result<std::string> readControlText(int packageFd, const std::string& path,
                                                  const ControlArchiveLimits& limits, const DpkgDeb& dpkgDeb);
