#include "base/external_command.h"

#include "base/process.h"
#include "base/program_search.h"

ExternalCommand prepareCommand(const std::string& programName, const std::vector<std::string>& arguments) {
  ExternalCommand command;
  command.programName = programName;
  command.arguments.push_back(programName);
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  auto found = lookPath(programName);
  if (found) {
    command.programPath = std::move(*found);
  } else {
    // Kept for the run: preparing never fails, running reports it.
    command.programPath = programName;
    command.lookupFailure = std::move(found.error());
  }
  return command;
}

std::string commandLineText(const ExternalCommand& command) {
  std::string line = command.lookupFailure ? command.programName : command.programPath;
  for (size_t i = 1; i < command.arguments.size(); ++i) line += " " + command.arguments[i];
  return line;
}

namespace {

// The one run behind both runners: standard error captured, standard output
// captured or connected as the command says; a failure is the one message.
Result<ProcessOutcome> runCapturing(const ExternalCommand& command, bool captureStdout) {
  auto failure = [&](const std::string& cause, const std::string& stderrText) {
    return fail("command '" + commandLineText(command) + "' failed: " + cause + "\nStderr: " + stderrText);
  };
  if (command.lookupFailure) return failure(command.lookupFailure->message, "");

  ProcessRequest request;
  request.path = command.programPath;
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
  auto run = runProcess(request);
  if (auto succeeded = checkSucceeded(run); !succeeded) {
    return failure(succeeded.error().message, run ? run->stderrText : "");
  }
  return std::move(*run);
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
  return std::move(run->stdoutText);
}
