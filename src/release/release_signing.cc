#include "release/release_signing.h"

#include <cstdlib>

#include "base/external_command.h"
#include "base/layout.h"
#include "base/log.h"
#include "base/path.h"

std::string signingKey() {
  const char* configured = std::getenv("MKAPTREPO_SIGNING_KEY");
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(kDefaultSigningKey);
}

Result<void> signReleaseFile(const std::string& distPath, const std::string& releasePath) {
  const std::string key = signingKey();
  logLine("Signing with GPG key: " + key);

  const std::string inReleasePath = joinPath(distPath, kInReleaseName);
  ExternalCommand cmdClearSign =
      prepareCommand("gpg", {"--default-key", key, "--clearsign", "-o", inReleasePath, releasePath});
  if (auto signed_ = runCommand(cmdClearSign); !signed_) {
    return fail("failed to create InRelease: " + signed_.error().message);
  }

  const std::string releaseGpgPath = joinPath(distPath, kReleaseSignatureName);
  ExternalCommand cmdDetachedSign =
      prepareCommand("gpg", {"--default-key", key, "-abs", "-o", releaseGpgPath, releasePath});
  if (auto signed_ = runCommand(cmdDetachedSign); !signed_) {
    return fail("failed to create Release.gpg: " + signed_.error().message);
  }
  return {};
}
