// Compressed copies of an index beside it: FILE.gz made in-process, FILE.bz2
// made by the bzip2 program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// `format` is "gz" or "bz2" exactly; anything else fails with
// "unsupported compression format: FORMAT" and creates nothing.
//
// "gz": a single-member gzip file at level 6 with no name and no time
// (header 1F 8B 08 00 00000000 00 FF), streamed piece by piece. Failures:
// "open SOURCE: ...", "open DEST: ...", "read SOURCE: ...", "write DEST: ..."
// (finishing the stream too), "close DEST: ...".
//
// "bz2": `bzip2 -c SOURCE` writing straight into the created file. Failures:
// "failed to create destination file for bzip2: open DEST: ...", the
// message of runCommand, "close DEST: ...".
//
// A destination that was created stays on failure; a new one gets 0666
// before the umask, an existing one keeps its permission bits.
[[nodiscard]] Result<void> compressFile(const std::string& sourcePath, std::string_view format);
