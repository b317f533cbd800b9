/*
 * Builds the message of a failed system call from the operation, the path if there is one, and the
 * errno text in lower case.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

std::string systemErrorText(int errorNumber) {
  // strerrordesc_np, unlike strerror, tells an unknown number apart (nullptr)
  // and never depends on the locale.
  const char* description = strerrordesc_np(errorNumber);
  if (description == nullptr) return "errno " + std::to_string(errorNumber);
  std::string text(description);
  // tolower is defined only for EOF and unsigned char values, and a plain char may be negative.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error osError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += systemErrorText(errorNumber);
  return Error{std::move(message)};
}

Error osError(std::string_view operation, int errorNumber) {
  return Error{std::string(operation) + ": " + systemErrorText(errorNumber)};
}
