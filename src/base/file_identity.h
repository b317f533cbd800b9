// What tells one state of a file from another, as stat(2) reports it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// The file a path leads to, as stat(2) saw it: any change of content or
// any replacement changes one of these.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& status);
