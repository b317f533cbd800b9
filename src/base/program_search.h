// The search of a program on PATH, by the rules the tool starts every
// external program by: a program is always run by the path found here.
#pragma once

#include <string>

#include "base/error.h"

// Searches PATH as it is now for the file to execute. A name that holds "/"
// is taken as it is. Failure: "exec: \"NAME\": executable file not found in
// $PATH", or "exec: \"NAME\": cannot run executable found relative to current
// directory" for a program found only through a relative PATH entry (an
// empty one is "."), which is never run. Relative entries are looked in
// relative to the directory anchorProgramSearch() recorded, or to the
// working directory when none was.
[[nodiscard]] Result<std::string> lookPath(const std::string& name);

// Records the working directory as it is now as the one that relative PATH
// entries name from then on, whatever the working directory becomes: one
// PATH means one set of directories for the whole run, those of the
// repository, although the run works inside the staging directory from the
// indexes on. Called at the start, before any thread. Should the directory
// not be openable (it was removed), the search keeps following the working
// directory.
void anchorProgramSearch();

// Test only: relative entries follow the working directory again.
void unanchorProgramSearchForTesting();
