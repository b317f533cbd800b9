// Compressed copies of an index beside it: FILE.gz made in-process, FILE.bz2
// made by the bzip2 program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output_directory.h"

// Compresses the file `sourceName` of `dir` into a new file beside it,
// NAME.gz or NAME.bz2, created relative to `dir`: never through a link,
// never over an existing file. `format` is "gz" or "bz2" exactly; anything
// else fails and creates nothing.
//
// "gz": a single-member gzip file at level 6 with no name and no time
// (header 1F 8B 08 00 00000000 00 FF), streamed piece by piece.
// "bz2": `bzip2 -c SOURCE` writing straight into the created file, run only
// while the directory's name still leads to `dir`, with no options taken
// from the environment (BZIP2, BZIP), for at most `bzip2TimeLimit`.
//
// Failure: the source or the destination that could not be opened, read,
// written or closed, named by its path; for bz2, a directory replaced
// during the run, or bzip2 failing (runCommand's failure). A destination
// that was created stays on failure; it gets 0666 before the umask.
[[nodiscard]] Result<void> compressFile(const OutputDirectory& dir, const std::string& sourceName,
                                        std::string_view format, std::chrono::milliseconds bzip2TimeLimit);
