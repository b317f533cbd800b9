#include "indexes/previous_indexes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <future>
#include <system_error>
#include <optional>
#include <set>
#include <string_view>

#include "base/checksums.h"
#include "base/file_io.h"
#include "base/layout.h"
#include "base/path.h"
#include "base/thread_limits.h"
#include "indexes/copy_check.h"

namespace {

// What the compressed copies are made with, before the umask.
constexpr mode_t kCopyMode = 0666;
// A Release lists a few dozen files; anything this large was not written by a run.
constexpr size_t kLargestRelease = size_t{16} << 20;

// The process's umask as the kernel reports it: umask(2) cannot read it
// without setting it, which would race with files made by other threads.
std::optional<mode_t> currentUmask() {
  auto status = readSmallFileAt(AT_FDCWD, "/proc/self/status", size_t{1} << 16, "/proc/self/status");
  if (!status || !*status) return std::nullopt;
  const std::string& text = **status;
  const size_t at = text.find("\nUmask:\t");
  if (at == std::string::npos) return std::nullopt;
  unsigned value = 0;
  const char* first = text.data() + at + 8;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value, 8);
  if (error != std::errc() || end == first) return std::nullopt;
  return static_cast<mode_t>(value & 0777);
}

// What a copy made now would be like: its permission bits and owner.
struct MadeLike {
  mode_t mode;
  uid_t owner;
  gid_t group;
};

// Whether the open file has the listed size and SHA-256 and, when `like` is
// given, the permission bits and owner of a copy made now.
bool isListed(int fd, const std::string& path, const PreviousIndexes::Listed& listed,
              const MadeLike* like = nullptr) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != listed.size) return false;
  if (like != nullptr &&
      ((status.st_mode & 07777) != like->mode || status.st_uid != like->owner || status.st_gid != like->group)) {
    return false;
  }
  auto checksums = getChecksums(fd, path);
  return checksums && checksums->Size == listed.size && checksums->SHA256Sum == listed.sha256;
}

// What the Release lists of one index directory: its Packages, then the
// copies in the order of kCopyFormats.
constexpr std::array<std::string_view, 2> kCopyFormats = {kGzipFormat, kBzip2Format};
struct ListedIndex {
  PreviousIndexes::Listed packages;
  std::array<PreviousIndexes::Listed, 2> copies;
};

// Whether the published Packages of `relativeDir` and both its copies are
// as the Release lists them and the copies decompress to that Packages.
// The listing vouches only for the bytes: a copy that was broken when it
// was published (a compressor that failed without saying so) would
// otherwise be taken over for as long as its index stays the same.
bool publishedCopiesDecompress(int distFd, const std::string& relativeDir, const ListedIndex& listed) {
  const std::string packagesName(kPackagesName);
  const std::string packagesPath = relativeDir + "/" + packagesName;
  auto dir = openDirectoryBelow(distFd, relativeDir, relativeDir);
  if (!dir || !dir->valid()) return false;
  // Never blocking on a FIFO put in place of a file: only regular files count.
  constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  auto packages = openAtIfPresent(dir->get(), packagesName, kReadFlags, packagesPath);
  if (!packages || !packages->valid() || !isListed(packages->get(), packagesPath, listed.packages)) return false;
  for (size_t i = 0; i < kCopyFormats.size(); ++i) {
    const std::string copyName = packagesName + "." + std::string(kCopyFormats[i]);
    const std::string copyPath = packagesPath + "." + std::string(kCopyFormats[i]);
    auto copy = openAtIfPresent(dir->get(), copyName, kReadFlags, copyPath);
    if (!copy || !copy->valid() || !isListed(copy->get(), copyPath, listed.copies[i])) return false;
    auto mismatch =
        compressedCopyMismatch(copy->get(), copyPath, kCopyFormats[i], packages->get(), packagesPath, packagesName);
    if (!mismatch || *mismatch) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, PreviousIndexes::Listed, std::less<>> PreviousIndexes::parseSha256Section(
    std::string_view release) {
  std::map<std::string, Listed, std::less<>> listed;
  bool inSection = false;
  while (!release.empty()) {
    const size_t end = release.find('\n');
    const std::string_view line = release.substr(0, end);
    release = end == std::string_view::npos ? std::string_view() : release.substr(end + 1);
    if (!line.starts_with(' ')) {
      inSection = line == "SHA256:";
      continue;
    }
    if (!inSection) continue;
    // " DIGEST SIZE PATH"
    const std::string_view rest = line.substr(1);
    const size_t first = rest.find(' ');
    if (first == std::string_view::npos) continue;
    const size_t second = rest.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view digest = rest.substr(0, first);
    const std::string_view size = rest.substr(first + 1, second - first - 1);
    const std::string_view path = rest.substr(second + 1);
    int64_t bytes = 0;
    const auto [parsedTo, error] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    if (!isSha256Hex(digest) || error != std::errc() || parsedTo != size.data() + size.size() || bytes < 0 ||
        path.empty()) {
      continue;
    }
    listed[std::string(path)] = Listed{std::string(digest), bytes};
  }
  return listed;
}

PreviousIndexes PreviousIndexes::read(int distFd, const DistLayout& layout) {
  if (distFd < 0) return {};
  UniqueFd dist(::fcntl(distFd, F_DUPFD_CLOEXEC, 0));
  if (!dist.valid()) return {};
  const std::string name(kReleaseName);
  auto release = readSmallFileAt(dist.get(), name, kLargestRelease, name);
  if (!release || !*release) return {};
  // Read once: the copies of every architecture are made under one umask.
  const std::optional<mode_t> umask = currentUmask();
  if (!umask) return {};
  PreviousIndexes previous(std::move(dist), parseSha256Section(**release), static_cast<mode_t>(kCopyMode & ~*umask));
  previous.startChecks(layout);
  return previous;
}

void PreviousIndexes::startChecks(const DistLayout& layout) {
  // Only the index directories a run writes: whatever else the published
  // Release lists is never taken over, and never read.
  // Beside the scan only where the descriptors allow for both (each check
  // holds a few at once); else each is made when its copies are asked for,
  // once the scan has let its own go.
  const bool beside = threadsWithinLimits(layout.Architectures.size(), 0) >= layout.Architectures.size();
  for (const std::string& arch : layout.Architectures) {
    const std::string relativeDir = layout.indexDirectory(arch);
    const std::string path = relativeDir + "/" + std::string(kPackagesName);
    auto packages = listed_.find(path);
    if (packages == listed_.end()) continue;
    ListedIndex listed{packages->second, {}};
    bool complete = true;
    for (size_t i = 0; i < kCopyFormats.size(); ++i) {
      auto copy = listed_.find(path + "." + std::string(kCopyFormats[i]));
      complete = complete && copy != listed_.end();
      if (complete) listed.copies[i] = copy->second;
    }
    if (!complete) continue;
    // The descriptor stays open while this object lives, and it waits for
    // every check before it goes.
    const auto check = [distFd = dist_.get(), relativeDir, listed] {
      try {
        return publishedCopiesDecompress(distFd, relativeDir, listed);
      } catch (...) {
        return false;  // out of memory: the copies are made anew, or that fails the run
      }
    };
    std::shared_future<bool> verdict;
    try {
      verdict = std::async(beside ? std::launch::async : std::launch::deferred, check);
    } catch (const std::system_error&) {
      verdict = std::async(std::launch::deferred, check);  // no thread to be had: checked when asked
    }
    copiesDecompress_.emplace(relativeDir, std::move(verdict));
  }
}

bool PreviousIndexes::reuseCopies(const OutputDirectory& binDir, const std::string& relativeDir) const {
  if (!dist_.valid()) return false;
  const auto listedAs = [&](std::string_view name) -> const Listed* {
    auto found = listed_.find(relativeDir + "/" + std::string(name));
    return found == listed_.end() ? nullptr : &found->second;
  };
  const std::string packagesName(kPackagesName);
  const Listed* packages = listedAs(packagesName);
  if (packages == nullptr) return false;
  auto written = binDir.openForReading(packagesName);
  if (!written || !isListed(written->get(), binDir.pathOf(packagesName), *packages)) return false;
  // The published copies were checked against the published Packages, which
  // has the listed bytes as the new one has; the copies linked must have the
  // listed bytes too (below), so they are the ones checked.
  auto verdict = copiesDecompress_.find(relativeDir);
  if (verdict == copiesDecompress_.end() || !verdict->second.get()) return false;
  // A copy keeps the permission bits and owner it was made with (by a run
  // under another umask, or of another user): clients must be able to read
  // it as they could a copy made now.
  struct stat madeNow;
  if (::fstat(written->get(), &madeNow) != 0) return false;
  const MadeLike like{copyMode_, madeNow.st_uid, madeNow.st_gid};

  // The published index directory, every step never through a link.
  auto previousDir = openDirectoryBelow(dist_.get(), relativeDir, relativeDir);
  if (!previousDir || !previousDir->valid()) return false;

  const std::array<std::string, 2> copies = {packagesName + "." + std::string(kGzipFormat),
                                             packagesName + "." + std::string(kBzip2Format)};
  const auto takeBack = [&] {
    for (const std::string& name : copies) static_cast<void>(binDir.removeCreatedFile(name));
  };
  for (const std::string& name : copies) {
    const Listed* listed = listedAs(name);
    // What counts is what arrived under the new name, whatever was linked.
    auto linked = listed == nullptr ? Result<UniqueFd>() : binDir.linkFile(previousDir->get(), name, name);
    if (listed == nullptr || !linked || !isListed(linked->get(), binDir.pathOf(name), *listed, &like)) {
      takeBack();
      return false;
    }
  }
  return true;
}

Result<size_t> countPublishedPackages(int distFd, const DistLayout& layout) {
  if (distFd < 0) return 0;
  std::set<std::string, std::less<>> filenames;
  const auto note = [&](std::string_view line) {
    if (!line.starts_with("Filename:")) return;
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    filenames.emplace(line);
  };
  for (const std::string& arch : layout.Architectures) {
    const std::string relative = layout.indexDirectory(arch);
    const std::string packagesPath = packagesPathFor(layout.binPath(arch));
    auto binDir = openDirectoryBelow(distFd, relative, layout.binPath(arch));
    if (!binDir) return std::unexpected(binDir.error());
    if (!binDir->valid()) continue;
    auto packages = openAtIfPresent(binDir->get(), std::string(kPackagesName), O_RDONLY | O_NOFOLLOW | O_NONBLOCK,
                                    packagesPath);
    if (!packages) return std::unexpected(packages.error());
    struct stat status;
    if (!packages->valid()) continue;
    if (::fstat(packages->get(), &status) != 0) return std::unexpected(osError("fstat", packagesPath, errno));
    if (!S_ISREG(status.st_mode)) continue;
    std::string pending;  // the bytes after the last line feed read
    char block[size_t{64} << 10];
    for (;;) {
      const ssize_t n = ::read(packages->get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(osError("read", packagesPath, errno));
      if (n == 0) break;
      pending.append(block, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        note(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
    }
    note(pending);
  }
  return filenames.size();
}
