// Whether the working directory is the top of a repository, asked before a
// run creates anything there: a run started in the wrong place (a cron
// entry without a cd, in the home directory) must leave it as it was.
#pragma once

#include <string_view>

#include "base/error.h"

// Success when `poolRoot` in the working directory is a directory (a link to
// one is followed, as the scan follows it). Failures, DIR the working
// directory's absolute path (control characters escaped):
// "No pool/ directory in DIR: run mkaptrepo at the top of the repository, or
// name it with -C DIR" (also for a link that leads nowhere), "DIR/pool is not
// a directory: run mkaptrepo ... -C DIR", "stat DIR/pool: CAUSE" for any
// other failure.
[[nodiscard]] Result<void> checkRepositoryTop(std::string_view poolRoot);
