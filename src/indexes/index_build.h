// The Packages index of every architecture with its two compressed copies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/layout.h"
#include "base/output_directory.h"
#include "indexes/previous_indexes.h"
#include "indexes/stanza_spool.h"
#include "scan/deb_info.h"

// The index step of a run, from the scan to the last compressed copy: it owns
// the index directories, the spools the scan fills and the copies taken
// over from the published tree.
class IndexBuild {
 public:
  // Makes DIST/COMPONENT/binary-ARCH below `distDir` for every architecture
  // of `layout`, and a spool in each (in the first for "all" when it has no
  // index of its own, since its packages go into every index all the same;
  // the spools' own failures wait for write). `published` is the published
  // distribution directory (-1: none), whose copies are checked from here on
  // while the scan runs (PreviousIndexes::read). Failure: the fatal line,
  // "Failed to create directory PATH: CAUSE".
  [[nodiscard]] static Result<IndexBuild> open(const OutputDirectory& distDir, const DistLayout& layout,
                                               int published);

  // Whether some index lists a package of architecture `arch`: one of the
  // layout's, or "all".
  [[nodiscard]] bool lists(std::string_view arch) const;

  // Appends the package's stanza to the spool of its Architecture field;
  // a package of any other architecture, or of none, is listed nowhere.
  void add(const DebInfo& deb);

  // Writes every index: its own packages in scan order, then those of "all"
  // (for "all", only those); then Packages.gz and Packages.bz2, each read
  // back at once (bzip2 runs for at most `bzip2TimeLimit`), or, where the
  // published tree listed that very Packages, its copies. The indexes are
  // written side by side, then every copy still to make, within the cores.
  // An index's own spool goes once its Packages is written, so that its room
  // on the disk serves the copies. Failure: the fatal line of the first
  // failing step in the order of the architectures ("Failed to write|gzip|
  // bzip2 Packages file for ARCH: CAUSE"); steps not yet started then are
  // not started, and what the others made stays for the staging tree's
  // removal. A spool's failure fails the indexes that list its stanzas.
  [[nodiscard]] Result<void> write(std::chrono::milliseconds bzip2TimeLimit);

 private:
  struct Index {
    std::string arch;
    std::string relativeDir;  // "main/binary-amd64"
    OutputDirectory dir;
    StanzaSpool spool;
  };

  IndexBuild(std::vector<Index> indexes, std::optional<StanzaSpool> sharedApart, size_t shared,
             PreviousIndexes previous)
      : indexes_(std::move(indexes)),
        sharedApart_(std::move(sharedApart)),
        shared_(shared),
        previous_(std::move(previous)) {}

  [[nodiscard]] StanzaSpool& sharedSpool();

  std::vector<Index> indexes_;               // in the order of the layout's architectures
  std::optional<StanzaSpool> sharedApart_;   // the spool of "all" when no index is its own
  size_t shared_ = 0;                        // the index of "all", when it has one
  PreviousIndexes previous_;
  std::string stanza_;                       // reused from package to package
};
