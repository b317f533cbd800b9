// One identity, one content: a package client takes a Package, Version and
// Architecture as one package, so two different files listed under one
// identity would leave it to chance which of them a client installs.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/checksums.h"
#include "base/error.h"
#include "base/layout.h"
#include "scan/deb_info.h"

// The identities of the packages listed so far, in the order the scan
// commits them. No record is kept: per identity, the SHA-256 of its key, the
// first file's SHA-256 (as bytes) and the first path, about 150 bytes.
class PackageIdentities {
 public:
  // For the indexes of `layout`, which list "all" packages as well.
  explicit PackageIdentities(const DistLayout& layout = {}) : architectures_(layout.Architectures) {}

  // Notes a package that an index lists: one whose Architecture is one of
  // the indexes' or "all" and whose Version is not empty (a stanza without one
  // offers clients no version). Fields are found by their names in any
  // letter case; Package names compare in any ASCII letter case, as dpkg
  // lowercases them, versions and architectures byte for byte. A package
  // whose identity an earlier one had, with another SHA-256, is refused:
  // "packages FIRST and PATH are both NAME VERSION ARCH but differ: SHA256
  // FIRSTDIGEST and DIGEST" (NAME in lower case, control characters as
  // escapes). Byte-identical copies at two paths are one package: taken.
  // Also fails as sha256Of does.
  [[nodiscard]] Result<void> add(const DebInfo& deb);

 private:
  struct First {
    Sha256Bytes content;
    size_t pathStart;  // in paths_
    size_t pathSize;
  };
  struct KeyHash {
    size_t operator()(const Sha256Bytes& key) const {
      size_t hash;
      std::memcpy(&hash, key.data(), sizeof hash);
      return hash;
    }
  };
  std::unordered_map<Sha256Bytes, First, KeyHash> seen_;  // by the SHA-256 of the identity
  std::string paths_;  // the first path of each identity, one after another
  std::vector<std::string> architectures_;
};
