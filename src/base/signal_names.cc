/*
 * Turns the status word of a finished child into text. The word is first classed as exit or
 * signal, because the code taken from it means something only for its own class; a signal number
 * is then looked up in a fixed table.
 */
#include "base/signal_names.h"

#include <sys/wait.h>

#include <array>

bool exitedSuccessfully(int waitStatus) {
  // Status 9, a killed child, also yields exit code 0, so WIFEXITED has to be tested first.
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string signalDescription(int signalNumber) {
  static constexpr std::array<const char*, 31> kDescriptions = {
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signalNumber < 1 || signalNumber > 31) return "signal " + std::to_string(signalNumber);
  // Signal numbers start at 1, the table at 0: signal 9 reads index 8, "killed".
  return kDescriptions[static_cast<size_t>(signalNumber - 1)];
}

std::string waitStatusText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(waitStatus);
}
