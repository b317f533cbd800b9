// The staging tree of a run: where the new distribution is built beside the
// published one, and the one step that puts it in its place.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/output_directory.h"
#include "base/unique_fd.h"

// "dists/.sid.staging" for "dists/sid": where a run builds the tree that
// replaces `distPath`, beside it on the same file system.
std::string stagingPathFor(const std::string& distPath);

// Removes what a run that was killed left at stagingPathFor(distPath),
// after putting back a published tree that it left aside (no `distPath`,
// but one in the staging directory between the two renames of the
// fallback). Failures as for removeTree, "rename PATH: ..."; a parent that
// is missing or no directory holds nothing to remove.
[[nodiscard]] Result<void> removeLeftoverStaging(const std::string& distPath);

// The new tree of one run. It is built in the staging directory as
// STAGING/dists/sid, so that once the run works inside STAGING (enter) every
// path it names or hands to a program is the one the published tree will
// have. publish() puts it in the place of the published tree in one atomic
// step. Until it is dropped, a stop signal (discardStagingOnStop) removes
// it; dropped, it removes the staging directory, whatever it holds then:
// the unfinished tree, or after publish() the replaced one.
class StagingTree {
 public:
  // Makes the parent of `distPath` with makeDirectories (a link there, the
  // owner's choice, is followed), the staging directory in it, and in that
  // the new distribution directory, all through descriptors, never through
  // a link. Failures: "mkdir PATH: ...", "open PATH: ...".
  [[nodiscard]] static Result<StagingTree> create(const std::string& distPath);

  StagingTree(StagingTree&& other) noexcept;
  StagingTree& operator=(StagingTree&&) = delete;
  StagingTree(const StagingTree&) = delete;
  StagingTree& operator=(const StagingTree&) = delete;
  ~StagingTree();

  // The new distribution directory, shown as `distPath`.
  const OutputDirectory& dist() const { return dist_; }

  // Makes the staging directory the working directory. Failure: "fchdir PATH: ...".
  [[nodiscard]] Result<void> enter() const;

  // Makes the directory `name` beside the new tree in the staging directory,
  // for files of the run's own that are never published and go with the
  // staging directory. It is shown as the parent of `distPath` and `name`
  // ("dists/.sid.verify"), its path once the run has entered the staging
  // directory. Failures: "mkdir PATH: ...", "open PATH: ...".
  [[nodiscard]] Result<OutputDirectory> makeScratchDirectory(const std::string& name) const;

  // The published tree, opened never through a link; an invalid descriptor
  // when there is none (or a link stands in its place). Failure: "open PATH: ...".
  [[nodiscard]] Result<UniqueFd> openPublished() const;

  // Flushes the file system of the new tree to disk (syncfs). A step of its
  // own, so that checks of the finished tree can run beside it. Failure:
  // "syncfs DIST: ...".
  [[nodiscard]] Result<void> flush();

  // Once flush() has succeeded: checks that the new tree's name still leads
  // to it, and swaps it with the published tree (renameat2
  // RENAME_EXCHANGE; the first tree is renamed into place), then flushes
  // the parent and returns to the working directory of create().
  // The replaced tree is in the staging directory now; on a file system
  // without the exchange it is renamed aside first, and back should the
  // second rename fail (should that fail too, the staging directory is kept
  // for the next run to put it back). Only "fsync PARENT" and "fchdir" come
  // after the swap. Failures: "fsync PARENT: ...", "DIST was replaced
  // during the run", "rename DIST: ...", "the run was stopped".
  [[nodiscard]] Result<void> publish();

  // Removes the staging directory with the tree publish() replaced.
  // Failures as for removeTree.
  [[nodiscard]] Result<void> removeReplaced();

 private:
  StagingTree(UniqueFd top, OutputDirectory parent, OutputDirectory staging, OutputDirectory stagedParent,
              OutputDirectory dist, std::string distName);

  UniqueFd top_;                   // the working directory of create()
  OutputDirectory parent_;         // dists
  OutputDirectory staging_;        // dists/.sid.staging
  OutputDirectory stagedParent_;   // dists/.sid.staging/dists
  OutputDirectory dist_;           // dists/.sid.staging/dists/sid, shown as dists/sid
  std::string distName_;           // sid
  bool owner_ = true;              // false once moved from
  bool flushed_ = false;           // by flush(), which publish() needs
  // Descriptors held from the start and let go before a failed run removes
  // the tree: removing it opens a directory a level, which a run that
  // failed for want of descriptors would otherwise not have.
  std::vector<UniqueFd> reserve_;
};

// For a run stopped by a signal, from any thread. Before the new tree is
// published: removes the staging directory of the StagingTree alive, if
// any, and makes publish() refuse from then on; returns false. After: the
// new tree is served already and only the old one is left to remove, so
// nothing is done and the run must be let finish; returns true.
[[nodiscard]] bool discardStagingOnStop();
