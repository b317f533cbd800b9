// Packages described from the scan cache alone, their files not opened.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/tree_walk.h"
#include "scan/deb_info.h"
#include "scan/package_reading.h"

// Where the file of a package served from the cache is known to be.
enum class Place {
  kWalkedInPool,  // found by the walk, no link followed: in the pool
  kUnknown,       // to be resolved, should it be served
};

// The record of the package at `path` if the cache knows a file of exactly
// `identity` there and holds its content's control text, and that text
// passes the checks; nullopt when a worker is to read the package (a text
// that fails the checks is rejected for the rest of the run, see
// ScanCache::rejectControlText). Fails only for a path that leads outside
// the pool.
[[nodiscard]] Result<std::optional<DebInfo>> serveFromCache(const std::string& path, const FileIdentity& identity,
                                                            Place place, const ScanContext& context);

// The same for an entry as the walk examined it: a regular file by what
// the walk learnt of it, a link by what it leads to now; nullopt for
// anything else, which a worker then reports.
[[nodiscard]] Result<std::optional<DebInfo>> serveWalkedEntry(const std::string& path, const EntryInfo& entry,
                                                              const ScanContext& context);
