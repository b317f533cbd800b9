#include "scan/pool_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <optional>

#include "base/checksums.h"
#include "base/file_identity.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread_limits.h"
#include "scan/control_archive.h"
#include "scan/control_checks.h"
#include "scan/control_parser.h"
#include "scan/package_file.h"
#include "scan/scan_cache.h"
#include "scan/scan_workers.h"
#include "base/tree_walk.h"

namespace {

bool isPackageFile(const EntryInfo& info) {
  return !info.isDirectory() && info.name.size() >= 4 && info.name.ends_with(".deb");
}

// Where an open descriptor leads, as the kernel resolved it when it was
// opened: a link swapped meanwhile cannot change the answer.
std::optional<std::string> openedPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(length));
  return target;
}


constexpr int kAttempts = 3;

// The identity of what `path` leads to now, links followed; nullopt when it
// cannot be examined.
std::optional<FileIdentity> currentIdentity(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identityOf(status);
}

// What one scan shares with every package it describes.
struct ScanContext {
  std::string poolDirectory;  // the pool as the kernel resolves it
  ControlArchiveLimits limits;
  ScanCache* cache = nullptr;
  std::function<int64_t()> wallClock;  // nanoseconds since the epoch
};

// A file younger than this at the start of its digest pass may still be
// written within the same time stamp, so its identity is not recorded.
constexpr int64_t kSettledNs = 1'000'000'000;

int64_t wallClockNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A path the kernel cannot resolve for its length, shown cut: it may be
// several pages long.
Error pathTooLong(const std::string& path) {
  constexpr size_t kShown = 300;
  return Error{"package path is too long: " + path.substr(0, kShown) + (path.size() > kShown ? "..." : "")};
}

Result<void> checkInPool(const std::string& path, std::optional<std::string> target,
                         const std::string& poolDirectory) {
  // A link may lead anywhere the tool can read; only the pool is published.
  if (!target) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    // Neither in the pool nor out of it as far as anyone can tell.
    if (!resolved && errno == ENAMETOOLONG) return std::unexpected(pathTooLong(path));
    if (resolved) target = std::string(resolved.get());
  }
  if (!target || !target->starts_with(poolDirectory + "/")) {
    return fail("package path leads outside the pool: " + path);
  }
  return {};
}

// The record made of checked control text and the digests of one file.
Result<DebInfo> makeRecord(const std::string& path, const std::string& controlText, const Checksums& checksums) {
  auto controlData = readControlFields(controlText, path);
  if (!controlData) return std::unexpected(controlData.error());
  auto filename = relativePath(".", path);
  if (!filename) return std::unexpected(filename.error());
  return DebInfo{checksums, std::move(*controlData), std::move(*filename)};
}

// A package whose file has exactly the identity the cache knows, and whose
// content's control text it holds: described without opening the file.
// `target` is where the path led when `identity` was taken, if known.
Result<std::optional<DebInfo>> serveFromCache(const std::string& path, const FileIdentity& identity,
                                              std::optional<std::string> target, const ScanContext& context) {
  std::optional<ScanCache::Package> cached = context.cache->findPackage(path, identity);
  if (!cached || !cached->controlText) return std::nullopt;
  const Checksums& digests = cached->digests;
  if (auto inPool = checkInPool(path, std::move(target), context.poolDirectory); !inPool) {
    return std::unexpected(inPool.error());
  }
  auto record = makeRecord(path, *cached->controlText, digests);
  if (!record) {
    // Not trusted beyond the checks: the package is read again, and what it
    // then gives replaces the stored text.
    context.cache->rejectControlText(digests.SHA256Sum, digests.Size);
    return std::nullopt;
  }
  context.cache->noteServed();
  return std::move(*record);
}

// One look at a package: nullopt when the file changed while it was read,
// so that what dpkg-deb saw and what was digested may differ.
Result<std::optional<DebInfo>> describeOnce(const std::string& path, const ScanContext& context) {
  struct stat status;
  // FIFOs, sockets and devices would make the reads block or never end. A
  // path that cannot be examined is left to dpkg-deb to report.
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENAMETOOLONG) return std::unexpected(pathTooLong(path));
    auto report = readControlText(-1, path, context.limits);
    if (!report && !currentIdentity(path)) return std::unexpected(report.error());
    return std::nullopt;  // it can be examined by now: look again
  }
  if (!S_ISREG(status.st_mode)) return fail("package path is not a regular file: " + path);
  if (context.cache != nullptr) {
    auto served = serveFromCache(path, identityOf(status), std::nullopt, context);
    if (!served || *served) return served;
  }

  // Non-blocking, so that a FIFO swapped in meanwhile cannot hang the open.
  auto opened = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd file = std::move(*opened);
  struct stat openedStatus;
  if (::fstat(file.get(), &openedStatus) != 0) return std::unexpected(osError("fstat", path, errno));
  const FileIdentity identity = identityOf(openedStatus);
  if (!S_ISREG(openedStatus.st_mode) || identity != identityOf(status)) return std::nullopt;
  if (auto inPool = checkInPool(path, openedPath(file.get()), context.poolDirectory); !inPool) {
    return std::unexpected(inPool.error());
  }

  if (mostlyHoles(file.get(), openedStatus)) return fail("package file is mostly holes: " + path);

  // One read: the bytes digested are the bytes dpkg-deb is given, through a
  // copy of the package up to its control archive made as they pass.
  auto prefix = PackagePrefix::create(context.limits.maxPrefixBytes, path);
  if (!prefix) return std::unexpected(prefix.error());
  const int64_t digestStart = context.wallClock();
  ArFraming framing;
  // No further than the size examined, and one byte to tell it grew: a file
  // extended meanwhile is not read on through what it has become.
  auto checksums = getChecksums(
      file.get(), path,
      [&](std::string_view block) {
        framing.feed(block);
        prefix->keep(block, framing);
      },
      static_cast<uint64_t>(identity.size) + 1);
  if (!checksums) return std::unexpected(checksums.error());

  std::optional<std::string> controlText;
  if (context.cache != nullptr) controlText = context.cache->findControlText(checksums->SHA256Sum, checksums->Size);
  const bool readByDpkgDeb = !controlText;
  if (readByDpkgDeb) {
    if (prefix->overflowed()) {
      return fail("package control archive ends past the first " + sizeText(context.limits.maxPrefixBytes) + ": " +
                  path);
    }
    auto copy = prefix->finish();
    if (!copy) return std::unexpected(copy.error());
    auto extracted = readControlText(*copy, path, context.limits);
    if (!extracted) {
      if (currentIdentity(path) != identity) return std::nullopt;
      return std::unexpected(extracted.error());
    }
    controlText = std::move(*extracted);
  }

  struct stat after;
  if (::fstat(file.get(), &after) != 0) return std::unexpected(osError("fstat", path, errno));
  if (identityOf(after) != identity || currentIdentity(path) != identity || checksums->Size != identity.size) {
    return std::nullopt;
  }
  if (framing.truncated()) return fail("package is truncated: " + path);
  auto record = makeRecord(path, *controlText, *checksums);
  if (!record && !readByDpkgDeb) {
    // A stored text that fails the checks is no answer: the package is
    // read again, by dpkg-deb this time.
    context.cache->rejectControlText(checksums->SHA256Sum, checksums->Size);
    return std::nullopt;
  }
  if (!record) return std::unexpected(record.error());

  if (context.cache != nullptr) {
    // Only what passed every check is kept.
    if (readByDpkgDeb) context.cache->recordControlText(checksums->SHA256Sum, checksums->Size, *controlText);
    if (identity.mtimeNs < digestStart - kSettledNs && identity.ctimeNs < digestStart - kSettledNs) {
      context.cache->recordDigests(path, identity, *checksums);
    }
  }
  return std::move(*record);
}

// About the memory a record takes.
size_t recordBytes(const DebInfo& deb) {
  size_t bytes = sizeof deb + deb.Filename.size() + deb.MD5Sum.size() + deb.SHA1Sum.size() + deb.SHA256Sum.size();
  for (const ControlField& field : deb.ControlData.fields()) bytes += sizeof field + field.name.size() + field.value.size();
  return bytes;
}

// A package the cache describes without its file being opened, looked at
// where the walk is: a hand-over to a worker would cost more than the look.
// nullopt when the cache cannot describe it, and a worker is to read it.
// The caller holds the cache's reads (ScanCache::holdReads).
std::optional<Result<DebInfo>> serveInWalk(const std::string& path, const ScanContext& context) {
  if (context.cache == nullptr) return std::nullopt;
  try {
    // Opened only to be looked at: what it is and where it is are then of
    // one file, and nothing is read, so nothing can block.
    auto opened = openFile(path, O_PATH);
    struct stat status;
    if (!opened || ::fstat(opened->get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto served = serveFromCache(path, identityOf(status), openedPath(opened->get()), context);
    if (!served) return Result<DebInfo>(std::unexpected(served.error()));
    if (!*served) return std::nullopt;
    return Result<DebInfo>(std::move(**served));
  } catch (const std::bad_alloc&) {
    return Result<DebInfo>(fail("out of memory while reading " + path));
  }
}

Result<DebInfo> describePackage(const std::string& path, const ScanContext& context) {
  // A package being replaced (an upload renamed into place) is read again,
  // so that its control data and its digests always come from one file.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto described = describeOnce(path, context);
    if (!described) return std::unexpected(described.error());
    std::optional<DebInfo>& record = *described;
    if (record.has_value()) return std::move(*record);
  }
  return fail("package changed while it was read: " + path);
}

}  // namespace

Result<std::vector<DebInfo>> scanDebs(const std::string& root) { return scanDebs(root, ScanOptions{}); }

Result<std::vector<DebInfo>> scanDebs(const std::string& root, const ScanOptions& options) {
  std::vector<DebInfo> debs;
  auto scanned = scanDebs(root, options, [&](DebInfo&& record) -> Result<void> {
    debs.push_back(std::move(record));
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  return debs;
}

Result<size_t> scanDebs(const std::string& root, const ScanOptions& options, const RecordSink& sink) {
  size_t committedCount = 0;
  // Each worker runs dpkg-deb, which runs two processes of its own, one of
  // them with a decompressing thread per online CPU (liblzma's count, which
  // ignores affinity). With no room for a worker, this thread is the one.
  const long onlineCpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const size_t dpkgDebTasks = 3 + static_cast<size_t>(std::max(onlineCpus, 1L));
  const size_t workerCount =
      options.workerCount > 0 ? options.workerCount : threadsWithinLimits(availableCores(), dpkgDebTasks);
  // The pool as the kernel resolves it (the root itself may be a link).
  const ScanContext context{realPath(root).value_or(root), options.limits, options.cache,
                            options.wallClock ? options.wallClock : wallClockNs};
  ScanWorkers workers(workerCount, [&](const std::string& path) { return describePackage(path, context); });
  // Walk order: the oldest job is committed first, whatever finished first.
  std::deque<std::shared_ptr<PackageJob>> inFlight;
  const size_t inFlightLimit = workers.workerCount() + 1;

  // However the scan ends, no read of the cache stays held.
  struct ReadsReleased {
    ScanCache* cache;
    ~ReadsReleased() {
      if (cache != nullptr) cache->releaseReads();
    }
  } readsReleased{options.cache};
  // Packages served where the walk is are looked up in runs under one read
  // of the cache (ScanCache::holdReads), and committed (logged) after it.
  // The read is given back before anything that may take long: a commit, a
  // wait, the listing of a directory, an entry that is no package. A run
  // ends at 64 packages or 4 MiB of records, which it holds meanwhile.
  constexpr size_t kServedRun = 64;
  constexpr size_t kServedRunBytes = size_t{4} << 20;
  size_t servedRun = 0;
  size_t servedRunBytes = 0;
  bool readsHeld = false;
  auto releaseReads = [&] {
    if (readsHeld) options.cache->releaseReads();
    readsHeld = false;
  };
  auto commitOldest = [&]() -> Result<void> {
    releaseReads();
    servedRun = 0;
    servedRunBytes = 0;
    std::shared_ptr<PackageJob> job = std::move(inFlight.front());
    inFlight.pop_front();
    workers.waitFor(*job);
    if (job->exhausted) throw std::bad_alloc();
    logLine("  -> Processing " + job->path);
    // Only a job after a failure is skipped, and the commit stops at that failure.
    Result<DebInfo>& result = job->result.value();
    if (!result) return std::unexpected(result.error());
    if (auto taken = sink(std::move(*result)); !taken) return taken;
    ++committedCount;
    return {};
  };
  auto commitAll = [&]() -> Result<void> {
    while (!inFlight.empty()) {
      if (auto committed = commitOldest(); !committed) return committed;
    }
    return {};
  };

  auto walked = walkTree(root, [&](const std::string& path, const EntryInfo* info,
                                   const Error* incoming) -> Result<void> {
    // Every failure ends the scan, but packages met earlier come first.
    if (incoming != nullptr) {
      if (auto committed = commitAll(); !committed) return committed;
      return std::unexpected(*incoming);
    }
    if (!isPackageFile(*info)) {
      releaseReads();
      return {};
    }
    // A line break in the path would forge lines in the index and in the
    // log; other control characters would reach the operator's terminal,
    // and clients refuse to fetch such a file.
    if (path.find_first_of("\n\r") != std::string::npos) {
      if (auto committed = commitAll(); !committed) return committed;
      return fail("package path contains a line break: " + escapeControlCharacters(path));
    }
    if (std::any_of(path.begin(), path.end(), isControlCharacter)) {
      if (auto committed = commitAll(); !committed) return committed;
      return fail("package path contains a control character: " + escapeControlCharacters(path));
    }
    if (workers.failureKnown()) {
      if (auto committed = commitAll(); !committed) return committed;
    }
    inFlight.push_back(std::make_shared<PackageJob>(path));
    if (options.cache != nullptr && !readsHeld) {
      options.cache->holdReads();
      readsHeld = true;
    }
    auto served = serveInWalk(path, context);
    if (served) {
      servedRunBytes += served->has_value() ? recordBytes(**served) : 0;
      inFlight.back()->result = std::move(*served);
      inFlight.back()->finished = true;
      if (++servedRun < kServedRun && servedRunBytes < kServedRunBytes &&
          inFlight.size() <= kServedRun + inFlightLimit) {
        return {};
      }
    } else {
      workers.submit(inFlight.back());
    }
    releaseReads();
    // Commit what is done, and wait once every worker has a job queued behind it.
    while (!inFlight.empty() &&
           (inFlight.size() > inFlightLimit || workers.isFinished(*inFlight.front()))) {
      if (auto committed = commitOldest(); !committed) return committed;
    }
    return {};
  }, [&](const EntryInfo& entry) {
    if (entry.isDirectory()) releaseReads();
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  if (auto committed = commitAll(); !committed) return std::unexpected(committed.error());
  return committedCount;
}
