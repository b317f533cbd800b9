// Checking InRelease and Release.gpg before they are published, as clients
// check them: gpgv against a keyring that holds only the signing key. What a
// signing run reports having made is gpg's word (or that of whatever answers
// to its name); these checks are of the files themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output_directory.h"

// apt refuses a signature made with a digest weaker than SHA-256. `number`
// is the OpenPGP algorithm number as gpg's status lines give it. Failure:
// "signature in PATH uses digest algorithm SHA1, which apt refuses: SHA256
// or stronger is needed" (MD5, RIPEMD160, SHA224, or "number N").
[[nodiscard]] Result<void> checkDigestAlgorithm(const std::string& signaturePath, const std::string& number);

// "signature in PATH was made by key FPR, not by signing key KEY".
Error madeByAnotherKey(const std::string& signaturePath, const std::string& fingerprint, const std::string& key);

// What gpgv's status lines say of the signatures in one file.
struct GpgvStatus {
  struct Valid {
    std::string fingerprint;         // of the key or subkey that made it
    std::string primaryFingerprint;  // of its primary key
    std::string digest;              // the OpenPGP digest algorithm number
    std::time_t expires = 0;         // when the signature itself expires; 0: never
  };
  std::vector<Valid> valid;   // VALIDSIG, one per good signature
  std::string refusal;        // the first reason a client refuses the file, as below; empty for none
  std::string unknownSigner;  // a signature by a key the keyring lacks: its fingerprint, or key ID
  bool noData = false;        // NODATA: no signature where one was looked for
};

// Reads the "[GNUPG:] " lines of gpgv's status output; other lines are
// passed over. The refusals: "BAD signature" (BADSIG), "the signature has
// expired" (EXPSIG), "the signing key has expired" (EXPKEYSIG), "the signing
// key is revoked" (REVKEYSIG), "the signature cannot be checked" (ERRSIG for
// any reason but a missing key, which sets unknownSigner).
[[nodiscard]] GpgvStatus parseGpgvStatus(std::string_view statusText);

// When keys expire, by fingerprint (seconds since the epoch); a key that
// does not expire is absent.
using KeyExpiries = std::map<std::string, std::time_t>;

// How long the signatures must hold: until `until` (0: no bound), which
// `what` names in a refusal ("Valid-Until (DATE)"); neither they nor the key
// that made them, or its primary key, may expire before (`keyExpires`).
struct SignatureLifetime {
  std::time_t until = 0;
  std::string what;
  KeyExpiries keyExpires;
};

// The verdict on the file `signaturePath` from gpgv's exit status and status
// lines: success for a run that exited 0 having found at least one valid
// signature, each by a key of `fingerprints` (matched by the signing key's
// fingerprint or its primary key's) with a digest apt accepts. Failures, in
// this order: "PATH does not verify: REFUSAL", madeByAnotherKey for the
// unknown signer, "PATH does not verify: no signature found" (NODATA, or no
// valid signature at all), "PATH does not verify: gpgv exit status N",
// madeByAnotherKey for a valid signature by another key, then
// checkDigestAlgorithm's failure, then for a signature that expires before
// `lifetime.until`: "signature in PATH expires DATE, before WHAT: clients
// would refuse the archive from then on".
[[nodiscard]] Result<void> judgeGpgv(const GpgvStatus& status, int exitStatus, const std::string& signaturePath,
                                     const std::string& key, std::span<const std::string> fingerprints,
                                     const SignatureLifetime& lifetime = {});

// A Release signed into InRelease and Release.gpg, and what its checks
// need to know: its text and the key that was to sign it.
struct SignedRelease {
  std::string text;                       // the content of DIST/Release
  std::string key;                        // as configured (SignWith, MKAPTREPO_SIGNING_KEY)
  std::vector<std::string> fingerprints;  // the key's own, and its subkeys' where looked up
  SignatureLifetime lifetime;             // how long its signatures must hold
};

// The name of the keyring file the checks use, in the scratch directory.
inline constexpr std::string_view kSigningKeyringName = "signing-key.gpg";

// Writes the public key of `fingerprint` (and its subkeys) into
// SCRATCH/signing-key.gpg, created new in `scratchDir`:
//   gpg --batch --export -- FINGERPRINT
// for at most `gpgTimeLimit`, what it exports read (at most 16 MiB) and
// then written. Failures: "failed to export signing key KEY: CAUSE" (CAUSE
// "open ...", the command's failure, "output larger than 16 MiB" among
// them, "write ...", "close ...", or "gpg exported nothing").
[[nodiscard]] Result<void> exportSigningKey(const OutputDirectory& scratchDir, const std::string& key,
                                            const std::string& fingerprint, std::chrono::milliseconds gpgTimeLimit);

// Checks `signed`, side by side and while both directories are where their
// names lead (gpgv goes by name), with the keyring exportSigningKey wrote:
//   gpgv --homedir SCRATCH --ignore-time-conflict --status-fd 1 --keyring SCRATCH/signing-key.gpg
//        --output SCRATCH/InRelease.text DIST/InRelease
//   gpgv --homedir SCRATCH --ignore-time-conflict --status-fd 1 --keyring SCRATCH/signing-key.gpg
//        DIST/Release.gpg DIST/Release
// each for at most `gpgTimeLimit` and judged by judgeGpgv (with the key,
// fingerprints and lifetime of `signed`), and
// that the text InRelease signs (as gpgv gives it, dash-escaping undone) is
// the Release text byte for byte. Writes only into `scratchDir`. Failures, those
// of InRelease first: "PATH is missing", "failed to verify PATH: CAUSE" (gpgv
// could not be run, was ended by a signal or did not end in time), judgeGpgv's, "DIST/InRelease
// signs another text than DIST/Release", "DIR was replaced during the run",
// "read ...".
[[nodiscard]] Result<void> verifyReleaseSignatures(const OutputDirectory& distDir, const OutputDirectory& scratchDir,
                                                   const SignedRelease& signedRelease,
                                                   std::chrono::milliseconds gpgTimeLimit);
