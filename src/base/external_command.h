// A prepared run of an external program and the runner that reports its
// failure as one message with the command line, the cause and everything the
// program wrote to its standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct ExternalCommand {
  std::string programName;                 // as the caller gave it
  std::string programPath;                 // what the search found, else the name
  std::vector<std::string> arguments;      // [0] is the program name
  std::optional<Error> lookupFailure;      // the search failed; the command never runs
  int stdoutFd = -1;                       // the caller's open file, or /dev/null
  std::vector<std::string> envOverrides;   // "NAME=value", replacing inherited ones
};

// Records the name and arguments and searches PATH at once. Never fails by
// itself: a failed search is kept and reported when the command is run.
ExternalCommand prepareCommand(const std::string& programName, const std::vector<std::string>& arguments);

// "/usr/bin/bzip2 -c FILE", or the plain argument list when the search failed.
std::string commandLineText(const ExternalCommand& command);

// Runs the command with /dev/null on standard input, its standard error
// captured, and waits for it and for the end of that pipe. Logs nothing.
// Failure: "command 'LINE' failed: CAUSE\nStderr: CAPTURED".
[[nodiscard]] Result<void> runCommand(const ExternalCommand& command);

// Runs the command as runCommand does, with its standard output captured too,
// and returns that output. Failures read as runCommand's; a captured stream
// that could not be read fully is one too, its cause "read ...: ...".
[[nodiscard]] Result<std::string> runCommandForOutput(const ExternalCommand& command);
