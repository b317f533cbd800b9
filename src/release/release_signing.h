// Signing the Release file with gpg: an inline-signed InRelease and a
// detached, ASCII-armored Release.gpg.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output_directory.h"
#include "release/signature_check.h"

// Used when neither MKAPTREPO_SIGNING_KEY nor SignWith names a key.
inline constexpr std::string_view kDefaultSigningKey = "8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19";

// Whether `key` names a key as gpg takes it: a fingerprint or key ID in
// hexadecimal (40, 16 or 8 digits, with "0x" before them or "!" after them
// if wanted), or a user ID. No control character (C0, DEL or C1) is taken:
// the key is shown in the log and handed to gpg, and a line feed would
// forge a line. Failure: "SETTING is not a key fingerprint, key ID or user
// ID: REASON", SETTING being `setting` (as "MKAPTREPO_SIGNING_KEY"), REASON
// "it holds a control character" or "it starts with 0x but is not 8, 16 or
// 40 hexadecimal digits".
[[nodiscard]] Result<void> checkSigningKey(std::string_view key, std::string_view setting);

// What `gpg --with-colons --list-secret-keys` said: how many secret keys
// matched, and the fingerprints of each key and its subkeys, primary first.
struct SecretKeyListing {
  size_t secretKeys = 0;
  std::vector<std::string> fingerprints;
  // When each key or subkey of `fingerprints` expires (field 7 of its record,
  // seconds since the epoch); absent for one that does not.
  KeyExpiries expires;
};
[[nodiscard]] SecretKeyListing parseSecretKeyListing(const std::string& colonListing);

// Why a gpg run that failed failed, as far as its status lines tell
// (--status-fd), whatever language it speaks: a key it does not hold as a
// secret key (ERROR or FAILURE with GPG_ERR_NO_SECKEY), a passphrase that
// it could not ask for (GPG_ERR_NO_PIN_ENTRY, a pinentry without a
// terminal, or a pinentry launched or a passphrase asked for in a run that
// failed), or something else.
enum class GpgFailure { other, noSecretKey, passphrase };
[[nodiscard]] GpgFailure classifyGpgFailure(std::string_view statusText);

// The fingerprints (primary, then subkeys) of the one secret key that
// `gpg --batch --status-fd 1 --with-colons --list-secret-keys -- KEY` finds,
// gpg run for at most `gpgTimeLimit` (runCommand's "did not end within ...").
// Run before the pool is scanned, so that a key that cannot sign stops the
// run at once. Failures: no such secret key in the GnuPG home (`gnupgHome`,
// GNUPGHOME's value; empty: gpg's default), a key that matches several, a
// fingerprint the listing does not hold, or gpg failing otherwise.
[[nodiscard]] Result<SecretKeyListing> resolveSigningKey(const std::string& key, const std::string& gnupgHome,
                                                        std::chrono::milliseconds gpgTimeLimit);

// Logs "Signing with GPG key: KEY", then runs, side by side,
//   gpg --batch --pinentry-mode error --status-fd 1 --default-key KEY --clearsign -o DIST/InRelease RELEASE
//   gpg --batch --pinentry-mode error --status-fd 1 --default-key KEY -abs -o DIST/Release.gpg RELEASE
// once both output names are free under DIST (gpg writes by name), and
// checks, while DIST is still `distDir`, what each run reports having made
// (SIG_CREATED): at least one signature, each by the key or one of its
// subkeys and with a digest algorithm apt accepts. gpg signs with another
// key when the named one is missing, so unless every signature names the
// key itself (KEY given as a full fingerprint), the key is resolved (above)
// to tell. The key is exported into `scratchDir` for the checks of the files
// themselves (verifyReleaseSignatures). Each gpg run may take `gpgTimeLimit`.
// Success: the signed Release, `releaseText` being the content of RELEASE,
// whose signatures must hold for `lifetime`. Failure: of InRelease first,
// then of Release.gpg (an output in the way, gpg failing, a key that needs a
// passphrase), of the lookup, a signature that is missing, by another key
// or with a digest apt refuses, or of the export.
[[nodiscard]] Result<SignedRelease> signReleaseFile(const OutputDirectory& distDir, const OutputDirectory& scratchDir,
                                                    const std::string& releasePath, std::string releaseText,
                                                    const std::string& key, const std::string& gnupgHome,
                                                    SignatureLifetime lifetime,
                                                    std::chrono::milliseconds gpgTimeLimit);
