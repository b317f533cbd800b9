// Whether a compressed copy of an index gives that index back: what a client
// that fetches the copy instead of the index will unpack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output_directory.h"

// Decompresses the file NAME.FORMAT of `dir` (`format` "gz" or "bz2", as for
// compressFile) piece by piece, in-process, and compares what comes out with
// the file `sourceName` beside it as it goes, never through a link. Success:
// one whole gzip member (or bzip2 stream) and nothing after it, giving
// exactly the bytes of the source. Failure: a file that cannot be opened or
// read, or "COPY does not decompress to its NAME: REASON", REASON saying
// how (not that format's data, corrupt, cut short, data after its end, a
// first differing byte, more or fewer bytes than NAME).
[[nodiscard]] Result<void> checkCompressedCopy(const OutputDirectory& dir, const std::string& sourceName,
                                               std::string_view format);

// The comparison itself, over two open files read from their start: why the
// copy `copyFd` is not a FORMAT copy of `sourceFd` (the REASON above, NAME
// being `sourceName`), or none when it is one. Failure: a file that cannot
// be read.
[[nodiscard]] Result<std::optional<std::string>> compressedCopyMismatch(int copyFd, const std::string& copyPath,
                                                                        std::string_view format, int sourceFd,
                                                                        const std::string& sourcePath,
                                                                        const std::string& sourceName);
