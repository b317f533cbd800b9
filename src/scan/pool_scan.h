// Finds the package files below a root and describes each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "scan/control_archive.h"
#include "scan/deb_info.h"
#include "scan/dpkg_deb.h"

class ScanCache;

struct ScanOptions {
  size_t workerCount = 0;  // 0: one per available core, as the process limit allows
  ControlArchiveLimits limits;
  // The dpkg-deb every package is read with, the one the cache was opened
  // for; unset, the scan looks it up itself.
  const DpkgDeb* dpkgDeb = nullptr;
  // When set, packages are served from it where they can be and what is
  // learnt is recorded in it; the output is the same either way.
  ScanCache* cache = nullptr;
  // The wall clock in nanoseconds since the epoch, which tells whether a
  // package is old enough for its identity to be recorded; unset, the
  // system's. Tests set it.
  std::function<int64_t()> wallClock = nullptr;
};

// Walks `root` in walk order and makes a record for every entry that is not
// a directory and whose name ends in ".deb", logging "  -> Processing PATH"
// for each. A package's control text comes from its control archive
// (scan/control_archive.h); its digests and Size from one descriptor whose
// file must stay the same throughout (else it is read again, at most three
// times in all). With a cache, a package whose file the walk found exactly
// as the cache knows it is described from the cache, its file not opened.
//
// The first failure ends the scan and is returned, one line naming the
// package: a walk failure as the walk met it, a path that the index or the
// log could not carry (a line break or another control character, checked
// before its Processing line), a path that is no regular file or leads
// outside the pool, a failure to open or read it, a package cut short or
// changed while it was read, and the failures of the control archive and
// of the control checks (scan/control_checks.h).
//
// Packages are described by several workers side by side; their Processing
// lines, records and failures still come in walk order, and the failure
// reported is the first in walk order.
//
// Each record is handed to `sink` as it is committed, right after its
// Processing line, and kept no longer: what the scan holds is bounded by
// the workers (a few dozen records each), not by the pool. A record the
// sink refuses ends the scan there, as a failure of that package would,
// with the sink's failure. Returns the number of records handed over and
// taken.
using RecordSink = std::function<Result<void>(DebInfo&& record)>;
[[nodiscard]] Result<size_t> scanDebs(const std::string& root, const ScanOptions& options, const RecordSink& sink);
