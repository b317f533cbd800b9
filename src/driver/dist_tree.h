// The staging tree of a run: where the new distribution is built beside the
// published one, and the one step that puts it in its place.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output_directory.h"
#include "base/unique_fd.h"
#include "driver/run_supervisor.h"

// "dists/.sid.staging" for "dists/sid": where a run builds the tree that
// replaces `distPath`, beside it on the same file system.
std::string stagingPathFor(const std::string& distPath);

// Removes what a run that was killed left at stagingPathFor(distPath),
// after putting back a published tree that it left aside (no `distPath`,
// but one in the staging directory between the two renames of the
// fallback). Failures as for removeTreeAt, "rename PATH: ..."; a parent that
// is missing or no directory holds nothing to remove.
[[nodiscard]] Result<void> removeLeftoverStaging(const std::string& distPath);

// Whether a run may still publish, as the run and a stop signal agree on
// it: one of them comes first, and the other learns which.
class PublishGate {
 public:
  // For a stop signal, from any thread: no tree is published from now on.
  // endNow once the tree goes on into a bucket (publishBeyond); finishRun
  // when the new tree is served already and only the old one is left to
  // remove; awaitRun while a staging tree is there to take back; endNow
  // otherwise.
  [[nodiscard]] AfterStop stop();

  // Runs `swap`, the step that makes the new tree the published one, unless
  // a stop came first ("the run was stopped"); a stop that comes later finds
  // it published when `swap` succeeded.
  [[nodiscard]] Result<void> publish(const std::function<Result<void>()>& swap);

  // The published tree goes on into a bucket: a stop from now on leaves the
  // bucket behind the tree, so it ends the run as a stop (endNow), not as a
  // run that is done but for its last steps.
  void publishBeyond();

 private:
  friend class StagingTree;
  // A staging tree is about to be made (false when a stop came first, and
  // none may be), and one is gone: a stop waits for a run with one.
  [[nodiscard]] bool stage();
  void unstage();

  std::mutex mutex_;
  bool stopped_ = false;
  bool staged_ = false;
  bool published_ = false;
  bool beyond_ = false;
};

// The new tree of one run. It is built in the staging directory as
// STAGING/dists/sid, so that once the run works inside STAGING (enter) every
// path it names or hands to a program is the one the published tree will
// have. publish() puts it in the place of the published tree in one atomic
// step, unless its gate was stopped. Dropped, it removes the staging
// directory, whatever it holds then: the unfinished tree, or after publish()
// the replaced one; a run that is stopped ends every child and then lets its
// tree go as any failed run does. The published tree, held open from
// create() until publish(), is what the stages read of the previous run.
class StagingTree {
 public:
  // Makes the parent of `distPath` with makeDirectories (a link there, the
  // owner's choice, is followed), the staging directory in it, and in that
  // the new distribution directory, all through descriptors, never through
  // a link; `gate` must outlive the tree. Failures: "the run was stopped",
  // "mkdir PATH: ...", "open PATH: ...".
  [[nodiscard]] static Result<StagingTree> create(const std::string& distPath, PublishGate& gate);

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

  // Opens the published tree, never through a link, and holds it until
  // publish(): nothing, when there is none (or a link stands in its place).
  // Failure: "open PATH: ...".
  [[nodiscard]] Result<void> openPublished();

  // The published tree opened above: -1 when there is none, or once the new
  // one has taken its place.
  int published() const { return published_.get(); }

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
  // for the next run to put it back). The published tree is let go.
  // Failure: a tree replaced during the run, a stop that came first, a
  // rename that failed, or after the swap a flush or return that failed.
  [[nodiscard]] Result<void> publish();

  // Removes the staging directory with the tree publish() replaced.
  // Failures as for removeTreeAt.
  [[nodiscard]] Result<void> removeReplaced();

 private:
  StagingTree(UniqueFd top, OutputDirectory parent, OutputDirectory staging, OutputDirectory stagedParent,
              OutputDirectory dist, std::string distName, PublishGate& gate);

  [[nodiscard]] Result<void> swap();

  UniqueFd top_;                   // the working directory of create()
  OutputDirectory parent_;         // dists
  OutputDirectory staging_;        // dists/.sid.staging
  OutputDirectory stagedParent_;   // dists/.sid.staging/dists
  OutputDirectory dist_;           // dists/.sid.staging/dists/sid, shown as dists/sid
  std::string distName_;           // sid
  UniqueFd published_;             // dists/sid, until publish()
  PublishGate* gate_;
  bool owner_ = true;              // false once moved from
  bool flushed_ = false;           // by flush(), which publish() needs
  // Descriptors held from the start and let go before a failed run removes
  // the tree: removing it opens a directory a level, which a run that
  // failed for want of descriptors would otherwise not have.
  std::vector<UniqueFd> reserve_;
};
