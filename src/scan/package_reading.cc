#include "scan/package_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/file_identity.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/text.h"
#include "scan/cache_files.h"
#include "scan/cache_serving.h"
#include "scan/control_checks.h"
#include "scan/package_file.h"
#include "scan/scan_cache.h"

namespace {

constexpr int kAttempts = 3;

// A file younger than this at the start of its digest pass may still be
// written within the same time stamp, so its identity is not recorded.
constexpr int64_t kSettledNs = 1'000'000'000;

// The identity of what `path` leads to now, links followed; nullopt when it
// cannot be examined.
std::optional<FileIdentity> currentIdentity(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identityOf(status);
}

// A path the kernel cannot resolve for its length, shown cut: it may be
// several pages long.
Error pathTooLong(const std::string& path) {
  constexpr size_t kShown = 300;
  return Error{"package path is too long: " + path.substr(0, kShown) + (path.size() > kShown ? "..." : "")};
}

// One look at a package: nullopt when the file changed while it was read,
// so that what dpkg-deb saw and what was digested may differ.
Result<std::optional<DebInfo>> describeOnce(const std::string& path, const ScanContext& context) {
  struct stat status;
  // FIFOs, sockets and devices would make the reads block or never end. A
  // path that cannot be examined is left to dpkg-deb to report.
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENAMETOOLONG) return std::unexpected(pathTooLong(path));
    auto report = readControlText(-1, path, context.limits, *context.dpkgDeb);
    if (!report && !currentIdentity(path)) return std::unexpected(report.error());
    return std::nullopt;  // it can be examined by now: look again
  }
  if (!S_ISREG(status.st_mode)) return fail("package path is not a regular file: " + path);
  if (context.cache != nullptr) {
    auto served = serveFromCache(path, identityOf(status), Place::kUnknown, context);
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
  auto target = descriptorPath(file.get());
  if (auto inPool = checkInPool(path, target ? std::optional<std::string>(std::move(*target)) : std::nullopt,
                                context.poolDirectory);
      !inPool) {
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
    auto extracted = readControlText(*copy, path, context.limits, *context.dpkgDeb);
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

}  // namespace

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

Result<DebInfo> makeRecord(const std::string& path, const std::string& controlText, const Checksums& checksums) {
  auto controlData = readControlFields(controlText, path);
  if (!controlData) return std::unexpected(controlData.error());
  auto filename = relativePath(".", path);
  if (!filename) return std::unexpected(filename.error());
  return DebInfo{checksums, std::move(*controlData), std::move(*filename)};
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
