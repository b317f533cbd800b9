// Purely lexical path operations: nothing here consults the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Shortest equivalent form: repeated "/" collapsed, "." elements removed,
// "name/.." pairs removed, no trailing "/"; the empty path becomes ".".
std::string cleanPath(std::string_view path);

// `dir` and `name` joined with one "/" and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// `target` relative to `base`, where both are relative or both absolute and
// `target` is at or below `base`; otherwise
// "Rel: can't make TARGET relative to BASE".
[[nodiscard]] Result<std::string> relativePath(std::string_view base, std::string_view target);
