#include "scan/pool_scan.h"

#include <sys/stat.h>

#include <deque>
#include <memory>

#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/checksums.h"
#include "scan/control_parser.h"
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

// FIFOs, sockets and devices would make dpkg-deb and the digest pass block or
// read for ever. A path that cannot be examined is left to dpkg-deb to report.
Result<void> checkRegularFile(const std::string& path) {
  struct stat target;
  if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    return fail("package path is not a regular file: " + path);
  }
  return {};
}

Result<DebInfo> describePackage(const std::string& path) {
  if (auto regular = checkRegularFile(path); !regular) return std::unexpected(regular.error());
  auto controlText = readControlText(path);
  if (!controlText) return std::unexpected(controlText.error());
  DebInfo info;
  info.ControlData = parseControlData(*controlText);
  auto checksums = getChecksums(path);
  if (!checksums) return std::unexpected(checksums.error());
  auto filename = relativePath(".", path);
  if (!filename) return std::unexpected(filename.error());
  info.Filename = std::move(*filename);
  // The size of what was digested, so that a linked package's Size matches its sums.
  info.Size = checksums->Size;
  info.MD5Sum = std::move(checksums->MD5Sum);
  info.SHA1Sum = std::move(checksums->SHA1Sum);
  info.SHA256Sum = std::move(checksums->SHA256Sum);
  return info;
}

}  // namespace

Result<std::string> readControlText(const std::string& path) {
  auto failure = [&](const std::string& cause) {
    return fail("failed to run dpkg-deb on " + path + ": " + cause);
  };
  auto program = lookPath("dpkg-deb");
  if (!program) return failure(program.error().message);

  ProcessRequest request;
  request.path = std::move(*program);
  request.argv = {"dpkg-deb", "-I", path};
  // dpkg-deb translates its own report; the parser recognises it in English only.
  request.envOverrides = {"LC_ALL=C"};
  request.captureStdout = true;
  auto run = runProcess(request);
  if (auto succeeded = checkSucceeded(run); !succeeded) return failure(succeeded.error().message);
  return std::move(run->stdoutText);
}

Result<std::vector<DebInfo>> scanDebs(const std::string& root) {
  return scanDebs(root, availableCores());
}

Result<std::vector<DebInfo>> scanDebs(const std::string& root, size_t workerCount) {
  std::vector<DebInfo> debs;
  ScanWorkers workers(workerCount, describePackage);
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
