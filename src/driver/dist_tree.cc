#include "driver/dist_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "base/file_io.h"

namespace {

struct DistNames {
  std::string parentPath;  // dists
  std::string name;        // sid
};

DistNames splitDistPath(const std::string& distPath) {
  const size_t slash = distPath.find_last_of('/');
  if (slash == std::string::npos) return {".", distPath};
  return {distPath.substr(0, slash), distPath.substr(slash + 1)};
}

std::string stagingNameFor(const std::string& distName) { return "." + distName + ".staging"; }

// The depth of a staged tree below dists/ (.sid.staging/dists/sid/main/
// binary-amd64/by-hash/SHA256), and one more.
constexpr int kReservedDescriptors = 8;

// Where the published tree waits, on a file system without the exchange,
// between the two renames that replace it.
std::string replacedNameFor(const std::string& distName) { return distName + ".replaced"; }

}  // namespace

std::string stagingPathFor(const std::string& distPath) {
  const DistNames names = splitDistPath(distPath);
  return names.parentPath + "/" + stagingNameFor(names.name);
}

Result<void> removeLeftoverStaging(const std::string& distPath) {
  const DistNames names = splitDistPath(distPath);
  auto parent = openAt(AT_FDCWD, names.parentPath, O_RDONLY | O_DIRECTORY, 0, names.parentPath, {ENOENT, ENOTDIR});
  if (!parent) return std::unexpected(parent.error());
  if (!parent->valid()) return {};
  const std::string stagingName = stagingNameFor(names.name);
  // A run killed between the two renames of the fallback left the published
  // tree aside: it goes back before anything is removed. Only from within
  // the staging directory itself, never through a link.
  struct stat status;
  if (::fstatat(parent->get(), names.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    const std::string stagedParentPath = stagingPathFor(distPath) + "/" + names.parentPath;
    // What cannot be opened holds nothing to put back; the removal below
    // says what is wrong with it.
    auto stagedParent = openDirectoryBelow(parent->get(), stagingName + "/" + names.parentPath, stagedParentPath);
    if (stagedParent && stagedParent->valid() &&
        ::renameat(stagedParent->get(), replacedNameFor(names.name).c_str(), parent->get(), names.name.c_str()) != 0 &&
        errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(osError("rename", stagedParentPath + "/" + replacedNameFor(names.name), errno));
    }
  }
  return removeTreeAt(parent->get(), stagingName, stagingPathFor(distPath));
}

Result<StagingTree> StagingTree::create(const std::string& distPath, PublishGate& gate) {
  const DistNames names = splitDistPath(distPath);
  auto top = openFile(".", O_RDONLY | O_DIRECTORY);
  if (!top) return std::unexpected(top.error());
  if (auto made = makeDirectories(names.parentPath); !made) return std::unexpected(made.error());
  auto parent = OutputDirectory::open(names.parentPath);
  if (!parent) return std::unexpected(parent.error());
  const std::string stagingName = stagingNameFor(names.name);
  // A leftover was removed at the start of the run; whatever is there now
  // is refused rather than built upon.
  if (!gate.stage()) return fail("the run was stopped");
  if (::mkdirat(parent->fd(), stagingName.c_str(), 0755) != 0) {
    const Error error = osError("mkdir", parent->pathOf(stagingName), errno);
    gate.unstage();
    return std::unexpected(error);
  }
  const auto abandon = [&](const Error& error) -> Result<StagingTree> {
    static_cast<void>(removeTreeAt(parent->fd(), stagingName, parent->pathOf(stagingName)));
    gate.unstage();
    return std::unexpected(error);
  };
  auto staging = parent->makeSubdirectory(stagingName);
  if (!staging) return abandon(staging.error());
  auto stagedParent = staging->makeSubdirectory(names.parentPath);
  if (!stagedParent) return abandon(stagedParent.error());
  auto dist = stagedParent->makeSubdirectory(names.name);
  if (!dist) return abandon(dist.error());
  StagingTree tree(std::move(*top), std::move(*parent), std::move(*staging), std::move(*stagedParent),
                   std::move(*dist).shownAs(distPath), names.name, gate);
  // As many as the tree is deep below dists/, with one to list with; as
  // many as can be had.
  for (int held = 0; held < kReservedDescriptors; ++held) {
    UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!spare.valid()) break;
    tree.reserve_.push_back(std::move(spare));
  }
  return tree;
}

StagingTree::StagingTree(UniqueFd top, OutputDirectory parent, OutputDirectory staging,
                         OutputDirectory stagedParent, OutputDirectory dist, std::string distName,
                         PublishGate& gate)
    : top_(std::move(top)),
      parent_(std::move(parent)),
      staging_(std::move(staging)),
      stagedParent_(std::move(stagedParent)),
      dist_(std::move(dist)),
      distName_(std::move(distName)),
      gate_(&gate) {}

StagingTree::StagingTree(StagingTree&& other) noexcept
    : top_(std::move(other.top_)),
      parent_(std::move(other.parent_)),
      staging_(std::move(other.staging_)),
      stagedParent_(std::move(other.stagedParent_)),
      dist_(std::move(other.dist_)),
      distName_(std::move(other.distName_)),
      published_(std::move(other.published_)),
      gate_(other.gate_),
      owner_(std::exchange(other.owner_, false)),
      flushed_(other.flushed_),
      reserve_(std::move(other.reserve_)) {}

StagingTree::~StagingTree() {
  if (!owner_) return;
  reserve_.clear();
  published_.reset();
  const std::string stagingPath = staging_.path();
  {
    // Their descriptors go to the removal too.
    const OutputDirectory gone[] = {std::move(dist_), std::move(stagedParent_), std::move(staging_)};
  }
  static_cast<void>(removeTreeAt(parent_.fd(), stagingNameFor(distName_), stagingPath));
  gate_->unstage();
  // Back where the run began; should that fail, nothing more goes by name.
  if (top_.valid() && ::fchdir(top_.get()) != 0) return;
}

Result<void> StagingTree::enter() const {
  if (::fchdir(staging_.fd()) != 0) return std::unexpected(osError("fchdir", staging_.path(), errno));
  return {};
}

Result<OutputDirectory> StagingTree::makeScratchDirectory(const std::string& name) const {
  auto scratch = stagedParent_.makeSubdirectory(name);
  if (!scratch) return std::unexpected(scratch.error());
  return std::move(*scratch).shownAs(splitDistPath(dist_.path()).parentPath + "/" + name);
}

Result<void> StagingTree::openPublished() {
  auto published = openAtIfPresent(parent_.fd(), distName_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dist_.path());
  if (!published) return std::unexpected(published.error());
  published_ = std::move(*published);
  return {};
}

Result<void> StagingTree::flush() {
  // One flush of the whole file system: every file and directory of the new
  // tree, in one journal commit rather than one per file, and with them the
  // packages of the pool that the new indexes name, where they share the disk.
  if (::syncfs(dist_.fd()) != 0) return std::unexpected(osError("syncfs", dist_.path(), errno));
  flushed_ = true;
  return {};
}

Result<void> StagingTree::publish() {
  assert(flushed_ && "a tree is published only once it is on the disk");
  if (auto inPlace = dist_.checkInPlace(); !inPlace) return inPlace;
  published_.reset();
  if (auto swapped = gate_->publish([this] { return swap(); }); !swapped) return swapped;
  if (::fsync(parent_.fd()) != 0) return std::unexpected(osError("fsync", parent_.path(), errno));
  if (::fchdir(top_.get()) != 0) return std::unexpected(osError("fchdir", ".", errno));
  return {};
}

Result<void> StagingTree::swap() {
  const char* name = distName_.c_str();
  int renamed = ::renameat2(stagedParent_.fd(), name, parent_.fd(), name, RENAME_EXCHANGE);
  if (renamed != 0 && errno == ENOENT) {
    // The first tree: nothing to swap with, so it is renamed into place.
    renamed = ::renameat2(stagedParent_.fd(), name, parent_.fd(), name, RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) renamed = ::renameat(stagedParent_.fd(), name, parent_.fd(), name);
  } else if (renamed != 0 && errno == EINVAL) {
    // A file system without the exchange (NFS, for one): the old tree is
    // moved aside and the new one put in its place, leaving an instant
    // without either. The old one goes back if the second step fails, and
    // the next run puts it back if this one is killed in between.
    const std::string replaced = replacedNameFor(distName_);
    renamed = ::renameat(parent_.fd(), name, stagedParent_.fd(), replaced.c_str());
    if (renamed == 0) {
      renamed = ::renameat(stagedParent_.fd(), name, parent_.fd(), name);
      const int err = errno;
      if (renamed != 0 && ::renameat(stagedParent_.fd(), replaced.c_str(), parent_.fd(), name) != 0) {
        // The published tree is still aside: the staging directory stays
        // for the next run to put it back, whatever happens to this one.
        owner_ = false;
        return std::unexpected(osError("rename", dist_.path(), err));
      }
      errno = err;
    }
  }
  if (renamed != 0) return std::unexpected(osError("rename", dist_.path(), errno));
  return {};
}

Result<void> StagingTree::removeReplaced() {
  return removeTreeAt(parent_.fd(), stagingNameFor(distName_), staging_.path());
}

AfterStop PublishGate::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (beyond_) return AfterStop::endNow;
  if (published_) return AfterStop::finishRun;
  return staged_ ? AfterStop::awaitRun : AfterStop::endNow;
}

void PublishGate::publishBeyond() {
  std::lock_guard lock(mutex_);
  beyond_ = true;
}

bool PublishGate::stage() {
  std::lock_guard lock(mutex_);
  staged_ = !stopped_;
  return staged_;
}

void PublishGate::unstage() {
  std::lock_guard lock(mutex_);
  staged_ = false;
}

Result<void> PublishGate::publish(const std::function<Result<void>()>& swap) {
  // Held across the swap: a stop either comes first and nothing is swapped,
  // or finds the new tree published.
  std::lock_guard lock(mutex_);
  if (stopped_) return fail("the run was stopped");
  auto swapped = swap();
  if (swapped) published_ = true;
  return swapped;
}
