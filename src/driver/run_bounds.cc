/*
 * Settles the time limits of a run in layers: the defaults in RunBounds, then the settings file,
 * then environment variables, each overriding the one before. A bad variable fails the whole read,
 * so no partly filled bounds are returned.
 */
#include "driver/run_bounds.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace {

// Sets `bound` from the variable `name` when it has a value.
Result<void> readBound(const EnvironmentLookup& environment, const char* name, int64_t least,
                       std::chrono::seconds& bound) {
  const char* configured = environment(name);
  // Unset and empty both keep the bound as it is; past this point text has a first character to
  // look at.
  if (configured == nullptr || *configured == '\0') return {};
  const std::string_view text(configured);
  const std::optional<int64_t> seconds = wholeNumber<int64_t>(text);
  // The sign is tested by itself so that "-0" is not taken as 0 where least is 0. A plain "0"
  // passes for MKAPTREPO_LOCK_WAIT but fails for the timeouts, whose least is 1.
  if (!seconds || text.front() == '-' || *seconds < least || *seconds > kLongestBound.count()) {
    return fail(std::string(name) + " is not a whole number of seconds from " + std::to_string(least) + " to " +
                std::to_string(kLongestBound.count()) + ": " + escapeControlCharacters(text));
  }
  bound = std::chrono::seconds(*seconds);
  return {};
}

}  // namespace

Result<RunBounds> readRunBounds(const RepositorySettings& file, const EnvironmentLookup& environment) {
  RunBounds bounds;
  // The file's parser keeps its values within kLongestBound.
  bounds.dpkgDebTimeout = file.DpkgDebTimeout.value_or(bounds.dpkgDebTimeout);
  bounds.bzip2Timeout = file.Bzip2Timeout.value_or(bounds.bzip2Timeout);
  bounds.gpgTimeout = file.GpgTimeout.value_or(bounds.gpgTimeout);
  bounds.lockWait = file.LockWait.value_or(bounds.lockWait);
  const struct {
    const char* name;
    int64_t least;
    std::chrono::seconds* bound;
  } settings[] = {
      {"MKAPTREPO_DPKG_DEB_TIMEOUT", 1, &bounds.dpkgDebTimeout},
      {"MKAPTREPO_BZIP2_TIMEOUT", 1, &bounds.bzip2Timeout},
      {"MKAPTREPO_GPG_TIMEOUT", 1, &bounds.gpgTimeout},
      // Not waiting at all is a choice a cron job may make.
      {"MKAPTREPO_LOCK_WAIT", 0, &bounds.lockWait},
  };
  // Stops at the first bad variable, in table order.
  for (const auto& setting : settings) {
    if (auto read = readBound(environment, setting.name, setting.least, *setting.bound); !read) return std::unexpected(read.error());
  }
  return bounds;
}
