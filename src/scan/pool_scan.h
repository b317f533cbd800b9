// Finds the package files below a root and describes each one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "scan/deb_info.h"

// Walks `root` in walk order and makes a record for every entry that is not
// a directory and whose name ends in ".deb", logging "  -> Processing PATH"
// for each. The first failure ends the scan and is returned: a walk failure
// as the walk met it, "failed to run dpkg-deb on PATH: CAUSE", a digest
// failure, "package path contains a line break: PATH" (checked before the
// Processing line) or "package path is not a regular file: PATH".
//
// Packages are described by one worker per available core, side by side;
// their Processing lines, records and failures still come in walk order, and
// the failure reported is the first in walk order.
[[nodiscard]] Result<std::vector<DebInfo>> scanDebs(const std::string& root);

// The same with a given number of workers (at least 1).
[[nodiscard]] Result<std::vector<DebInfo>> scanDebs(const std::string& root, size_t workerCount);

// The control text of one package: the standard output of `dpkg-deb -I
// PATH`, run in the C locale. Failure: "failed to run dpkg-deb on PATH: CAUSE".
[[nodiscard]] Result<std::string> readControlText(const std::string& path);
