/*
 * Merges the repository's settings file with the environment into the RunSettings of one run, and
 * derives the distribution's layout and the Release fields from the result. resolveRunSettings
 * asks the variable first and the file next, and stops at the first variable it refuses. The
 * file's settings are kept unmerged in Repository, which is what layout() and releaseFields()
 * read.
 */
#include "driver/run_settings.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "driver/empty_pool.h"
#include "release/by_hash.h"
#include "release/release_signing.h"

std::string distPathOf(const RepositorySettings& settings) { return "dists/" + settings.Codename; }

DistLayout RunSettings::layout() const {
  return DistLayout{distPathOf(Repository), Repository.Component, Repository.Architectures};
}

ReleaseFields RunSettings::releaseFields() const {
  const RepositorySettings& r = Repository;
  // Filled by position, so the order must follow the declaration of ReleaseFields; two strings
  // swapped would still compile.
  return ReleaseFields{r.Origin,        r.Label,    r.Suite,        r.Codename,
                       r.Description,   r.Component, r.Architectures, r.ValidFor,
                       r.SignedBy,      r.NotAutomatic, r.ButAutomaticUpgrades};
}

const char* processEnvironment(const char* name) {
  return std::getenv(name);
}

Result<RunSettings> resolveRunSettings(RepositorySettings file, const EnvironmentLookup& environment) {
  // Null becomes an empty view, so unset and empty are one case from here on.
  const auto variable = [&](const char* name) {
    const char* value = environment(name);
    return std::string_view(value == nullptr ? "" : value);
  };
  RunSettings run;
  const std::string_view key = variable("MKAPTREPO_SIGNING_KEY");
  if (!key.empty()) {
    if (auto checked = checkSigningKey(key, "MKAPTREPO_SIGNING_KEY"); !checked) return std::unexpected(checked.error());
    run.SigningKey = std::string(key);
  } else {
    // The file's key was checked as it was read.
    run.SigningKey = file.SignWith.value_or(std::string(kDefaultSigningKey));
  }

  auto retention = parseByHashRetention(variable("MKAPTREPO_BY_HASH_RETENTION"));
  if (!retention) return std::unexpected(retention.error());
  // A retention of 0 in the variable is a value, not an absence, and so wins over the file's.
  run.ByHashRetention = retention->value_or(file.ByHashRetention.value_or(kDefaultByHashRetention));

  const std::string_view cache = variable("MKAPTREPO_CACHE");
  if (cache == "off") {
    run.Cache.reset();
  } else {
    run.Cache = cache.empty() ? file.Cache : std::optional<std::string>(std::string(cache));
  }

  auto allowEmpty = parseAllowEmpty(variable("MKAPTREPO_ALLOW_EMPTY"));
  if (!allowEmpty) return std::unexpected(allowEmpty.error());
  run.AllowEmpty = allowEmpty->value_or(file.AllowEmpty);
  run.GnupgHome = std::string(variable("GNUPGHOME"));
  // A relative XDG_CACHE_HOME falls through to HOME; with neither absolute, the directory stays
  // empty.
  if (const std::string_view cacheHome = variable("XDG_CACHE_HOME"); cacheHome.starts_with('/')) {
    run.UserCacheDirectory = std::string(cacheHome);
  } else if (const std::string_view home = variable("HOME"); home.starts_with('/')) {
    run.UserCacheDirectory = std::string(home) + "/.cache";
  }

  // Moved only now, since the fallbacks above still read from `file`.
  run.Repository = std::move(file);
  return run;
}
