#include "release/release_signing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/external_command.h"
#include "base/layout.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "release/signature_check.h"

namespace {

std::vector<std::string> splitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(separator, start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// gpg writes by name: it could write through a name that appeared under
// dists/sid since it was made (or stop to ask about overwriting it), or into
// a tree swapped in for dists/sid. Both are checked right before it runs.
Result<void> checkOutputFree(const OutputDirectory& distDir, const std::string& path) {
  if (auto inPlace = distDir.checkInPlace(); !inPlace) return inPlace;
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0) return fail("output file exists already: " + path);
  if (errno != ENOENT) return std::unexpected(osError("lstat", path, errno));
  return {};
}

// A signature that a signing run reports having made: the fingerprint of
// the (sub)key that made it and its digest algorithm number.
struct MadeSignature {
  std::string fingerprint;
  std::string digest;
};

// The SIG_CREATED lines of gpg's status output:
// "[GNUPG:] SIG_CREATED TYPE PK_ALGO HASH_ALGO CLASS TIME FINGERPRINT".
std::vector<MadeSignature> madeSignatures(const std::string& status) {
  std::vector<MadeSignature> made;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = splitFields(line, ' ');
    if (words.size() < 8 || words[0] != "[GNUPG:]" || words[1] != "SIG_CREATED") continue;
    made.push_back({words[7], words[4]});
  }
  return made;
}

// KEY written as a full fingerprint ("0x" and letter case aside), in the
// form gpg reports fingerprints in; empty for any other way to name a key.
std::string asFingerprint(std::string_view key) {
  if (key.starts_with("0x") || key.starts_with("0X")) key.remove_prefix(2);
  if (key.size() != 40) return {};
  std::string fingerprint;
  for (char c : key) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
    fingerprint += c;
  }
  return fingerprint;
}

// The GnuPG home gpg reads, as the user would recognise it.
std::string shownGnupgHome(const std::string& home) {
  if (home.empty()) return "~/.gnupg";
  return escapeControlCharacters(home);
}

Error noSecretKey(const std::string& key, const std::string& gnupgHome) {
  return Error{"no secret key " + key + " in the GnuPG home " + shownGnupgHome(gnupgHome) +
               " (choose the signing key with SignWith in mkaptrepo.conf or MKAPTREPO_SIGNING_KEY)"};
}

// Runs one signing command, its status output (standard output: the
// signature goes to the file) captured.
Result<std::string> sign(const std::string& key, std::string_view mode, const std::string& outputPath,
                         const std::string& releasePath, std::chrono::milliseconds timeLimit) {
  // Never a question: a key whose passphrase the agent does not hold fails
  // at once instead of waiting for a pinentry that nobody answers.
  ExternalCommand signing = prepareCommand(
      "gpg", {"--batch", "--pinentry-mode", "error", "--status-fd", "1", "--default-key", key, std::string(mode),
              "-o", outputPath, releasePath});
  signing.limits.timeLimit = timeLimit;
  auto run = runCommandForReport(signing);
  if (!run) return std::unexpected(run.error());
  if (run->exitStatus == 0) return std::move(run->stdoutText);
  // gpg's own words ("No pinentry") give no hint of what works unattended.
  if (classifyGpgFailure(run->stdoutText) == GpgFailure::passphrase) {
    return fail("signing key " + key +
                " needs a passphrase and no one can type it here; see UNATTENDED SIGNING in mkaptrepo(1)");
  }
  return std::unexpected(exitStatusFailure(signing, *run));
}

// Who signs is decided once per run, and only where the signing runs' own
// report does not settle it: the key named by its full fingerprint made
// every signature.
class SignerCheck {
 public:
  SignerCheck(std::string key, std::string gnupgHome, std::chrono::milliseconds gpgTimeLimit)
      : key_(std::move(key)),
        fingerprint_(asFingerprint(key_)),
        gnupgHome_(std::move(gnupgHome)),
        gpgTimeLimit_(gpgTimeLimit) {}

  // Every signature in `signaturePath` must come from the key or one of its
  // subkeys and use a digest apt accepts.
  Result<void> check(const std::string& signaturePath, const std::vector<MadeSignature>& made) {
    if (made.empty()) return fail("no valid signature in " + signaturePath);
    for (const MadeSignature& signature : made) {
      if (signature.fingerprint != fingerprint_) {
        auto fingerprints = lookUp();
        if (!fingerprints) return std::unexpected(fingerprints.error());
        if (std::find((*fingerprints)->begin(), (*fingerprints)->end(), signature.fingerprint) == (*fingerprints)->end()) {
          return std::unexpected(madeByAnotherKey(signaturePath, signature.fingerprint, key_));
        }
      }
      if (auto digest = checkDigestAlgorithm(signaturePath, signature.digest); !digest) return digest;
    }
    return {};
  }

  // The fingerprints known to be the key's: those looked up, or the key's
  // own when it was named by it and nothing else needed a lookup.
  Result<std::vector<std::string>> fingerprints() {
    if (!fingerprints_ && !fingerprint_.empty()) return std::vector<std::string>{fingerprint_};
    auto fingerprints = lookUp();
    if (!fingerprints) return std::unexpected(fingerprints.error());
    return **fingerprints;
  }

  // The key's fingerprints, looked up the first time they are needed.
  Result<const std::vector<std::string>*> lookUp() {
    if (!fingerprints_) {
      auto resolved = resolveSigningKey(key_, gnupgHome_, gpgTimeLimit_);
      if (!resolved) return std::unexpected(resolved.error());
      fingerprints_ = std::move(resolved->fingerprints);
    }
    return &*fingerprints_;
  }

 private:
  std::string key_;
  std::string fingerprint_;
  std::string gnupgHome_;
  std::chrono::milliseconds gpgTimeLimit_;
  std::optional<std::vector<std::string>> fingerprints_;
};

}  // namespace

Result<void> checkSigningKey(std::string_view key, std::string_view setting) {
  const std::string refused = std::string(setting) + " is not a key fingerprint, key ID or user ID: ";
  for (size_t at = 0; at < key.size(); ++at) {
    if (isControlCharacter(key[at]) || isC1ControlAt(key, at)) return fail(refused + "it holds a control character");
  }
  // gpg takes "0x" only before a key ID or fingerprint; after it, anything else is refused by gpg itself.
  if (key.starts_with("0x") || key.starts_with("0X")) {
    std::string_view digits = key.substr(2);
    if (digits.ends_with('!')) digits.remove_suffix(1);
    const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!hex || (digits.size() != 8 && digits.size() != 16 && digits.size() != 40)) {
      return fail(refused + "it starts with 0x but is not 8, 16 or 40 hexadecimal digits");
    }
  }
  return {};
}

SecretKeyListing parseSecretKeyListing(const std::string& colonListing) {
  SecretKeyListing listing;
  bool fingerprintFollows = false;
  std::time_t expires = 0;
  std::istringstream lines(colonListing);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = splitFields(line, ':');
    if (fields[0] == "sec" || fields[0] == "ssb") {
      if (fields[0] == "sec") ++listing.secretKeys;
      fingerprintFollows = true;
      expires = fields.size() > 6 ? wholeNumber<std::time_t>(fields[6]).value_or(0) : 0;
    } else if (fields[0] == "fpr" && fingerprintFollows) {
      if (fields.size() > 9 && !fields[9].empty()) {
        listing.fingerprints.push_back(fields[9]);
        if (expires > 0) listing.expires[fields[9]] = expires;
      }
      fingerprintFollows = false;
    } else if (fields[0] == "pub" || fields[0] == "sub") {
      fingerprintFollows = false;
    }
  }
  return listing;
}

GpgFailure classifyGpgFailure(std::string_view statusText) {
  // gpg-error codes, the source in their top byte aside.
  constexpr unsigned kNoSecretKey = 17;           // GPG_ERR_NO_SECKEY
  constexpr unsigned kNoPinentry = 85;            // GPG_ERR_NO_PIN_ENTRY
  constexpr unsigned kNoTerminal = 0x8000 | 102;  // GPG_ERR_ENOTTY: a pinentry without a terminal
  bool asked = false;
  GpgFailure failure = GpgFailure::other;
  std::istringstream lines{std::string(statusText)};
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = splitFields(line, ' ');
    if (words.size() < 2 || words[0] != "[GNUPG:]") continue;
    if (words[1] == "PINENTRY_LAUNCHED" || words[1] == "NEED_PASSPHRASE") asked = true;
    // "[GNUPG:] ERROR keylist.getkey 17", "[GNUPG:] FAILURE sign 67108949"
    if ((words[1] != "ERROR" && words[1] != "FAILURE") || words.size() < 4) continue;
    std::optional<unsigned long> parsed = wholeNumber<unsigned long>(words[3]);
    if (!parsed) continue;
    const unsigned long code = *parsed & 0xFFFF;
    if (code == kNoSecretKey) return GpgFailure::noSecretKey;
    if (code == kNoPinentry || code == kNoTerminal) failure = GpgFailure::passphrase;
  }
  return asked ? GpgFailure::passphrase : failure;
}

Result<SecretKeyListing> resolveSigningKey(const std::string& key, const std::string& gnupgHome,
                                           std::chrono::milliseconds gpgTimeLimit) {
  // The status lines tell a missing key in any language.
  ExternalCommand lookup =
      prepareCommand("gpg", {"--batch", "--status-fd", "1", "--with-colons", "--list-secret-keys", "--", key});
  lookup.limits.timeLimit = gpgTimeLimit;
  auto listing = runCommandForReport(lookup);
  const std::string failed = "failed to look up signing key " + key + ": ";
  if (!listing) return fail(failed + listing.error().message);
  if (listing->exitStatus != 0) {
    if (classifyGpgFailure(listing->stdoutText) == GpgFailure::noSecretKey) {
      return std::unexpected(noSecretKey(key, gnupgHome));
    }
    return fail(failed + exitStatusFailure(lookup, *listing).message);
  }
  SecretKeyListing parsed = parseSecretKeyListing(listing->stdoutText);
  if (parsed.secretKeys == 0 || parsed.fingerprints.empty()) return std::unexpected(noSecretKey(key, gnupgHome));
  if (parsed.secretKeys > 1) {
    return fail("signing key " + key + " matches " + std::to_string(parsed.secretKeys) + " secret keys, not one");
  }
  // A key named by its fingerprint is that key or one of its subkeys: a
  // listing of another says the gpg run is not the one it should be.
  if (const std::string fingerprint = asFingerprint(key);
      !fingerprint.empty() &&
      std::find(parsed.fingerprints.begin(), parsed.fingerprints.end(), fingerprint) == parsed.fingerprints.end()) {
    return fail("signing key " + key + " is not among the keys gpg lists for it: " + parsed.fingerprints.front());
  }
  return parsed;
}

Result<SignedRelease> signReleaseFile(const OutputDirectory& distDir, const OutputDirectory& scratchDir,
                                      const std::string& releasePath, std::string releaseText, const std::string& key,
                                      const std::string& gnupgHome, SignatureLifetime lifetime,
                                      std::chrono::milliseconds gpgTimeLimit) {
  const std::string& distPath = distDir.path();
  logLine("Signing with GPG key: " + key);

  const std::string inReleasePath = joinPath(distPath, kInReleaseName);
  if (auto free = checkOutputFree(distDir, inReleasePath); !free) {
    return fail("failed to create InRelease: " + free.error().message);
  }
  const std::string releaseGpgPath = joinPath(distPath, kReleaseSignatureName);
  if (auto free = checkOutputFree(distDir, releaseGpgPath); !free) {
    return fail("failed to create Release.gpg: " + free.error().message);
  }

  // The two runs wait mostly on the agent: side by side they take the time of one.
  const auto signDetached = [&] { return sign(key, "-abs", releaseGpgPath, releasePath, gpgTimeLimit); };
  std::future<Result<std::string>> detached;
  try {
    detached = std::async(std::launch::async, signDetached);
  } catch (const std::system_error&) {
    // No thread to be had: the second run follows the first.
  }
  // The public key for the checks, beside them when the key is named by its
  // fingerprint; otherwise once the lookup has told which key it is.
  const std::string keyFingerprint = asFingerprint(key);
  std::future<Result<void>> exported;
  if (!keyFingerprint.empty()) {
    try {
      exported = std::async(std::launch::async, [&] { return exportSigningKey(scratchDir, key, keyFingerprint, gpgTimeLimit); });
    } catch (const std::system_error&) {
      // Made after the signing runs instead.
    }
  }
  auto clearSigned = sign(key, "--clearsign", inReleasePath, releasePath, gpgTimeLimit);
  auto detachedSigned = detached.valid() ? detached.get() : signDetached();
  std::optional<Result<void>> exportedKey;
  if (exported.valid()) exportedKey = exported.get();

  SignerCheck signer(key, gnupgHome, gpgTimeLimit);
  if (!clearSigned || !detachedSigned) {
    // gpg's reason is often a key it does not hold: the lookup says so best.
    if (auto known = signer.lookUp(); !known) return std::unexpected(known.error());
    if (!clearSigned) return fail("failed to create InRelease: " + clearSigned.error().message);
    return fail("failed to create Release.gpg: " + detachedSigned.error().message);
  }
  if (auto inPlace = distDir.checkInPlace(); !inPlace) return std::unexpected(inPlace.error());
  for (const auto& [path, report] : {std::pair(&inReleasePath, &*clearSigned), std::pair(&releaseGpgPath, &*detachedSigned)}) {
    if (auto checked = signer.check(*path, madeSignatures(*report)); !checked) return std::unexpected(checked.error());
  }

  auto fingerprints = signer.fingerprints();
  if (!fingerprints) return std::unexpected(fingerprints.error());
  if (!exportedKey) exportedKey = exportSigningKey(scratchDir, key, fingerprints->front(), gpgTimeLimit);
  if (!*exportedKey) return std::unexpected(exportedKey->error());
  return SignedRelease{std::move(releaseText), key, std::move(*fingerprints), std::move(lifetime)};
}
