// One run of the tool: rebuilds dists/sid from the packages under pool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scan/deb_info.h"

// Packages grouped by their "Architecture" field (the empty key for none),
// each group in scan order; the records stay owned by the scan result.
using DebsByArch = std::map<std::string, std::vector<const DebInfo*>, std::less<>>;

// Groups the records, then appends the "all" group to every other name of
// `architectures`, so that those indexes list their own packages first.
DebsByArch groupByArchitecture(const std::vector<DebInfo>& debInfos);

// Runs every stage in order in the current directory, logging progress.
// Returns the exit status: 0 after the closing banner, 1 after a fatal line.
int runRepositoryBuild();
