// Finds the package files below a root and describes each one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "scan/control_archive.h"
#include "scan/deb_info.h"

struct ScanOptions {
  size_t workerCount = 0;  // 0: one per available core
  ControlArchiveLimits limits;
};

// Walks `root` in walk order and makes a record for every entry that is not
// a directory and whose name ends in ".deb", logging "  -> Processing PATH"
// for each. A package's control text comes from its control archive
// (scan/control_archive.h); its digests and Size from one descriptor whose
// file must stay the same throughout (else it is read again, at most three
// times in all). The first failure ends the scan and is returned: a walk
// failure as the walk met it, "package path contains a line break: PATH"
// (checked before the Processing line), "package path is not a regular
// file: PATH", the control archive's failures, "open PATH: ...", "read
// PATH: ...", "package is truncated: PATH", "package changed while it was
// read: PATH", and the control checks' (scan/control_checks.h).
//
// Packages are described by several workers side by side; their Processing
// lines, records and failures still come in walk order, and the failure
// reported is the first in walk order.
[[nodiscard]] Result<std::vector<DebInfo>> scanDebs(const std::string& root);
[[nodiscard]] Result<std::vector<DebInfo>> scanDebs(const std::string& root, const ScanOptions& options);
