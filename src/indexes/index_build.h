// The Packages index of every architecture with its two compressed copies.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/layout.h"
#include "base/output_directory.h"
#include "indexes/previous_indexes.h"
#include "indexes/stanza_spool.h"
#include "scan/deb_info.h"

// Makes and opens DIST/COMPONENT/binary-ARCH below `distDir`, through descriptors.
[[nodiscard]] Result<OutputDirectory> makeIndexDirectory(const OutputDirectory& distDir, std::string_view component,
                                                         std::string_view arch);

// The stanzas of every index, spooled as the scan commits each package, so
// that no index is ever held in memory.
class IndexSpools {
 public:
  // One spool per entry of `layout.Architectures`, in `binDirs[i]` for
  // `layout.Architectures[i]`, and one for "all" in `binDirs[0]` when "all"
  // is not among them, since its packages go into every index all the same
  // (StanzaSpool::open: failures wait for writeIndexes).
  [[nodiscard]] static IndexSpools open(std::span<const OutputDirectory> binDirs, const DistLayout& layout);

  // Whether some index lists a package of architecture `arch`: one of the
  // layout's, or "all".
  [[nodiscard]] bool lists(std::string_view arch) const;

  // Appends the package's stanza to the spool of its Architecture field;
  // a package of any other architecture, or of none, is listed nowhere.
  void add(const DebInfo& deb);

 private:
  friend Result<void> writeIndexes(std::span<OutputDirectory> binDirs, IndexSpools spools,
                                   std::chrono::milliseconds bzip2TimeLimit, const PreviousIndexes& previous);
  IndexSpools(std::vector<StanzaSpool> spools, std::vector<std::string> names, std::vector<std::string> indexDirectories,
              size_t shared)
      : spools_(std::move(spools)),
        names_(std::move(names)),
        indexDirectories_(std::move(indexDirectories)),
        shared_(shared) {}

  std::vector<StanzaSpool> spools_;             // in the order of the layout's architectures, then "all" if apart
  std::vector<std::string> names_;              // the architecture of each spool
  std::vector<std::string> indexDirectories_;   // "main/binary-amd64", one per index
  size_t shared_ = 0;                           // the spool of "all"
  std::string stanza_;                          // reused from package to package
};

// Writes, in `binDirs[i]` for the i-th architecture of the layout the spools
// were opened with, the Packages index of that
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
// space left on device" when the stanzas of "all" did not fit (when "all"
// is no index of its own, its spool is named after the first index).
// An exception in a worker (running out of memory) counts as that
// architecture's failure; when it is the first, it is rethrown here, after
// the others have ended. An architecture whose thread cannot be started is
// done by the calling thread.
[[nodiscard]] Result<void> writeIndexes(std::span<OutputDirectory> binDirs, IndexSpools spools,
                                        std::chrono::milliseconds bzip2TimeLimit,
                                        const PreviousIndexes& previous = {});
