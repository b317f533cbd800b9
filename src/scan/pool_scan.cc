#include "scan/pool_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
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

bool isControlCharacter(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Control characters shown as escapes, so that the message itself is safe.
std::string escapeControlCharacters(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (isControlCharacter(c)) {
      char code[8];
      const int length = std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(c));
      escaped.append(code, length > 0 ? static_cast<size_t>(length) : 0);
    } else {
      escaped += c;
    }
  }
  return escaped;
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

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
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
Result<std::optional<DebInfo>> describeOnce(const std::string& path, const std::string& poolDirectory,
                                            const ControlArchiveLimits& limits) {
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
    // A link may lead anywhere the tool can read; only the pool is published.
    std::optional<std::string> target = openedPath(file.get());
    if (!target) target = realPath(path);
    if (!target || !target->starts_with(poolDirectory + "/")) {
      return fail("package path leads outside the pool: " + path);
    }
  }

  // dpkg-deb reads the very file held open here, not whatever the path
  // (or a directory above it) leads to by the time it opens it.
  auto controlText = readControlText(file.valid() ? file.get() : -1, path, limits);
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

  if (auto lines = checkControlText(*controlText, path); !lines) return std::unexpected(lines.error());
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

Result<DebInfo> describePackage(const std::string& path, const std::string& poolDirectory,
                                const ControlArchiveLimits& limits) {
  // A package being replaced (an upload renamed into place) is read again,
  // so that its control data and its digests always come from one file.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto described = describeOnce(path, poolDirectory, limits);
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
  // The pool as the kernel resolves it (the root itself may be a link).
  const std::string poolDirectory = realPath(root).value_or(root);
  ScanWorkers workers(workerCount, [&](const std::string& path) {
    return describePackage(path, poolDirectory, options.limits);
  });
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
