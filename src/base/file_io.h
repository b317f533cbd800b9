// Small file operations with the tool's error texts ("write PATH: ...").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

// open(2) with O_CLOEXEC added; failure reads "open PATH: ...".
[[nodiscard]] Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data`, continuing short writes; failure reads "write PATH: ...".
[[nodiscard]] Result<void> writeAll(int fd, std::string_view data, std::string_view path);

// Creates or truncates `path` (write-only, `mode` for a new file), writes
// `content` and closes it. A failed write is reported before a failed close.
[[nodiscard]] Result<void> writeWholeFile(const std::string& path, std::string_view content, mode_t mode);

// Closes a file that was written and reports the failure: "close PATH: ...".
[[nodiscard]] Result<void> closeFile(UniqueFd& file, std::string_view path);
