// The Packages index of every architecture with its two compressed copies.
#pragma once

#include <span>

#include "base/error.h"
#include "base/output_directory.h"
#include "driver/repository_build.h"

// Writes, in `binDirs[i]` for `architectures[i]`, the Packages index of that
// architecture's group of `debsByArch`, then Packages.gz, then Packages.bz2.
// The architectures are worked on side by side, each in its own thread.
//
// A failure leaves the tree as working through them one after another
// would: the indexes before the first failing architecture complete, that
// one as far as it got, and nothing this call made in the directories after
// it. The error is the fatal line of the first failing architecture:
// "Failed to write Packages file for ARCH: ...", "Failed to gzip Packages
// file for ARCH: ..." or "Failed to bzip2 Packages file for ARCH: ...".
// An exception in a worker (running out of memory) counts as that
// architecture's failure; when it is the first, it is rethrown here, after
// the others have ended. An architecture whose thread cannot be started is
// done by the calling thread.
[[nodiscard]] Result<void> writeIndexes(std::span<OutputDirectory> binDirs, const DebsByArch& debsByArch);
