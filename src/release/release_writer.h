// The distribution's Release file: fixed header fields and the MD5, SHA-1 and
// SHA-256 of every file below the distribution directory; then its signing.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/layout.h"
#include "base/output_directory.h"
#include "release/by_hash.h"
#include "release/signature_check.h"

// The Release's own fields when the settings name none.
inline constexpr std::string_view kDefaultOrigin = "Corvane Debian Sid";
inline constexpr std::string_view kDefaultLabel = "Corvane Debian Sid";
inline constexpr std::string_view kDefaultDescription = "Tooling for RiscV, Semiconductor Designs & Private Clouds";

// What the Release says of the archive besides its files. The defaults
// give the Release of an archive without settings.
struct ReleaseFields {
  std::string Origin = std::string(kDefaultOrigin);
  std::string Label = std::string(kDefaultLabel);
  std::string Suite = std::string(kSuite);
  std::string Codename = std::string(kSuite);
  std::string Description = std::string(kDefaultDescription);
  std::string Component = std::string(kComponent);
  std::vector<std::string> Architectures{architectures.begin(), architectures.end()};
  std::optional<std::chrono::seconds> ValidFor;  // Valid-Until: Date plus this
  std::vector<std::string> SignedBy;             // fingerprints, as apt reads Signed-By
  bool NotAutomatic = false;
  bool ButAutomaticUpgrades = false;
};

// "Sat, 14 Dec 2024 09:21:05 +0000": always UTC, always English.
std::string formatReleaseDate(std::time_t when);

// The whole Release text for `distPath` at time `now`: the fields of
// `fields` in the order apt's own archives use (Origin, Label, Suite,
// Codename, Date, Valid-Until, Acquire-By-Hash, Architectures, Components,
// Description, NotAutomatic, ButAutomaticUpgrades, Signed-By; those
// without a value left out), then the checksums. Every file below
// `distPath` is listed with its digest, the bytes digested and its path
// relative to `distPath`, except those named "Release", "InRelease" or
// "Release.gpg" and what "by-hash" directories hold. Failure: "could not
// walk path for checksums: CAUSE".
[[nodiscard]] Result<std::string> buildReleaseContent(const std::string& distPath, std::time_t now,
                                                      const ReleaseFields& fields = {});

// What a run hands the release stage.
struct ReleaseJob {
  const OutputDirectory& distDir;     // the new distribution directory
  const OutputDirectory& scratchDir;  // an empty directory that is never published, for the checks' files
  ReleaseFields fields;
  std::string signingKey;
  std::string gnupgHome;              // GNUPGHOME, for messages; empty: unset
  std::chrono::seconds retention;     // of the by-hash copies
  std::chrono::milliseconds gpgTimeLimit;  // each gpg run
  KeyExpiries keyExpires;             // as the lookup of the signing key before the scan found them
  ReplacedTree replaced;              // the tree the new one replaces
  DistLayout layout;
};

// Checks that the distribution directory is still where its name leads (the
// walk goes by name), creates Release in it (0644, never over an existing
// file or through a link) in one write, then signs it into InRelease and
// Release.gpg (signReleaseFile) while the by-hash step (updateByHash) runs
// beside it. Success: the signed Release, for verifyReleaseSignatures, whose
// signatures must hold until its Valid-Until, or without ValidFor, until the
// retention after its Date, while clients may still fetch what it names; so
// must the keys that made them. Failure: of the carry (Step::carry), or of
// anything else (Step::link): the Release, its walk, its links, its signing.
[[nodiscard]] std::expected<SignedRelease, ByHashFailure> generateAndSignReleaseFile(const ReleaseJob& job);
