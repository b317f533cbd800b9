// The tool's arguments: what a run is asked to do, read before anything is
// touched, and the texts that --help and --version print.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct CommandLine {
  enum class Action { run, help, version };
  Action action = Action::run;
  // Entered in order before the run, each relative to the one before
  // (-C a -C b is a/b), as make and git take them.
  std::vector<std::string> directories;
  bool quiet = false;  // only warnings and failures are logged
};

// Reads the arguments after the program name. Options: -h/--help,
// --version, -q/--quiet, -C DIR/-CDIR/--directory DIR/--directory=DIR;
// short options may be grouped ("-qC DIR"); "--" ends the options. --help
// wins over --version, and either over a run, whatever their order. No
// operand is taken. Failures (the argument quoted with control characters
// escaped): "unknown option '--foo'", "unknown option '-x'", "option
// '--quiet' takes no value", "option '-C' needs a directory", "unexpected
// argument 'foo'".
[[nodiscard]] Result<CommandLine> parseCommandLine(std::span<const std::string_view> arguments);

// The line for a refused command line: "mkaptrepo: REASON; see mkaptrepo --help\n".
std::string commandLineRefusal(const Error& error);

// What --help prints: what the tool does, its options, the settings file,
// the environment variables it reads and where the manual is.
std::string usageText();

// What --version prints: "mkaptrepo VERSION\n".
std::string versionText();
