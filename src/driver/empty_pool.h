// The guard against an empty pool replacing a full archive: a pool/ that is
// the mount point of a disk that did not mount is an empty directory too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Whether an empty pool may replace an archive that lists packages, unless
// the settings say otherwise: an archive emptied on purpose is rare,
// one emptied by a missing disk is served to every client at once.
inline constexpr bool kDefaultAllowEmpty = false;

// The value of MKAPTREPO_ALLOW_EMPTY ("yes" or "no"); none when it is
// empty. Failure: "MKAPTREPO_ALLOW_EMPTY is not yes or no: VALUE".
[[nodiscard]] Result<std::optional<bool>> parseAllowEmpty(std::string_view configured);

// The line that refuses to replace an archive of `listed` packages with the
// empty one that a scan of `poolRoot` gives: "Refusing to replace an archive
// of N packages with an empty one: POOL/ holds no packages (set
// AllowEmpty: yes in mkaptrepo.conf, or MKAPTREPO_ALLOW_EMPTY=yes, to allow it)".
std::string emptyPoolRefusal(size_t listed, std::string_view poolRoot);

// The warning of a run that publishes an empty pool, allowed or with nothing
// to replace: "POOL/ holds no packages; the archive lists none".
std::string emptyPoolWarning(std::string_view poolRoot);
