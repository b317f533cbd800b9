#include "release/signature_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "base/external_command.h"
#include "base/file_io.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/text.h"
#include "release/release_writer.h"

namespace {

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

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  while (!line.empty()) {
    const size_t end = line.find(' ');
    if (end != 0) found.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return found;
}

// A public key with its subkeys and signatures is kilobytes, with photo IDs
// some hundred; more than this is no key of any signer's.
constexpr size_t kMaxExportedKeyBytes = size_t{16} << 20;

// Where gpgv puts the text that InRelease signs.
constexpr std::string_view kSignedTextName = "InRelease.text";

// The gpgv run over one signed file, judged; `outputName`, when given, is
// where gpgv writes the signed text (in the scratch directory).
Result<void> verifyFile(const OutputDirectory& distDir, const OutputDirectory& scratchDir, const std::string& name,
                        const std::vector<std::string>& signedFiles, const std::string& outputName,
                        const std::string& key, std::span<const std::string> fingerprints,
                        const SignatureLifetime& lifetime, std::chrono::milliseconds timeLimit) {
  const std::string path = distDir.pathOf(name);
  struct stat status;
  if (::fstatat(distDir.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return fail(path + " is missing");
    return std::unexpected(osError("lstat", path, errno));
  }
  std::vector<std::string> arguments = {"--homedir", scratchDir.path(), "--ignore-time-conflict", "--status-fd", "1",
                                        "--keyring", scratchDir.pathOf(kSigningKeyringName)};
  if (!outputName.empty()) {
    arguments.push_back("--output");
    arguments.push_back(scratchDir.pathOf(outputName));
  }
  arguments.insert(arguments.end(), signedFiles.begin(), signedFiles.end());
  ExternalCommand command = prepareCommand("gpgv", arguments);
  command.limits.timeLimit = timeLimit;
  auto report = runCommandForReport(command);
  if (!report) return fail("failed to verify " + path + ": " + report.error().message);
  return judgeGpgv(parseGpgvStatus(report->stdoutText), report->exitStatus, path, key, fingerprints, lifetime);
}

}  // namespace

Result<void> checkDigestAlgorithm(const std::string& signaturePath, const std::string& number) {
  // apt rejects a Release signed with anything weaker than SHA-256, whatever
  // gpg itself accepts; the digest is gpg.conf's choice, so it is checked.
  if (number == "8" || number == "9" || number == "10") return {};
  return fail("signature in " + signaturePath + " uses digest algorithm " + digestName(number) +
              ", which apt refuses: SHA256 or stronger is needed");
}

Error madeByAnotherKey(const std::string& signaturePath, const std::string& fingerprint, const std::string& key) {
  return Error{"signature in " + signaturePath + " was made by key " + fingerprint + ", not by signing key " + key};
}

GpgvStatus parseGpgvStatus(std::string_view statusText) {
  GpgvStatus status;
  const auto refuse = [&](const char* reason) {
    if (status.refusal.empty()) status.refusal = reason;
  };
  while (!statusText.empty()) {
    const size_t end = statusText.find('\n');
    const std::string_view line = statusText.substr(0, end);
    statusText = end == std::string_view::npos ? std::string_view() : statusText.substr(end + 1);
    const std::vector<std::string_view> fields = words(line);
    if (fields.size() < 2 || fields[0] != "[GNUPG:]") continue;
    const std::string_view keyword = fields[1];
    if (keyword == "VALIDSIG" && fields.size() >= 10) {
      // VALIDSIG FPR DATE TIME EXPIRE VERSION RESERVED PKALGO HASHALGO CLASS [PRIMARY-FPR]
      const std::string_view primary = fields.size() >= 12 ? fields[11] : fields[2];
      // EXPIRE is seconds since the epoch, 0 for none; gpg may write it
      // ISO 8601 ("20241214T092105") instead, which is read here as never:
      // gpgv's own EXPSIG covers a signature already expired.
      const std::time_t expires = std::max<std::time_t>(wholeNumber<std::time_t>(fields[5]).value_or(0), 0);
      status.valid.push_back({std::string(fields[2]), std::string(primary), std::string(fields[9]), expires});
    } else if (keyword == "BADSIG") {
      refuse("BAD signature");
    } else if (keyword == "EXPSIG") {
      refuse("the signature has expired");
    } else if (keyword == "EXPKEYSIG") {
      refuse("the signing key has expired");
    } else if (keyword == "REVKEYSIG") {
      refuse("the signing key is revoked");
    } else if (keyword == "ERRSIG") {
      // ERRSIG KEYID PKALGO HASHALGO CLASS TIME RC [FPR]; RC 9: no public key.
      if (fields.size() >= 8 && fields[7] == "9") {
        if (status.unknownSigner.empty()) status.unknownSigner = std::string(fields.size() >= 9 ? fields[8] : fields[2]);
      } else {
        refuse("the signature cannot be checked");
      }
    } else if (keyword == "NODATA") {
      status.noData = true;
    }
  }
  return status;
}

Result<void> judgeGpgv(const GpgvStatus& status, int exitStatus, const std::string& signaturePath,
                       const std::string& key, std::span<const std::string> fingerprints,
                       const SignatureLifetime& lifetime) {
  const std::string refused = signaturePath + " does not verify: ";
  if (!status.refusal.empty()) return fail(refused + status.refusal);
  if (!status.unknownSigner.empty()) return std::unexpected(madeByAnotherKey(signaturePath, status.unknownSigner, key));
  if (status.noData || (exitStatus == 0 && status.valid.empty())) return fail(refused + "no signature found");
  if (exitStatus != 0) return fail(refused + "gpgv exit status " + std::to_string(exitStatus));
  const auto isSigningKey = [&](const std::string& fingerprint) {
    return std::find(fingerprints.begin(), fingerprints.end(), fingerprint) != fingerprints.end();
  };
  for (const GpgvStatus::Valid& valid : status.valid) {
    if (!isSigningKey(valid.fingerprint) && !isSigningKey(valid.primaryFingerprint)) {
      return std::unexpected(madeByAnotherKey(signaturePath, valid.fingerprint, key));
    }
    if (auto digest = checkDigestAlgorithm(signaturePath, valid.digest); !digest) return digest;
  }
  for (const GpgvStatus::Valid& valid : status.valid) {
    if (valid.expires != 0 && valid.expires < lifetime.until) {
      return fail("signature in " + signaturePath + " expires " + formatReleaseDate(valid.expires) + ", before " +
                  lifetime.what + ": clients would refuse the archive from then on");
    }
    // An expired key makes its signatures refused as an expired signature does.
    for (const std::string* signer : {&valid.fingerprint, &valid.primaryFingerprint}) {
      const auto known = lifetime.keyExpires.find(*signer);
      if (known == lifetime.keyExpires.end() || known->second >= lifetime.until) continue;
      return fail("signing key " + *signer + " of the signature in " + signaturePath + " expires " +
                  formatReleaseDate(known->second) + ", before " + lifetime.what +
                  ": clients would refuse the archive from then on");
    }
  }
  return {};
}

Result<void> exportSigningKey(const OutputDirectory& scratchDir, const std::string& key,
                              const std::string& fingerprint, std::chrono::milliseconds gpgTimeLimit) {
  const std::string failed = "failed to export signing key " + key + ": ";
  const std::string keyringName(kSigningKeyringName);
  auto keyring = scratchDir.createFile(keyringName, O_WRONLY, 0644);
  if (!keyring) return fail(failed + keyring.error().message);
  ExternalCommand command = prepareCommand("gpg", {"--batch", "--export", "--", fingerprint});
  command.limits.timeLimit = gpgTimeLimit;
  // Read, not written straight to the file, so that its size is bounded too.
  command.limits.maxStdoutBytes = kMaxExportedKeyBytes;
  auto exported = runCommandForOutput(command);
  Result<void> written;
  if (exported) written = writeAll(keyring->get(), *exported, scratchDir.pathOf(keyringName));
  auto closed = closeFile(*keyring, scratchDir.pathOf(keyringName));
  if (!exported) return fail(failed + exported.error().message);
  if (!written) return fail(failed + written.error().message);
  if (!closed) return fail(failed + closed.error().message);
  // gpg exports nothing, and says so only as a warning, for a key it lacks.
  if (exported->empty()) return fail(failed + "gpg exported nothing");
  return {};
}

Result<void> verifyReleaseSignatures(const OutputDirectory& distDir, const OutputDirectory& scratchDir,
                                     const SignedRelease& signedRelease, std::chrono::milliseconds gpgTimeLimit) {
  const std::string& releaseText = signedRelease.text;
  const std::string& key = signedRelease.key;
  const std::vector<std::string>& fingerprints = signedRelease.fingerprints;
  const SignatureLifetime& lifetime = signedRelease.lifetime;
  for (const OutputDirectory* dir : {&distDir, &scratchDir}) {
    if (auto inPlace = dir->checkInPlace(); !inPlace) return inPlace;
  }
  const std::string releasePath = distDir.pathOf(kReleaseName);
  const std::string signedTextName(kSignedTextName);
  const auto detached = [&] {
    return verifyFile(distDir, scratchDir, std::string(kReleaseSignatureName),
                      {distDir.pathOf(kReleaseSignatureName), releasePath}, "", key, fingerprints, lifetime,
                      gpgTimeLimit);
  };
  // Two gpgv runs that wait on nothing but themselves: side by side.
  std::future<Result<void>> detachedChecked;
  try {
    detachedChecked = std::async(std::launch::async, detached);
  } catch (const std::system_error&) {
    // No thread to be had: the second check follows the first.
  }
  const std::string inReleasePath = distDir.pathOf(kInReleaseName);
  auto inlineChecked = verifyFile(distDir, scratchDir, std::string(kInReleaseName), {inReleasePath}, signedTextName,
                                  key, fingerprints, lifetime, gpgTimeLimit);
  auto detachedResult = detachedChecked.valid() ? detachedChecked.get() : detached();
  if (!inlineChecked) return inlineChecked;

  // A client takes the text InRelease signs for the Release: it must be
  // that Release, not merely some text signed by the key.
  auto signedText = readSmallFileAt(scratchDir.fd(), signedTextName, releaseText.size(),
                                    scratchDir.pathOf(signedTextName));
  if (!signedText) return std::unexpected(signedText.error());
  if (!*signedText || **signedText != releaseText) {
    return fail(inReleasePath + " signs another text than " + releasePath);
  }
  return detachedResult;
}
