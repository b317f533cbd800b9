// The distribution's Release file: fixed header fields and the MD5, SHA-1 and
// SHA-256 of every file below the distribution directory; then its signing.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "base/error.h"
#include "base/output_directory.h"
#include "release/signature_check.h"

// "Sat, 14 Dec 2024 09:21:05 +0000": always UTC, always English.
std::string formatReleaseDate(std::time_t when);

// The whole Release text for `distPath` at time `now`. Every file below
// `distPath` is listed with its digest, the bytes digested and its path
// relative to `distPath`, except those named "Release", "InRelease" or
// "Release.gpg" and what "by-hash" directories hold. Failure: "could not
// walk path for checksums: CAUSE".
[[nodiscard]] Result<std::string> buildReleaseContent(const std::string& distPath, std::time_t now);

// Checks that `distDir` is still where its name leads (the walk goes by
// name), creates Release in it (0644, never over an existing file or through
// a link) in one write, links every file it lists into by-hash/SHA256
// beside it, then signs it into InRelease and Release.gpg (signReleaseFile,
// with `scratchDir`, an empty directory that is never published, for the
// files of the checks, and `gpgTimeLimit` for each gpg run). Success: the signed Release, for
// verifyReleaseSignatures. Failures: "DIST was replaced during the run", the
// walk's, "failed to write Release file: CAUSE", those of linkByHash and
// those of the signing.
[[nodiscard]] Result<SignedRelease> generateAndSignReleaseFile(const OutputDirectory& distDir,
                                                               const OutputDirectory& scratchDir,
                                                               std::chrono::milliseconds gpgTimeLimit);
