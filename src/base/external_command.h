// A prepared run of an external program and the runner that reports its
// failure as one message with the command line, the cause and what the
// program wrote to its standard error (its first 64 KiB).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

struct ExternalCommand {
  std::vector<std::string> arguments;     // [0] is the program name, as the caller gave it
  int stdoutFd = -1;                      // the caller's open file, or /dev/null
  std::vector<std::string> envOverrides;  // "NAME=value", replacing inherited ones
  RunLimits limits;                       // its time and what of its output is kept
};

// Records the name and arguments. The program is searched on PATH when the
// command is run, and a failed search is reported then.
ExternalCommand prepareCommand(const std::string& programName, const std::vector<std::string>& arguments);

// Searches PATH for the program (lookPath), runs the command with /dev/null
// on standard input and its standard error captured, and waits for it and
// for the end of that pipe, within the command's limits (runProcess).
// Logs nothing. Failure: "command 'LINE' failed: CAUSE\nStderr: CAPTURED"
// (without "\nStderr: " when the program wrote nothing there),
// where LINE is the path found and the arguments ("/usr/bin/bzip2 -c
// FILE"), or the name and the arguments when the search failed, and CAUSE
// then the search's failure; past a limit, CAUSE is runProcess's ("did not
// end within 600 s", "output larger than 1 MiB"), and nothing of standard
// error is shown.
[[nodiscard]] Result<void> runCommand(const ExternalCommand& command);

// Runs the command as runCommand does, with its standard output captured too,
// and returns that output. Failures read as runCommand's; a captured stream
// that could not be read fully is one too, its cause "read ...: ...".
[[nodiscard]] Result<std::string> runCommandForOutput(const ExternalCommand& command);

// What a program that ran to its end reported: its exit status and what it
// wrote on its standard output and standard error.
struct CommandReport {
  int exitStatus = 0;
  std::string stdoutText;
  std::string stderrText;
  std::string programPath;  // the program as it was found on PATH
};

// Runs the command as runCommandForOutput does, for a program that answers
// by its exit status as much as by its output (gpgv): whatever status it
// exits with is its report. Failures read as runCommand's, for a program
// that could not be found, started or read, or that was ended by a signal.
[[nodiscard]] Result<CommandReport> runCommandForReport(const ExternalCommand& command);

// The failure runCommandForOutput gives for the run that `report` tells of,
// when it exited with a status other than 0: "command 'LINE' failed: exit
// status N\nStderr: CAPTURED". For a caller that must read what a failing
// program said before it reports the failure as any other.
Error exitStatusFailure(const ExternalCommand& command, const CommandReport& report);
