// The search of a program on PATH, by the rules the tool starts every
// external program by: a program is always run by the path found here.
#pragma once

#include <string>

#include "base/error.h"

// Searches PATH as it is now for the file to execute. A name that holds "/"
// is taken as it is. Failure: "exec: \"NAME\": executable file not found in
// $PATH", or "exec: \"NAME\": cannot run executable found relative to current
// directory" for a program found only through a relative PATH entry, which
// is never run.
[[nodiscard]] Result<std::string> lookPath(const std::string& name);
