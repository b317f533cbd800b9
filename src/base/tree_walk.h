// The one walk of a directory tree that the pool scan and the Release
// checksums share. Its order is fixed: an entry is visited before what it
// holds, names within a directory in ascending byte-wise order, each
// subdirectory completely before the next name. Links are never followed,
// but for the root itself: a root that is a link to a directory is entered.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/file_identity.h"

// What the walk learnt of an entry with lstat(2).
struct EntryInfo {
  std::string name;  // base name
  mode_t mode = 0;
  int64_t size = 0;
  // The whole of what lstat told, so that a caller that only needs to know
  // whether the entry changed asks nothing more of the file system.
  FileIdentity identity;
  bool isDirectory() const;
};

// Called for every entry, the root included. `info` is null when the entry
// could not be examined; `incoming` is set when it could not be examined or,
// for a directory, listed ("lstat PATH: ...", "stat ROOT: ..." for a root
// link that leads nowhere, "open DIR: ...", "readdirent DIR: ..."). A failure returned ends the walk; a directory is
// entered only when it was listed and its visit succeeded. A directory
// whose name leads elsewhere once one of its subdirectories was walked ends
// the walk: "PATH was replaced during the walk".
using VisitFn =
    std::function<Result<void>(const std::string& path, const EntryInfo* info, const Error* incoming)>;

// Says whether an entry below the root is left out: neither visited nor,
// for a directory, entered.
using SkipFn = std::function<bool(const EntryInfo& info)>;

// Entry paths are the parent's path, "/" and the name, cleaned lexically.
// Returns the first failure a visit returned, or success.
[[nodiscard]] Result<void> walkTree(const std::string& root, const VisitFn& visit, const SkipFn& skip = nullptr);
