// Failures as values: every fallible operation returns Result<T>, which holds
// either the value or an Error whose message is ready to be shown to the user.
#pragma once

#include <expected>
#include <string>
#include <string_view>

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// The platform's description of an errno value in lower case
// ("no such file or directory"), or "errno N" for a number it does not know.
std::string systemErrorText(int errorNumber);

// The failure of a system call on a path: "lstat pool: no such file or directory".
Error osError(std::string_view operation, std::string_view path, int errorNumber);

// Same, for calls that name no path: "pipe2: too many open files".
Error osError(std::string_view operation, int errorNumber);
