// Signing the Release file with gpg: an inline-signed InRelease and a
// detached, ASCII-armored Release.gpg.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Used when MKAPTREPO_SIGNING_KEY is unset or empty.
inline constexpr std::string_view kDefaultSigningKey = "8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19";

// The key that signs: MKAPTREPO_SIGNING_KEY, or the default above.
std::string signingKey();

// Logs "Signing with GPG key: KEY", then runs
//   gpg --default-key KEY --clearsign -o DIST/InRelease RELEASE
//   gpg --default-key KEY -abs -o DIST/Release.gpg RELEASE
// one after the other. Failures: "failed to create InRelease: CAUSE" (the
// second run is not attempted), "failed to create Release.gpg: CAUSE".
[[nodiscard]] Result<void> signReleaseFile(const std::string& distPath, const std::string& releasePath);
