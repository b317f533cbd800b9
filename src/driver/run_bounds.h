// The bounds of a run: how long each external program may take and how long
// the run waits for the repository lock. Read once, before anything is
// touched, and handed down to the stages as values.
#pragma once

#include <chrono>

#include "base/error.h"
#include "driver/run_settings.h"
#include "driver/settings.h"

// Each default is far beyond what an honest run takes.
struct RunBounds {
  std::chrono::seconds dpkgDebTimeout{120};  // MKAPTREPO_DPKG_DEB_TIMEOUT: each dpkg-deb run
  std::chrono::seconds bzip2Timeout{600};    // MKAPTREPO_BZIP2_TIMEOUT: each bzip2 run
  std::chrono::seconds gpgTimeout{300};      // MKAPTREPO_GPG_TIMEOUT: each gpg and gpgv run
  std::chrono::seconds lockWait{3600};       // MKAPTREPO_LOCK_WAIT: 0 for no wait at all

  bool operator==(const RunBounds&) const = default;
};

// The longest bound taken, about 31 years: far past any use, and short
// enough that no deadline computed from it overflows.
inline constexpr std::chrono::seconds kLongestBound{kLongestBoundSeconds};

// The bounds of the settings file (DpkgDebTimeout, Bzip2Timeout, GpgTimeout,
// LockWait), with what the environment sets over them; a variable unset or
// empty leaves the file's value, or the default. A value is a whole number of seconds, in decimal digits only,
// from 1 (0 too for MKAPTREPO_LOCK_WAIT) to 1000000000. Failure, for the
// first variable in the order above with another value: "NAME is not a
// whole number of seconds from 1 to 1000000000: VALUE" ("from 0" for
// MKAPTREPO_LOCK_WAIT), control characters in VALUE escaped.
[[nodiscard]] Result<RunBounds> readRunBounds(const RepositorySettings& file = {},
                                             const EnvironmentLookup& environment = processEnvironment);
