// The Packages index of every architecture with its two compressed copies.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output_directory.h"
#include "indexes/previous_indexes.h"
#include "indexes/stanza_spool.h"
#include "scan/deb_info.h"

// Makes and opens DIST/main/binary-ARCH below `distDir`, through descriptors.
[[nodiscard]] Result<OutputDirectory> makeIndexDirectory(const OutputDirectory& distDir, std::string_view arch);

// The stanzas of every index, spooled as the scan commits each package, so
// that no index is ever held in memory.
class IndexSpools {
 public:
  // One spool per entry of `architectures`, in `binDirs[i]` for
  // `architectures[i]` (StanzaSpool::open: failures wait for writeIndexes).
  [[nodiscard]] static IndexSpools open(std::span<const OutputDirectory> binDirs);

  // Appends the package's stanza to the spool of its Architecture field;
  // a package of any other architecture, or of none, is listed nowhere.
  void add(const DebInfo& deb);

 private:
  friend Result<void> writeIndexes(std::span<OutputDirectory> binDirs, IndexSpools spools,
                                   std::chrono::milliseconds bzip2TimeLimit, const PreviousIndexes& previous);
  explicit IndexSpools(std::vector<StanzaSpool> spools) : spools_(std::move(spools)) {}

  std::vector<StanzaSpool> spools_;  // in the order of `architectures`
  std::string stanza_;               // reused from package to package
};

// Writes, in `binDirs[i]` for `architectures[i]`, the Packages index of that
// architecture: its own packages in scan order, then those of "all" (for
// "all", only those); then Packages.gz, then Packages.bz2, each read back
// at once (checkCompressedCopy; bzip2 runs for at most `bzip2TimeLimit`
// each time), or, where the published tree listed that
// very Packages, its copies (`previous`). The
// architectures are worked on side by side, each in its own thread. An
// architecture's own spool goes once its Packages file is written, so that
// its room on the disk serves the compressed copies; that of "all", which
// every index lists, when the call returns.
//
// A failure leaves the tree as working through them one after another
// would: the indexes before the first failing architecture complete, that
// one as far as it got, and nothing this call made in the directories after
// it. The error is the fatal line of the first failing architecture:
// "Failed to write Packages file for ARCH: ...", "Failed to gzip Packages
// file for ARCH: ..." or "Failed to bzip2 Packages file for ARCH: ...", the
// latter two also for a copy that does not decompress to its index. A
// spool that could not be made or written fails every index that lists its
// stanzas, with the failure named after its own index: "Failed to write
// Packages file for amd64: write dists/sid/main/binary-all/Packages: no
// space left on device" when the stanzas of "all" did not fit.
// An exception in a worker (running out of memory) counts as that
// architecture's failure; when it is the first, it is rethrown here, after
// the others have ended. An architecture whose thread cannot be started is
// done by the calling thread.
[[nodiscard]] Result<void> writeIndexes(std::span<OutputDirectory> binDirs, IndexSpools spools,
                                        std::chrono::milliseconds bzip2TimeLimit,
                                        const PreviousIndexes& previous = {});
