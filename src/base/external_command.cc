#include "base/external_command.h"

#include "base/process.h"

ExternalCommand prepareCommand(const std::string& programName, const std::vector<std::string>& arguments) {
  ExternalCommand command;
  command.programName = programName;
  command.arguments.push_back(programName);
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  ProgramLookup lookup = lookPath(programName);
  command.programPath = std::move(lookup.path);
  command.lookupFailure = std::move(lookup.failure);
  return command;
}

std::string commandLineText(const ExternalCommand& command) {
  std::string line = command.lookupFailure ? command.programName : command.programPath;
  for (size_t i = 1; i < command.arguments.size(); ++i) line += " " + command.arguments[i];
  return line;
}

Result<void> runCommand(const ExternalCommand& command) {
  auto failure = [&](const std::string& cause, const std::string& stderrText) {
    return fail("command '" + commandLineText(command) + "' failed: " + cause + "\nStderr: " + stderrText);
  };
  if (command.lookupFailure) return failure(command.lookupFailure->message, "");

  ProcessRequest request;
  request.path = command.programPath;
  request.argv = command.arguments;
  request.stdoutFd = command.stdoutFd;
  request.captureStderr = true;
  auto outcome = runProcess(request);
  if (!outcome) return failure(outcome.error().message, "");
  if (!exitedSuccessfully(outcome->waitStatus)) {
    return failure(waitStatusText(outcome->waitStatus), outcome->stderrText);
  }
  return {};
}

Result<std::string> runCommandForOutput(const ExternalCommand& command) {
  auto failure = [&](const std::string& cause, const std::string& stderrText) {
    return fail("command '" + commandLineText(command) + "' failed: " + cause + "\nStderr: " + stderrText);
  };
  if (command.lookupFailure) return failure(command.lookupFailure->message, "");

  ProcessRequest request;
  request.path = command.programPath;
  request.argv = command.arguments;
  request.captureStdout = true;
  request.captureStderr = true;
  auto outcome = runProcess(request);
  if (!outcome) return failure(outcome.error().message, "");
  if (!exitedSuccessfully(outcome->waitStatus)) {
    return failure(waitStatusText(outcome->waitStatus), outcome->stderrText);
  }
  // Parsing half an answer could pass a check it should fail.
  if (const std::optional<Error>& readFailure = outcome->readFailure; readFailure.has_value()) {
    return failure(readFailure->message, outcome->stderrText);
  }
  return std::move(outcome->stdoutText);
}
