#include "release/release_signing.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/external_command.h"
#include "base/layout.h"
#include "base/log.h"
#include "base/path.h"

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

// The name of an OpenPGP digest algorithm number, as gpg's status lines give it.
std::string digestName(const std::string& number) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames = {{
      {"1", "MD5"},
      {"2", "SHA1"},
      {"3", "RIPEMD160"},
      {"8", "SHA256"},
      {"9", "SHA384"},
      {"10", "SHA512"},
      {"11", "SHA224"},
  }};
  for (const auto& [known, name] : kNames) {
    if (known == number) return std::string(name);
  }
  return "number " + number;
}

// apt rejects a Release signed with anything weaker than SHA-256, whatever
// gpg itself accepts; the digest is gpg.conf's choice, so it is checked.
bool aptAcceptsDigest(const std::string& number) {
  return number == "8" || number == "9" || number == "10";
}

// Checks one signature file: gpg must find it valid, every signature in it
// must come from the key or one of its subkeys, and use a digest apt accepts.
Result<void> verifySignature(const std::vector<std::string>& files, const std::string& key,
                             const std::vector<std::string>& fingerprints) {
  std::vector<std::string> arguments = {"--batch", "--status-fd", "1", "--verify"};
  arguments.insert(arguments.end(), files.begin(), files.end());
  const std::string& signaturePath = files.front();
  auto status = runCommandForOutput(prepareCommand("gpg", arguments));
  if (!status) return fail("failed to verify " + signaturePath + ": " + status.error().message);

  bool found = false;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = splitFields(line, ' ');
    if (words.size() < 3 || words[0] != "[GNUPG:]" || words[1] != "VALIDSIG") continue;
    found = true;
    const std::string& signer = words[2];
    // The primary key's fingerprint closes the line; it names the signer best.
    const std::string& signerKey = words.size() >= 12 ? words[11] : signer;
    if (std::find(fingerprints.begin(), fingerprints.end(), signer) == fingerprints.end()) {
      std::string message = "signature in " + signaturePath;
      message += " was made by key " + signerKey;
      message += ", not by signing key " + key;
      return fail(std::move(message));
    }
    const std::string digest = words.size() >= 10 ? words[9] : std::string("unknown");
    if (!aptAcceptsDigest(digest)) {
      return fail("signature in " + signaturePath + " uses digest algorithm " + digestName(digest) +
                  ", which apt refuses: SHA256 or stronger is needed");
    }
  }
  if (!found) return fail("no valid signature in " + signaturePath);
  return {};
}

}  // namespace

std::string signingKey() {
  const char* configured = std::getenv("MKAPTREPO_SIGNING_KEY");
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(kDefaultSigningKey);
}

SecretKeyListing parseSecretKeyListing(const std::string& colonListing) {
  SecretKeyListing listing;
  bool fingerprintFollows = false;
  std::istringstream lines(colonListing);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = splitFields(line, ':');
    if (fields[0] == "sec" || fields[0] == "ssb") {
      if (fields[0] == "sec") ++listing.secretKeys;
      fingerprintFollows = true;
    } else if (fields[0] == "fpr" && fingerprintFollows) {
      if (fields.size() > 9 && !fields[9].empty()) listing.fingerprints.push_back(fields[9]);
      fingerprintFollows = false;
    } else if (fields[0] == "pub" || fields[0] == "sub") {
      fingerprintFollows = false;
    }
  }
  return listing;
}

Result<std::vector<std::string>> resolveSigningKey(const std::string& key) {
  auto listing =
      runCommandForOutput(prepareCommand("gpg", {"--batch", "--with-colons", "--list-secret-keys", "--", key}));
  if (!listing) return fail("failed to look up signing key " + key + ": " + listing.error().message);
  SecretKeyListing parsed = parseSecretKeyListing(*listing);
  if (parsed.secretKeys == 0 || parsed.fingerprints.empty()) {
    return fail("signing key " + key + " matches no secret key");
  }
  if (parsed.secretKeys > 1) {
    return fail("signing key " + key + " matches " + std::to_string(parsed.secretKeys) + " secret keys, not one");
  }
  return std::move(parsed.fingerprints);
}

Result<void> signReleaseFile(const OutputDirectory& distDir, const std::string& releasePath) {
  const std::string& distPath = distDir.path();
  const std::string key = signingKey();
  logLine("Signing with GPG key: " + key);
  // gpg signs with some other secret key when the named one is missing: make
  // sure it names exactly one before, and check who signed after.
  auto fingerprints = resolveSigningKey(key);
  if (!fingerprints) return std::unexpected(fingerprints.error());

  const std::string inReleasePath = joinPath(distPath, kInReleaseName);
  if (auto free = checkOutputFree(distDir, inReleasePath); !free) {
    return fail("failed to create InRelease: " + free.error().message);
  }
  // Never a question: a key whose passphrase the agent does not hold fails
  // at once instead of waiting for a pinentry that nobody answers.
  ExternalCommand cmdClearSign = prepareCommand(
      "gpg", {"--batch", "--pinentry-mode", "error", "--default-key", key, "--clearsign", "-o", inReleasePath,
              releasePath});
  if (auto signed_ = runCommand(cmdClearSign); !signed_) {
    return fail("failed to create InRelease: " + signed_.error().message);
  }

  const std::string releaseGpgPath = joinPath(distPath, kReleaseSignatureName);
  if (auto free = checkOutputFree(distDir, releaseGpgPath); !free) {
    return fail("failed to create Release.gpg: " + free.error().message);
  }
  ExternalCommand cmdDetachedSign = prepareCommand(
      "gpg", {"--batch", "--pinentry-mode", "error", "--default-key", key, "-abs", "-o", releaseGpgPath,
              releasePath});
  if (auto signed_ = runCommand(cmdDetachedSign); !signed_) {
    return fail("failed to create Release.gpg: " + signed_.error().message);
  }

  if (auto inPlace = distDir.checkInPlace(); !inPlace) return inPlace;
  if (auto verified = verifySignature({inReleasePath}, key, *fingerprints); !verified) return verified;
  return verifySignature({releaseGpgPath, releasePath}, key, *fingerprints);
}
