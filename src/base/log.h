// Progress, warning and failure lines on standard error, each prefixed with
// the local date and time ("2024/12/14 09:21:05 ") and written in one piece.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The line as written: prefix, message, and a line feed unless the message
// already ends in one. Only the first physical line carries the prefix.
std::string formatLogLine(std::string_view message, std::time_t when);

// What a line tells: how a run goes, something the operator should look at
// although the run goes on, or why it stops.
enum class LogLevel { info, warning, failure };

// Lines of a lower level than `lowest` are dropped from now on (warning:
// only warnings and failures are written). Every level is written until
// this is called; call it before any thread logs.
void setLowestLogLevel(LogLevel lowest);

// Safe from any thread; a line that cannot be written is dropped. While the
// log is held (holdLog), it blocks until resumeLog. logLine is for info.
void logLine(std::string_view message);
void logWarning(std::string_view message);
void logFailure(std::string_view message);

// For a stop signal, from any thread: whatever the run logs from now on may
// be only what the stop did to it (a child killed under it), so every later
// logLine waits. A line already on its way when the log is held is written
// before logFinalLine's line, or not at all.
void holdLog();

// Lets the lines held by holdLog through: for a run let finish after all.
void resumeLog();

// Writes the line, a failure, even while the log is held, and drops every
// line held until then and every later one, from any thread, at once: for
// the last line of a stopped run, which may still be winding down.
void logFinalLine(std::string_view message);
