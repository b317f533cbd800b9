// The settings a run goes by: the repository's settings file, with the
// environment variables that override it for one run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/layout.h"
#include "driver/settings.h"
#include "release/release_writer.h"

// "dists/sid": the distribution directory the settings name.
std::string distPathOf(const RepositorySettings& settings);

struct RunSettings {
  RepositorySettings Repository;  // as the file gives them, for the Release and the layout
  std::string SigningKey;         // MKAPTREPO_SIGNING_KEY, else SignWith, else the built-in key
  std::chrono::seconds ByHashRetention{0};
  std::optional<std::string> Cache;  // MKAPTREPO_CACHE ("off": none), else Cache; none: no cache
  bool AllowEmpty = false;
  std::string GnupgHome;           // GNUPGHOME; empty: unset (gpg's own default)
  // Where a relative cache path is taken: $XDG_CACHE_HOME, else
  // $HOME/.cache; empty when neither is an absolute path.
  std::string UserCacheDirectory;

  // dists/<Codename>, its component and architectures.
  DistLayout layout() const;
  ReleaseFields releaseFields() const;
};

// The value of an environment variable; null when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The process environment (std::getenv).
const char* processEnvironment(const char* name);

// `file` with what the environment sets over it: MKAPTREPO_SIGNING_KEY over
// SignWith, MKAPTREPO_BY_HASH_RETENTION over ByHashRetention,
// MKAPTREPO_CACHE over Cache, MKAPTREPO_ALLOW_EMPTY over AllowEmpty; an
// empty variable counts as unset. GNUPGHOME, XDG_CACHE_HOME and HOME are
// read here too (a relative value of the latter two is ignored, as the XDG
// base directories say). Failures, each naming the variable:
// checkSigningKey's with "MKAPTREPO_SIGNING_KEY", parseByHashRetention's,
// parseAllowEmpty's.
[[nodiscard]] Result<RunSettings> resolveRunSettings(RepositorySettings file, const EnvironmentLookup& environment);
