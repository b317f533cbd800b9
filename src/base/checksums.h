// MD5, SHA-1 and SHA-256 of files, as lower-case hexadecimal digest text.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

struct Checksums {
  std::string MD5Sum;
  std::string SHA1Sum;
  std::string SHA256Sum;
  int64_t Size = 0;  // the bytes that were digested
};

// Reads the file once, feeding every block to all three digests.
// Failures: "open PATH: ...", "read PATH: ...", "digest PATH: cannot start
// the digest" (likewise "update", "finish") when the digest library fails.
[[nodiscard]] Result<Checksums> getChecksums(const std::string& filePath);
