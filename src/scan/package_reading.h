// One package described: its control text and its digests, from one file
// that stays the same throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/checksums.h"
#include "base/error.h"
#include "scan/control_archive.h"
#include "scan/deb_info.h"
#include "scan/dpkg_deb.h"

class ScanCache;

// What one scan shares with every package it describes.
struct ScanContext {
  std::string poolDirectory;  // the pool as the kernel resolves it
  ControlArchiveLimits limits;
  const DpkgDeb* dpkgDeb = nullptr;
  ScanCache* cache = nullptr;  // may be null
  std::function<int64_t()> wallClock;  // nanoseconds since the epoch
};

// Reads the package at `path`, or serves it from the cache, and makes its
// record; a package replaced while it is read is read again, at most three
// times in all. Failures as scanDebs (scan/pool_scan.h) lists them.
[[nodiscard]] Result<DebInfo> describePackage(const std::string& path, const ScanContext& context);

// Fails when `path` leads outside the pool: `target` is where it led when
// the file was opened, if known, else the path is resolved now.
[[nodiscard]] Result<void> checkInPool(const std::string& path, std::optional<std::string> target,
                                       const std::string& poolDirectory);

// The record made of checked control text and the digests of one file.
[[nodiscard]] Result<DebInfo> makeRecord(const std::string& path, const std::string& controlText,
                                         const Checksums& checksums);
