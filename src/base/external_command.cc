#include "base/external_command.h"

#include <sys/wait.h>

#include <cassert>

#include "base/process.h"
#include "base/program_search.h"

ExternalCommand prepareCommand(const std::string& programName, const std::vector<std::string>& arguments) {
  ExternalCommand command;
  command.arguments.push_back(programName);
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

namespace {

// "PROGRAM ARG ...", the program as it was found, or as it was named.
std::string commandLineText(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = program;
  for (size_t i = 1; i < arguments.size(); ++i) line += " " + arguments[i];
  return line;
}

Error commandFailure(const ExternalCommand& command, const std::string& program, const std::string& cause,
                     const std::string& stderrText) {
  std::string message = "command '" + commandLineText(program, command.arguments) + "' failed: " + cause;
  // A program that said nothing adds no line of its own.
  if (!stderrText.empty()) message += "\nStderr: " + stderrText;
  return Error{std::move(message)};
}

// A run that ended, and the program it ran as it was found.
struct CapturedRun {
  ProcessOutcome outcome;
  std::string programPath;
};

// The one run behind every runner: standard error captured, standard output
// captured or connected as the command says; a failure is the one message.
// With `anyExitStatus`, a child that exited is a success whatever its status.
Result<CapturedRun> runCapturing(const ExternalCommand& command, bool captureStdout, bool anyExitStatus = false) {
  auto failure = [&](const std::string& program, const std::string& cause, const std::string& stderrText) {
    return std::unexpected(commandFailure(command, program, cause, stderrText));
  };
  assert(!command.arguments.empty());
  const std::string& programName = command.arguments.front();
  auto programPath = lookPath(programName);
  if (!programPath) return failure(programName, programPath.error().message, "");

  ProcessRequest request;
  request.path = *programPath;
  request.argv = command.arguments;
  request.envOverrides = command.envOverrides;
  if (captureStdout) {
    request.stdoutTo = Redirect::pipe();
  } else if (command.stdoutFd >= 0) {
    request.stdoutTo = Redirect::descriptor(command.stdoutFd);
  }
  request.stderrTo = Redirect::pipe();
  // A stream that could not be read fully fails the run: parsing half an
  // answer could pass a check it should fail.
  auto run = runProcess(request, command.limits);
  if (anyExitStatus && run && WIFEXITED(run->waitStatus)) return CapturedRun{std::move(*run), *programPath};
  if (auto succeeded = checkSucceeded(run); !succeeded) {
    return failure(*programPath, succeeded.error().message, run ? run->stderrText : "");
  }
  return CapturedRun{std::move(*run), *programPath};
}

}  // namespace

Result<void> runCommand(const ExternalCommand& command) {
  auto run = runCapturing(command, false);
  if (!run) return std::unexpected(run.error());
  return {};
}

Result<std::string> runCommandForOutput(const ExternalCommand& command) {
  auto run = runCapturing(command, true);
  if (!run) return std::unexpected(run.error());
  return std::move(run->outcome.stdoutText);
}

Result<CommandReport> runCommandForReport(const ExternalCommand& command) {
  auto run = runCapturing(command, true, true);
  if (!run) return std::unexpected(run.error());
  ProcessOutcome& outcome = run->outcome;
  return CommandReport{WEXITSTATUS(outcome.waitStatus), std::move(outcome.stdoutText), std::move(outcome.stderrText),
                       std::move(run->programPath)};
}

Error exitStatusFailure(const ExternalCommand& command, const CommandReport& report) {
  return commandFailure(command, report.programPath, "exit status " + std::to_string(report.exitStatus),
                        report.stderrText);
}
