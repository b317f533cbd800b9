// Progress and fatal lines on standard error, each prefixed with the local
// date and time ("2024/12/14 09:21:05 ") and written in one piece.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The line as written: prefix, message, and a line feed unless the message
// already ends in one. Only the first physical line carries the prefix.
std::string formatLogLine(std::string_view message, std::time_t when);

// Safe from any thread; a line that cannot be written is dropped.
void logLine(std::string_view message);

// Writes the line, then keeps every later logLine, from any thread, from
// writing (it blocks): for the last line of a run that is ended at once.
void logFinalLine(std::string_view message);
