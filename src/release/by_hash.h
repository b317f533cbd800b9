// Copies of the index files under names made of their SHA-256, so that a
// client that read an earlier InRelease still fetches exactly the bytes it
// names after a newer tree has replaced the one it read:
// DIR/by-hash/SHA256/<digest>, a hard link of DIR/NAME.
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/layout.h"
#include "base/output_directory.h"

// How long index files stay fetchable by digest once a newer Release no
// longer names them, unless the settings say otherwise: the
// longest a client may take between reading InRelease and fetching the last
// index it names.
inline constexpr std::chrono::seconds kDefaultByHashRetention{900};

// The value of MKAPTREPO_BY_HASH_RETENTION (whole seconds); none when it is
// empty. Failure: "MKAPTREPO_BY_HASH_RETENTION is not a number of seconds:
// VALUE".
[[nodiscard]] Result<std::optional<std::chrono::seconds>> parseByHashRetention(std::string_view configured);

struct HashedFile {
  std::string relativePath;  // below the distribution directory: "main/binary-amd64/Packages"
  std::string sha256;        // lower-case hexadecimal
};

// Links every file of `files` into by-hash/SHA256 beside it, under `distDir`,
// through descriptors and never through a link. Where no link can be made
// (EMLINK, EPERM, EXDEV) the file is copied instead, the same bytes under the
// same name. Failure: a directory, link or copy that cannot be made, named
// by its path, or a file that changed while it was copied.
[[nodiscard]] Result<void> linkByHash(const OutputDirectory& distDir, std::span<const HashedFile> files);

// When the published tree `distFd` was put in place, in whole seconds since
// the epoch: the change time of its directory, which the rename that
// published it set in the same step as the switch (the file systems Linux
// serves from mark a renamed directory changed; no run changes the
// published tree's own directory again, and a later change, such as a
// chmod, only makes the time later). Where a file system leaves that time
// alone on a rename, it is that of the last entry made in the directory, at
// signing. Failure: "fstat DIST: ...", DIST being `distPath`.
[[nodiscard]] Result<std::time_t> publicationTime(int distFd, const std::string& distPath);

// Carries the by-hash copies that clients may still fetch from the tree
// being replaced (`previousDistFd`, -1 for none; published at
// `previousPublishedAt`, publicationTime) into the new one under `distDir`,
// for each index directory of `layout`: the files the replaced Release named and the
// new one does not, which stop being current when the new tree is
// published, and the older ones that stopped at most `retention` before
// `now`. Each directory's by-hash/superseded records when its carried files
// stopped being current, one line each: "DIGEST SECONDS", or "DIGEST
// published" for those that stop when the tree holding the record is
// published, a time the carry, which comes before the flush and the
// switch, cannot know; the next run takes that time from the tree
// (publicationTime) and writes it out. Run after linkByHash: what the new
// tree names already is never carried. A file that cannot be linked is
// copied, as linkByHash does; one whose bytes are not those its name says
// is not carried. Failures as for linkByHash, and of writing the record.
[[nodiscard]] Result<void> carryByHash(int previousDistFd, std::time_t previousPublishedAt,
                                       const OutputDirectory& distDir, std::time_t now,
                                       std::chrono::seconds retention, const DistLayout& layout);

// The tree a new one replaces, as the carry reads it: its distribution
// directory (-1: none) and when it was published (publicationTime).
struct ReplacedTree {
  int distFd = -1;
  std::time_t publishedAt = 0;
};

// A failure of updateByHash, told by its step: linking the new tree's own
// files, or carrying the replaced tree's.
struct ByHashFailure {
  enum class Step { link, carry } step;
  Error error;
};

// The by-hash step of a run: linkByHash for `files`, then carryByHash from
// `replaced` at the time of the call, for the index directories of `layout`.
[[nodiscard]] std::expected<void, ByHashFailure> updateByHash(const OutputDirectory& distDir,
                                                              std::span<const HashedFile> files,
                                                              const ReplacedTree& replaced,
                                                              std::chrono::seconds retention, const DistLayout& layout);

// For tests: every link that linkByHash and carryByHash try fails with
// `errorNumber` (0: none), as it would for a file at the link limit (EMLINK).
void failLinksForTesting(int errorNumber);
