#include "scan/pool_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>

#include "base/checksums.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/path.h"
#include "scan/control_archive.h"
#include "scan/control_checks.h"
#include "scan/control_parser.h"
#include "scan/package_file.h"
#include "scan/scan_workers.h"
#include "base/tree_walk.h"

namespace {

bool isPackageFile(const EntryInfo& info) {
  return !info.isDirectory() && info.name.size() >= 4 && info.name.ends_with(".deb");
}

std::string escapeLineBreaks(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

constexpr int kAttempts = 3;

// The identity of what `path` leads to now, links followed; nullopt when it
// cannot be examined.
std::optional<FileIdentity> currentIdentity(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identityOf(status);
}

// One look at a package: nullopt when the file changed while it was read,
// so that what dpkg-deb saw and what was digested may differ.
Result<std::optional<DebInfo>> describeOnce(const std::string& path, const ControlArchiveLimits& limits) {
  std::optional<FileIdentity> identity;
  UniqueFd file;
  struct stat status;
  // FIFOs, sockets and devices would make the reads block or never end. A
  // path that cannot be examined is left to dpkg-deb to report.
  if (::stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return fail("package path is not a regular file: " + path);
    // Non-blocking, so that a FIFO swapped in meanwhile cannot hang the open.
    auto opened = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
    struct stat openedStatus;
    if (::fstat(file.get(), &openedStatus) != 0) return std::unexpected(osError("fstat", path, errno));
    identity = identityOf(openedStatus);
    if (!S_ISREG(openedStatus.st_mode) || identity != identityOf(status)) return std::nullopt;
  }

  auto controlText = readControlText(path, limits);
  if (!controlText) {
    if (currentIdentity(path) != identity) return std::nullopt;
    return std::unexpected(controlText.error());
  }
  if (!identity) return std::nullopt;

  // The one descriptor opened above is what gets digested, whatever the
  // path leads to by now.
  ArFraming framing;
  auto checksums = getChecksums(file.get(), path, [&](std::string_view block) { framing.feed(block); });
  if (!checksums) return std::unexpected(checksums.error());
  struct stat after;
  if (::fstat(file.get(), &after) != 0) return std::unexpected(osError("fstat", path, errno));
  if (identityOf(after) != *identity || currentIdentity(path) != identity || checksums->Size != identity->size) {
    return std::nullopt;
  }
  if (framing.truncated()) return fail("package is truncated: " + path);

  DebInfo info;
  info.ControlData = parseControlData(*controlText);
  if (auto checked = checkControlData(info.ControlData, path); !checked) return std::unexpected(checked.error());
  auto filename = relativePath(".", path);
  if (!filename) return std::unexpected(filename.error());
  info.Filename = std::move(*filename);
  info.Size = checksums->Size;
  info.MD5Sum = std::move(checksums->MD5Sum);
  info.SHA1Sum = std::move(checksums->SHA1Sum);
  info.SHA256Sum = std::move(checksums->SHA256Sum);
  return info;
}

Result<DebInfo> describePackage(const std::string& path, const ControlArchiveLimits& limits) {
  // A package being replaced (an upload renamed into place) is read again,
  // so that its control data and its digests always come from one file.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto described = describeOnce(path, limits);
    if (!described) return std::unexpected(described.error());
    if (*described) return std::move(**described);
  }
  return fail("package changed while it was read: " + path);
}

}  // namespace

Result<std::vector<DebInfo>> scanDebs(const std::string& root) { return scanDebs(root, ScanOptions{}); }

Result<std::vector<DebInfo>> scanDebs(const std::string& root, const ScanOptions& options) {
  std::vector<DebInfo> debs;
  const size_t workerCount = options.workerCount > 0 ? options.workerCount : availableCores();
  ScanWorkers workers(workerCount, [&](const std::string& path) { return describePackage(path, options.limits); });
  // Walk order: the oldest job is committed first, whatever finished first.
  std::deque<std::shared_ptr<PackageJob>> inFlight;
  const size_t inFlightLimit = workerCount + 1;

  auto commitOldest = [&]() -> Result<void> {
    std::shared_ptr<PackageJob> job = std::move(inFlight.front());
    inFlight.pop_front();
    workers.waitFor(*job);
    logLine("  -> Processing " + job->path);
    // Only a job after a failure is skipped, and the commit stops at that failure.
    Result<DebInfo>& result = job->result.value();
    if (!result) return std::unexpected(result.error());
    debs.push_back(std::move(*result));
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
    if (!isPackageFile(*info)) return {};
    // A line break in the path would forge lines in the index and in the log.
    if (path.find_first_of("\n\r") != std::string::npos) {
      if (auto committed = commitAll(); !committed) return committed;
      return fail("package path contains a line break: " + escapeLineBreaks(path));
    }
    if (workers.failureKnown()) {
      if (auto committed = commitAll(); !committed) return committed;
    }
    inFlight.push_back(std::make_shared<PackageJob>(path));
    workers.submit(inFlight.back());
    // Commit what is done, and wait once every worker has a job queued behind it.
    while (!inFlight.empty() &&
           (inFlight.size() > inFlightLimit || workers.isFinished(*inFlight.front()))) {
      if (auto committed = commitOldest(); !committed) return committed;
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (auto committed = commitAll(); !committed) return std::unexpected(committed.error());
  return debs;
}
