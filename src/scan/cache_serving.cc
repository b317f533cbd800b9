#include "scan/cache_serving.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <new>
#include <utility>

#include "base/file_io.h"
#include "scan/cache_files.h"
#include "scan/scan_cache.h"

namespace {

// As serveFromCache(), `target` being where a link led, if known.
Result<std::optional<DebInfo>> serve(const std::string& path, const FileIdentity& identity, Place place,
                                     std::optional<std::string> target, const ScanContext& context) {
  std::optional<ScanCache::Package> cached = context.cache->findPackage(path, identity);
  if (!cached || !cached->controlText) return std::nullopt;
  const Checksums& digests = cached->digests;
  // Digests of another size than the file's were not taken from it: a file
  // changed outside the tool; the package is read again.
  if (digests.Size != identity.size) return std::nullopt;
  if (place != Place::kWalkedInPool) {
    if (auto inPool = checkInPool(path, std::move(target), context.poolDirectory); !inPool) {
      return std::unexpected(inPool.error());
    }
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

}  // namespace

Result<std::optional<DebInfo>> serveFromCache(const std::string& path, const FileIdentity& identity, Place place,
                                              const ScanContext& context) {
  return serve(path, identity, place, std::nullopt, context);
}

Result<std::optional<DebInfo>> serveWalkedEntry(const std::string& path, const EntryInfo& entry,
                                                const ScanContext& context) {
  try {
    // The walk examined a regular file in a directory it entered without
    // following a link: what it is and where it is are of one file, in the
    // pool, and nothing more need be asked of the file system.
    if (S_ISREG(entry.mode)) return serve(path, entry.identity, Place::kWalkedInPool, std::nullopt, context);
    if (!S_ISLNK(entry.mode)) return std::nullopt;
    // A link, opened only to be looked at: what it leads to and where that
    // is are then of one file, and nothing is read, so nothing can block.
    auto opened = openFile(path, O_PATH);
    struct stat status;
    if (!opened || ::fstat(opened->get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto target = descriptorPath(opened->get());
    return serve(path, identityOf(status), Place::kUnknown,
                 target ? std::optional<std::string>(std::move(*target)) : std::nullopt, context);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading " + path);
  }
}
