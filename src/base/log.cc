#include "base/log.h"

#include "base/file_io.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

struct LogState {
  // Held for each write, and for good by the last line of a stopped run.
  std::mutex writeMutex;
  // Apart from the writes, so that a stop can hold the log at once even
  // while a write is blocked on a full standard error.
  std::mutex gateMutex;
  std::condition_variable resumed;
  bool held = false;
  bool closed = false;  // by the last line: every later one is dropped
  std::atomic<LogLevel> lowest = LogLevel::info;
};

LogState& logState() {
  static LogState state;
  return state;
}

void writeLine(std::string_view message) {
  const std::string line = formatLogLine(message, std::time(nullptr));
  // One write keeps lines whole when several processes share the terminal.
  // A failing standard error (a reader gone, SIGPIPE being ignored) drops
  // the line: there is nowhere left to report it, and the run goes on.
  if (!writeAll(STDERR_FILENO, line, "standard error")) {
  }
}

// The level is looked at first: a line that is dropped never waits for a held log.
void logAt(LogLevel level, std::string_view message) {
  LogState& state = logState();
  if (level < state.lowest.load(std::memory_order_relaxed)) return;
  {
    std::unique_lock gate(state.gateMutex);
    state.resumed.wait(gate, [&] { return !state.held || state.closed; });
    if (state.closed) return;
  }
  std::lock_guard lock(state.writeMutex);
  // A line that passed the gate as the last line came waits for it here.
  {
    std::lock_guard gate(state.gateMutex);
    if (state.closed) return;
  }
  writeLine(message);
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

void setLowestLogLevel(LogLevel lowest) { logState().lowest.store(lowest, std::memory_order_relaxed); }

void logLine(std::string_view message) { logAt(LogLevel::info, message); }

void logWarning(std::string_view message) { logAt(LogLevel::warning, message); }

void logFailure(std::string_view message) { logAt(LogLevel::failure, message); }

void holdLog() {
  LogState& state = logState();
  std::lock_guard gate(state.gateMutex);
  state.held = true;
}

void resumeLog() {
  LogState& state = logState();
  {
    std::lock_guard gate(state.gateMutex);
    state.held = false;
  }
  state.resumed.notify_all();
}

void logFinalLine(std::string_view message) {
  LogState& state = logState();
  {
    std::lock_guard gate(state.gateMutex);
    state.closed = true;
  }
  // The lines held so far are dropped, not written after this one, and so
  // is every later one: the run ends without waiting on its log.
  state.resumed.notify_all();
  std::lock_guard lock(state.writeMutex);
  writeLine(message);
}
