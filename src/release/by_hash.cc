#include "release/by_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/checksums.h"
#include "base/directory.h"
#include "base/file_io.h"
#include "base/layout.h"
#include "base/path.h"

namespace {

constexpr std::string_view kDigestDirectoryName = "SHA256";
// More than any clock can need; keeps `now - retention` far from overflow.
constexpr int64_t kLongestRetention = int64_t{1} << 40;
// The record lists a few digests per run in the window; anything this large
// was not written by a run.
constexpr size_t kLargestRecord = size_t{16} << 20;
// The replaced tree is read never through a link; a part of it that is
// missing or a link holds nothing to carry.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// The directory `relative` (names joined by "/") below `distDir`, made where missing.
Result<OutputDirectory> makeSubdirectories(const OutputDirectory& distDir, std::string_view relative) {
  const size_t slash = relative.find('/');
  auto first = distDir.makeSubdirectory(std::string(relative.substr(0, slash)));
  if (!first || slash == std::string_view::npos) return first;
  return makeSubdirectories(*first, relative.substr(slash + 1));
}

struct FileKey {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileKey&) const = default;
};

std::optional<FileKey> regularFileAt(int dirFd, const std::string& name) {
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return FileKey{status.st_dev, status.st_ino};
}

// Set by tests: the errno every link of this unit fails with, 0 for none.
std::atomic<int> linkFailureForTesting{0};

// `name` of `fromDir` (shown as `fromPath`) copied as `toName`, its SHA-256,
// into `toDir`: written under a temporary name and renamed, so that a digest
// never names part of the bytes, and with the permission bits of the
// original, as a link would have. Flushed with the rest of the new tree when
// it is published. False, and nothing left, when the file is no regular
// file, is not `expected`, or its bytes are not those its digest names.
Result<bool> copyInto(int fromDir, const std::string& name, const std::string& fromPath, const OutputDirectory& toDir,
                      const std::string& toName, const std::optional<FileKey>& expected) {
  auto source = openAtIfPresent(fromDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, fromPath);
  if (!source) return std::unexpected(source.error());
  if (!source->valid()) return false;
  struct stat status;
  if (::fstat(source->get(), &status) != 0) return std::unexpected(osError("fstat", fromPath, errno));
  if (!S_ISREG(status.st_mode) || (expected && FileKey{status.st_dev, status.st_ino} != *expected)) return false;

  const std::string copyName = "." + toName + ".copy";
  const std::string copyPath = toDir.pathOf(copyName);
  auto copy = toDir.createFile(copyName, O_WRONLY, 0600);
  if (!copy) return std::unexpected(copy.error());
  // Taken back on every way out but the rename; its own failure would hide the first.
  const auto removeCopy = [&] { static_cast<void>(toDir.removeCreatedFile(copyName)); };
  std::optional<Error> writeFailure;
  auto digests = getChecksums(source->get(), fromPath, [&](std::string_view block) {
    if (!writeFailure) {
      if (auto written = writeAll(copy->get(), block, copyPath); !written) writeFailure = written.error();
    }
  });
  Result<void> outcome;
  if (!digests) {
    outcome = std::unexpected(digests.error());
  } else if (writeFailure) {
    outcome = std::unexpected(*writeFailure);
  } else if (::fchmod(copy->get(), status.st_mode & 0777) != 0) {
    outcome = std::unexpected(osError("chmod", copyPath, errno));
  } else {
    outcome = closeFile(*copy, copyPath);
  }
  if (!outcome) {
    removeCopy();
    return std::unexpected(outcome.error());
  }
  if (digests->SHA256Sum != toName) {
    removeCopy();
    return false;
  }
  if (::renameat2(toDir.fd(), copyName.c_str(), toDir.fd(), toName.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  removeCopy();
  // As for a link: an entry of that name holds the same bytes.
  if (err == EEXIST && regularFileAt(toDir.fd(), toName)) return true;
  return std::unexpected(osError("rename", toDir.pathOf(toName), err));
}

// `name` of `fromDir` also as `toName` in `toDir`, a hard link, or a copy
// where no link can be made: the file is at the link limit (EMLINK), is
// another user's under protected_hardlinks (EPERM), or on another file
// system (EXDEV). An entry of that name is already there only when an equal
// file was linked before (a digest names its content); it must be a regular
// file all the same. With `expected`, what arrives must be that file or a
// copy of it; false when it is not, and nothing is left.
Result<bool> linkInto(int fromDir, const std::string& name, const std::string& fromPath, const OutputDirectory& toDir,
                      const std::string& toName, const std::optional<FileKey>& expected = std::nullopt) {
  int err = linkFailureForTesting.load();
  if (err == 0 && ::linkat(fromDir, name.c_str(), toDir.fd(), toName.c_str(), 0) != 0) err = errno;
  if (err == EMLINK || err == EPERM || err == EXDEV) {
    return copyInto(fromDir, name, fromPath, toDir, toName, expected);
  }
  if (err != 0 && !(err == EEXIST && regularFileAt(toDir.fd(), toName))) {
    return std::unexpected(osError("link", toDir.pathOf(toName), err));
  }
  if (!expected || regularFileAt(toDir.fd(), toName) == expected) return true;
  // Kept only if what arrived is the file examined, not one swapped in meanwhile.
  if (::unlinkat(toDir.fd(), toName.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(osError("unlinkat", toDir.pathOf(toName), errno));
  }
  return false;
}

// When a file stopped being current: a time in seconds since the epoch, or
// nullopt for "when the tree that holds the record was published", which
// the run that writes the record cannot know yet.
using StoppedAt = std::optional<int64_t>;
constexpr std::string_view kAtPublication = "published";

// "DIGEST SECONDS" and "DIGEST published" lines; anything else is passed over.
std::map<std::string, StoppedAt> parseRecord(std::string_view text) {
  std::map<std::string, StoppedAt> record;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || !isSha256Hex(line.substr(0, blank))) continue;
    const std::string_view when = line.substr(blank + 1);
    if (when == kAtPublication) {
      record[std::string(line.substr(0, blank))] = std::nullopt;
      continue;
    }
    int64_t seconds = 0;
    const auto [rest, error] = std::from_chars(when.data(), when.data() + when.size(), seconds);
    if (error == std::errc() && rest == when.data() + when.size()) {
      record[std::string(line.substr(0, blank))] = seconds;
    }
  }
  return record;
}

Result<std::map<std::string, StoppedAt>> readRecord(int byHashFd, const std::string& path) {
  auto text = readSmallFileAt(byHashFd, std::string(kSupersededName), kLargestRecord, path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::map<std::string, StoppedAt>();
  return parseRecord(**text);
}

// What the replaced tree's index directory `relative` holds by digest.
struct PreviousCopies {
  UniqueFd digestDir;                           // its by-hash/SHA256
  std::set<FileKey> current;                    // the files its Release named
  std::map<std::string, StoppedAt> superseded;  // the older ones, by when they stopped being current
};

Result<std::optional<PreviousCopies>> readPrevious(int previousDistFd, const std::string& distPath,
                                                   const std::string& relative) {
  if (previousDistFd < 0) return std::nullopt;
  const std::string shown = joinPath(distPath, relative);
  auto opened = openDirectoryBelow(previousDistFd, relative, shown);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->valid()) return std::nullopt;
  const UniqueFd dir = std::move(*opened);
  const std::string byHashPath = joinPath(shown, kByHashName);
  auto byHash = openAtIfPresent(dir.get(), std::string(kByHashName), kDirectoryFlags, byHashPath);
  if (!byHash) return std::unexpected(byHash.error());
  if (!byHash->valid()) return std::nullopt;
  const std::string digestPath = joinPath(byHashPath, kDigestDirectoryName);
  auto digestDir = openAtIfPresent(byHash->get(), std::string(kDigestDirectoryName), kDirectoryFlags, digestPath);
  if (!digestDir) return std::unexpected(digestDir.error());
  if (!digestDir->valid()) return std::nullopt;

  PreviousCopies previous;
  previous.digestDir = std::move(*digestDir);
  auto names = readDirectoryNamesAt(dir.get(), shown);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto key = regularFileAt(dir.get(), name)) previous.current.insert(*key);
  }
  auto record = readRecord(byHash->get(), joinPath(byHashPath, kSupersededName));
  if (!record) return std::unexpected(record.error());
  previous.superseded = std::move(*record);
  return previous;
}

Result<void> carryDirectory(int previousDistFd, int64_t previousPublishedAt, const OutputDirectory& distDir,
                            const std::string& distPath, const std::string& relative, int64_t now,
                            int64_t oldest) {
  auto previous = readPrevious(previousDistFd, distPath, relative);
  if (!previous) return std::unexpected(previous.error());
  if (!*previous) return {};
  const int fromDir = (*previous)->digestDir.get();

  auto names = readDirectoryNamesAt(fromDir, joinPath(joinPath(joinPath(distPath, relative), kByHashName), kDigestDirectoryName));
  if (!names) return std::unexpected(names.error());

  // What clients may still fetch, and since when it stopped being current.
  struct Candidate {
    std::string name;
    FileKey key;
    StoppedAt stopped;
  };
  std::vector<Candidate> candidates;
  for (const std::string& name : *names) {
    if (!isSha256Hex(name)) continue;
    const std::optional<FileKey> key = regularFileAt(fromDir, name);
    if (!key) continue;
    StoppedAt stopped;
    if ((*previous)->current.contains(*key)) {
      // Clients are served the Release that names it until the new tree is
      // published: its window starts at that switch, not now.
      stopped = std::nullopt;
    } else if (auto known = (*previous)->superseded.find(name); known != (*previous)->superseded.end()) {
      // A time ahead of the clock (a clock set back since) counts as now, so
      // that it still expires.
      stopped = std::min(known->second.value_or(previousPublishedAt), now);
      if (*stopped < oldest) continue;
    } else {
      continue;  // No record says since when: not kept.
    }
    candidates.push_back({name, *key, stopped});
  }
  // Nothing to carry makes nothing: a directory the layout dropped goes
  // once its window has ended.
  if (candidates.empty()) return {};

  auto byHash = makeSubdirectories(distDir, joinPath(relative, kByHashName));
  if (!byHash) return std::unexpected(byHash.error());
  auto digestDir = byHash->makeSubdirectory(std::string(kDigestDirectoryName));
  if (!digestDir) return std::unexpected(digestDir.error());
  auto named = readDirectoryNamesAt(digestDir->fd(), digestDir->path());
  if (!named) return std::unexpected(named.error());
  const std::set<std::string> namedNow(named->begin(), named->end());

  std::map<std::string, StoppedAt> carried;
  for (const Candidate& candidate : candidates) {
    if (namedNow.contains(candidate.name)) continue;
    auto linked = linkInto(fromDir, candidate.name, digestDir->pathOf(candidate.name), *digestDir, candidate.name,
                           candidate.key);
    if (!linked) return std::unexpected(linked.error());
    if (!*linked) continue;
    carried[candidate.name] = candidate.stopped;
  }
  if (carried.empty()) return {};
  std::string record;
  for (const auto& [name, stopped] : carried) {
    record += name + " " + (stopped ? std::to_string(*stopped) : std::string(kAtPublication)) + "\n";
  }
  return byHash->writeNewFile(std::string(kSupersededName), record, 0644);
}

// The index directories ("COMPONENT/binary-ARCH") of the replaced tree that
// are not among `kept`: those a change of Component or Architectures left
// out of the new tree, whose copies clients that read the replaced Release
// may still fetch for the retention like any others.
Result<std::vector<std::string>> droppedIndexDirectories(int previousDistFd, const std::string& distPath,
                                                         const std::vector<std::string>& kept) {
  std::vector<std::string> dropped;
  if (previousDistFd < 0) return dropped;
  auto components = readDirectoryNamesAt(previousDistFd, distPath);
  if (!components) return std::unexpected(components.error());
  for (const std::string& component : *components) {
    if (component.starts_with('.') || component == kByHashName) continue;
    const std::string shown = joinPath(distPath, component);
    auto opened = openAtIfPresent(previousDistFd, component, kDirectoryFlags, shown);
    // A file, a link or a directory gone meanwhile holds no index directory.
    if (!opened || !opened->valid()) continue;
    auto names = readDirectoryNamesAt(opened->get(), shown);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      if (!name.starts_with("binary-")) continue;
      std::string relative = component;
      relative += '/';
      relative += name;
      if (std::find(kept.begin(), kept.end(), relative) == kept.end()) dropped.push_back(std::move(relative));
    }
  }
  std::sort(dropped.begin(), dropped.end());
  return dropped;
}

}  // namespace

void failLinksForTesting(int errorNumber) { linkFailureForTesting.store(errorNumber); }

Result<std::optional<std::chrono::seconds>> parseByHashRetention(std::string_view configured) {
  if (configured.empty()) return std::nullopt;
  const std::string_view text = configured;
  int64_t seconds = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || rest != text.data() + text.size() || seconds < 0 || seconds > kLongestRetention) {
    return fail("MKAPTREPO_BY_HASH_RETENTION is not a number of seconds: " + std::string(text));
  }
  return std::chrono::seconds(seconds);
}

Result<void> linkByHash(const OutputDirectory& distDir, std::span<const HashedFile> files) {
  std::map<std::string, std::pair<OutputDirectory, OutputDirectory>, std::less<>> directories;
  for (const HashedFile& file : files) {
    const size_t slash = file.relativePath.find_last_of('/');
    if (slash == std::string::npos || !isSha256Hex(file.sha256)) continue;
    const std::string relative = file.relativePath.substr(0, slash);
    auto found = directories.find(relative);
    if (found == directories.end()) {
      auto dir = makeSubdirectories(distDir, relative);
      if (!dir) return std::unexpected(dir.error());
      auto byHash = dir->makeSubdirectory(std::string(kByHashName));
      if (!byHash) return std::unexpected(byHash.error());
      auto digestDir = byHash->makeSubdirectory(std::string(kDigestDirectoryName));
      if (!digestDir) return std::unexpected(digestDir.error());
      found = directories.emplace(relative, std::pair(std::move(*dir), std::move(*digestDir))).first;
    }
    const auto& [dir, digestDir] = found->second;
    const std::string name = file.relativePath.substr(slash + 1);
    auto linked = linkInto(dir.fd(), name, dir.pathOf(name), digestDir, file.sha256);
    if (!linked) return std::unexpected(linked.error());
    if (!*linked) return fail(dir.pathOf(name) + " changed while it was copied");
  }
  return {};
}

Result<std::time_t> publicationTime(int distFd, const std::string& distPath) {
  struct stat status;
  if (::fstat(distFd, &status) != 0) return std::unexpected(osError("fstat", distPath, errno));
  // Whole seconds, as the clock is read for the window (std::time): a file
  // goes once that clock is past the second of the switch by more than the
  // retention, so never before the switch plus the retention.
  return status.st_ctim.tv_sec;
}

Result<void> carryByHash(int previousDistFd, std::time_t previousPublishedAt, const OutputDirectory& distDir,
                         std::time_t now, std::chrono::seconds retention, const DistLayout& layout) {
  const int64_t oldest = static_cast<int64_t>(now) - std::min<int64_t>(retention.count(), kLongestRetention);
  std::vector<std::string> directories;
  directories.reserve(layout.Architectures.size());
  for (const std::string& arch : layout.Architectures) directories.push_back(layout.indexDirectory(arch));
  auto dropped = droppedIndexDirectories(previousDistFd, layout.DistPath, directories);
  if (!dropped) return std::unexpected(dropped.error());
  directories.insert(directories.end(), dropped->begin(), dropped->end());
  for (const std::string& relative : directories) {
    if (auto carried =
            carryDirectory(previousDistFd, previousPublishedAt, distDir, layout.DistPath, relative, now, oldest);
        !carried) {
      return carried;
    }
  }
  return {};
}
