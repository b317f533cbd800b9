// MD5, SHA-1 and SHA-256 of files, as lower-case hexadecimal digest text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Whether `text` is a SHA-256 as these digests are written: 64 lower-case
// hexadecimal digits.
bool isSha256Hex(std::string_view text);

// A SHA-256 as its 32 bytes: half the room of its text, for what is kept per
// package.
using Sha256Bytes = std::array<unsigned char, 32>;

// The bytes of a SHA-256 written as isSha256Hex accepts; nullopt for any
// other text.
std::optional<Sha256Bytes> sha256FromHex(std::string_view hex);

// The text of a SHA-256: 64 lower-case hexadecimal digits.
std::string sha256Hex(const Sha256Bytes& bytes);

// The SHA-256 of `bytes`, as a key no two texts share. Failure: "digest:
// cannot compute the digest" (the digest library failed).
[[nodiscard]] Result<Sha256Bytes> sha256Of(std::string_view bytes);

// The digests of one file's bytes, kept as they are written in the indexes:
// the scan, the scan cache, the package records and the Release share it.
struct Checksums {
  int64_t Size = 0;  // the bytes that were digested
  std::string MD5Sum;
  std::string SHA1Sum;
  std::string SHA256Sum;
  bool operator==(const Checksums&) const = default;
};

// Reads the file once, feeding every block to all three digests.
// Failures: "open PATH: ...", "read PATH: ...", "digest PATH: cannot start
// the digest" (likewise "update", "finish") when the digest library fails.
[[nodiscard]] Result<Checksums> getChecksums(const std::string& filePath);

// The same over everything `fd` yields from its current offset to its end,
// but no more than `limit` bytes; `observe`, when set, sees every block too.
// `filePath` names it in failures.
[[nodiscard]] Result<Checksums> getChecksums(int fd, const std::string& filePath,
                                             const std::function<void(std::string_view)>& observe = {},
                                             uint64_t limit = UINT64_MAX);

// As getChecksums over the whole of `fd`, for SHA-256 alone (MD5Sum and
// SHA1Sum stay empty): a check that needs no more reads the bytes once
// instead of three digests' worth.
[[nodiscard]] Result<Checksums> getSha256(int fd, const std::string& filePath);
