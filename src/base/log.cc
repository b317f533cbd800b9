#include "base/log.h"

#include "base/file_io.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

// Held for each write, and for good by the last line of a stopped run.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

void writeLine(std::string_view message) {
  const std::string line = formatLogLine(message, std::time(nullptr));
  // One write keeps lines whole when several processes share the terminal.
  // A failing standard error (a reader gone, SIGPIPE being ignored) drops
  // the line: there is nowhere left to report it, and the run goes on.
  if (!writeAll(STDERR_FILENO, line, "standard error")) {
  }
}

}  // namespace

std::string formatLogLine(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[64];
  const int length = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, length > 0 ? static_cast<size_t>(length) : 0);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  std::lock_guard lock(logMutex());
  writeLine(message);
}

void logFinalLine(std::string_view message) {
  // Never released: the process ends right after this line.
  logMutex().lock();
  writeLine(message);
}
