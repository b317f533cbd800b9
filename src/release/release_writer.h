// The distribution's Release file: fixed header fields and the MD5, SHA-1 and
// SHA-256 of every file below the distribution directory; then its signing.
#pragma once

#include <ctime>
#include <string>

#include "base/error.h"

// "Sat, 14 Dec 2024 09:21:05 +0000": always UTC, always English.
std::string formatReleaseDate(std::time_t when);

// The whole Release text for `distPath` at time `now`. Every file below
// `distPath` is listed with its digest, the bytes digested and its path
// relative to `distPath`, except those named "Release", "InRelease" or
// "Release.gpg". Failure: "could not walk path for checksums: CAUSE".
[[nodiscard]] Result<std::string> buildReleaseContent(const std::string& distPath, std::time_t now);

// Writes distPath/Release (0644 for a new file) in one write, then signs it
// into InRelease and Release.gpg. Failures: the walk's, "failed to write
// Release file: CAUSE", and those of the signing.
[[nodiscard]] Result<void> generateAndSignReleaseFile(const std::string& distPath);
