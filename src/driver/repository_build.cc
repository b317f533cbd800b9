#include "driver/repository_build.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "base/file_identity.h"
#include "base/file_io.h"
#include "base/layout.h"
#include "base/log.h"
#include "base/program_search.h"
#include "base/text.h"
#include "driver/dist_tree.h"
#include "driver/empty_pool.h"
#include "driver/repository_lock.h"
#include "driver/repository_top.h"
#include "driver/run_bounds.h"
#include "driver/run_settings.h"
#include "driver/settings.h"
#include "indexes/index_build.h"
#include "indexes/package_identities.h"
#include "indexes/previous_indexes.h"
#include "publish/object_store_publish.h"
#include "publish/sigv4.h"
#include "release/by_hash.h"
#include "release/release_signing.h"
#include "release/release_writer.h"
#include "release/signature_check.h"
#include "scan/pool_scan.h"
#include "scan/scan_cache.h"

namespace {

int fatal(const std::string& message) {
  logFailure(message);
  return 1;
}

// What the scan cache must know of the dpkg-deb that would run: when it
// changes, the control texts it gave are taken anew.
std::optional<ProgramIdentity> dpkgDebIdentity() {
  auto program = lookPath("dpkg-deb");
  if (!program) return std::nullopt;
  auto resolved = realPath(*program);
  struct stat status;
  if (!resolved || ::stat(resolved->c_str(), &status) != 0) return std::nullopt;
  return ProgramIdentity{*resolved, static_cast<int64_t>(status.st_size), identityOf(status).mtimeNs};
}

// The user's cache directory: $XDG_CACHE_HOME, else $HOME/.cache (a
// relative value of either is ignored, as the XDG base directories say).
Result<std::string> userCacheDirectory() {
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  if (cacheHome != nullptr && *cacheHome == '/') return std::string(cacheHome);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::string(home) + "/.cache";
  return fail("it is relative, and neither XDG_CACHE_HOME nor HOME is an absolute path");
}

// The cache the settings name, or none: a cache that cannot be used gets one
// line, and the run goes on without it. A relative path is taken in the
// user's cache directory: the repository's top is usually served.
std::unique_ptr<ScanCache> openScanCache(const std::optional<std::string>& configured) {
  if (!configured || configured->empty()) return nullptr;
  std::string cachePath = *configured;
  if (cachePath.front() != '/') {
    auto cacheDirectory = userCacheDirectory();
    if (!cacheDirectory) {
      logWarning("Scan cache " + cachePath + " not used: " + cacheDirectory.error().message);
      return nullptr;
    }
    // The user's own directories, made as the user's alone where missing
    // (the first run of a user, the default cache): what is not made is
    // said by the opening below.
    std::string made = *cacheDirectory;
    static_cast<void>(::mkdir(made.c_str(), 0700));
    for (size_t slash = cachePath.find('/'); slash != std::string::npos; slash = cachePath.find('/', slash + 1)) {
      made = *cacheDirectory + "/" + cachePath.substr(0, slash);
      static_cast<void>(::mkdir(made.c_str(), 0700));
    }
    cachePath = *cacheDirectory + "/" + cachePath;
  }
  auto repository = realPath(".");
  if (!repository) {
    logWarning("Scan cache " + cachePath + " not used: " + repository.error().message);
    return nullptr;
  }
  auto cache = ScanCache::open(cachePath, *repository, dpkgDebIdentity());
  if (!cache) {
    logWarning(cache.error().message);
    return nullptr;
  }
  return std::move(*cache);
}

// The published tree carried on into the bucket the settings name, if any.
// What was sent is recorded in the user's cache directory, one file per
// endpoint and bucket; without that directory every object is asked about.
Result<void> publishToBucket(const RunSettings& settings) {
  const RepositorySettings& file = settings.Repository;
  if (!file.Publish) return {};
  ObjectStorePublish publish{file.PublishTarget, distPathOf(file), settings.ByHashRetention, file.ValidFor.has_value(),
                             ""};
  publish.target.endpoint = file.Endpoint.value_or(defaultEndpoint(publish.target.region));
  const std::string failed = "Failed to publish to " + publish.target.url() + ": ";
  if (auto cacheDirectory = userCacheDirectory()) {
    auto name = sha256HexOf(publish.target.endpoint + " " + publish.target.bucket);
    if (!name) return fail(failed + name.error().message);
    static_cast<void>(::mkdir(cacheDirectory->c_str(), 0700));
    static_cast<void>(::mkdir((*cacheDirectory + "/mkaptrepo").c_str(), 0700));
    static_cast<void>(::mkdir((*cacheDirectory + "/mkaptrepo/objects").c_str(), 0700));
    publish.recordPath = *cacheDirectory + "/mkaptrepo/objects/" + *name;
  }
  if (auto sent = publishToObjectStore(publish, processEnvironment); !sent) return fail(failed + sent.error().message);
  return {};
}

void saveScanCache(ScanCache* cache, bool scanComplete) {
  if (cache == nullptr) return;
  if (auto saved = cache->save(scanComplete); !saved) logWarning(saved.error().message);
}

// How many packages the published tree lists; none when there is none.
Result<size_t> publishedPackageCount(const StagingTree& staging, const DistLayout& layout) {
  auto published = staging.openPublished();
  if (!published) return std::unexpected(published.error());
  return countPublishedPackages(published->get(), layout);
}

// The packages of architectures no index lists, by architecture.
class LeftOutPackages {
 public:
  void add(const std::string& arch) { ++counts_[arch]; }

  // "Left out 3 packages of architectures not in Architectures: armhf (2),
  // i386 (1)"; empty when none was.
  std::string line() const {
    size_t total = 0;
    std::string list;
    for (const auto& [arch, count] : counts_) {
      total += count;
      list += (list.empty() ? "" : ", ") + escapeControlCharacters(arch) + " (" + std::to_string(count) + ")";
    }
    if (total == 0) return {};
    return "Left out " + std::to_string(total) + (total == 1 ? " package" : " packages") +
           " of architectures not in Architectures: " + list;
  }

 private:
  std::map<std::string, size_t> counts_;
};

// The repository's settings file, read through the working directory.
Result<RepositorySettings> readRepositorySettings() {
  auto repository = openFile(".", O_RDONLY | O_DIRECTORY);
  if (!repository) return std::unexpected(repository.error());
  return readSettings(repository->get());
}

}  // namespace

int runRepositoryBuild() {
  logLine("--- Starting Debian repository generation in C++ ---");

  // Nothing, not even the lock file, is made in a directory that is no repository.
  if (auto top = checkRepositoryTop(kPoolRoot); !top) return fatal(top.error().message);

  // Read in full before anything is made or taken: a settings file with a
  // mistake must leave the repository as it was, lock file included.
  auto fileSettings = readRepositorySettings();
  if (!fileSettings) return fatal("Failed to read settings: " + fileSettings.error().message);
  // The wait for the lock is one of the bounds: read before anything is touched.
  auto bounds = readRunBounds(*fileSettings, processEnvironment);
  if (!bounds) return fatal("Failed to read settings: " + bounds.error().message);

  // Held until the process ends; taken before anything is removed, so two
  // runs never interleave their trees.
  auto repositoryLock = lockRepository(".", bounds->lockWait, [&](const std::string& holder) {
    logLine("Waiting for the repository lock " + std::string(kLockFileName) + ", held by " + holder +
            ", for at most " + durationText(bounds->lockWait));
  });
  if (!repositoryLock) return fatal("Failed to lock the repository: " + repositoryLock.error().message);

  // The published tree is never touched until the new one is complete:
  // clients keep reading it meanwhile, and a failed run leaves it as it was.
  // What goes here is what a killed run left; the old tree goes once the
  // new one has taken its place.
  const std::string distPath = distPathOf(*fileSettings);
  logLine("Cleaning up old dists directory: " + distPath);
  if (auto removed = removeLeftoverStaging(distPath); !removed) {
    return fatal("Failed to remove old dists directory: " + removed.error().message);
  }

  // Read once what a killed run left is dealt with: a tree it left aside is
  // served again whatever this run comes to.
  auto resolved = resolveRunSettings(std::move(*fileSettings), processEnvironment);
  if (!resolved) return fatal("Failed to read settings: " + resolved.error().message);
  const RunSettings& settings = *resolved;
  const DistLayout layout = settings.layout();
  // A key that cannot sign stops the run before the scan, however long that would take.
  auto signingKey = resolveSigningKey(settings.SigningKey, bounds->gpgTimeout);
  if (!signingKey) return fatal("Failed to check the signing key: " + signingKey.error().message);

  logLine("Creating new directory structure...");
  // Everything below the new tree is made through descriptors held from
  // here on, so nothing swapped in or linked under it by name is written to.
  auto staging = StagingTree::create(distPath);
  if (!staging) {
    return fatal("Failed to create directory " + layout.binPath(layout.Architectures[0]) + ": " +
                 staging.error().message);
  }
  const OutputDirectory& distDir = staging->dist();
  std::vector<OutputDirectory> binDirs;
  for (const std::string& arch : layout.Architectures) {
    auto binDir = makeIndexDirectory(distDir, layout.Component, arch);
    if (!binDir) {
      return fatal("Failed to create directory " + layout.binPath(arch) + ": " + binDir.error().message);
    }
    binDirs.push_back(std::move(*binDir));
  }

  // Each package's stanza goes to disk as the scan commits it: however large
  // the pool, no index is held in memory. What is kept of each package is
  // its identity, so that no two contents are listed as one package.
  IndexSpools spools = IndexSpools::open(binDirs, layout);
  PackageIdentities identities(layout);
  LeftOutPackages leftOut;

  auto published = staging->openPublished();
  if (!published) return fatal("Failed to publish " + distPath + ": " + published.error().message);
  // An index that comes out as the published one takes over its copies.
  // Read before the scan, so that the copies are checked while it runs.
  const PreviousIndexes previous = PreviousIndexes::read(published->get(), layout);

  const std::string poolRoot(kPoolRoot);
  logLine("Scanning for .deb files in " + poolRoot + "/ \xE0\xAA\x9C\xE0\xAB\x81");
  std::unique_ptr<ScanCache> cache = openScanCache(settings.Cache);
  ScanOptions scanOptions;
  scanOptions.cache = cache.get();
  scanOptions.limits.timeLimit = bounds->dpkgDebTimeout;
  auto packageCount = scanDebs(poolRoot, scanOptions, [&](DebInfo&& deb) -> Result<void> {
    const std::string* arch = deb.ControlData.find("Architecture");
    if (arch != nullptr && !spools.lists(*arch)) {
      leftOut.add(*arch);
      return {};
    }
    if (auto unique = identities.add(deb); !unique) return unique;
    spools.add(deb);
    return {};
  });
  // Entries of the packages before a failing one are kept all the same.
  if (!packageCount) saveScanCache(cache.get(), false);
  if (!packageCount) return fatal("Failed to scan .deb files: " + packageCount.error().message);
  logLine("Found " + std::to_string(*packageCount) + " total .deb packages.");
  if (cache) logLine(scanCacheCountLine(cache->served(), *packageCount - cache->served()));
  // Counted, but listed in no index: said, so that no package vanishes unseen.
  if (const std::string line = leftOut.line(); !line.empty()) logWarning(line);
  // An empty pool may be a disk that did not mount: the archive clients have
  // is not taken from them unless that is asked for. The cache keeps its
  // entries, as for any failed run.
  if (*packageCount == 0 && !settings.AllowEmpty) {
    auto listed = publishedPackageCount(*staging, layout);
    if (!listed || *listed > 0) saveScanCache(cache.get(), false);
    if (!listed) return fatal("Failed to publish " + distPath + ": " + listed.error().message);
    if (*listed > 0) return fatal(emptyPoolRefusal(*listed, poolRoot));
  }
  if (*packageCount == 0) logWarning(emptyPoolWarning(poolRoot));
  saveScanCache(cache.get(), true);

  // From here on the run works inside the staging directory, where the new
  // tree has the name it will be published under.
  if (auto entered = staging->enter(); !entered) {
    return fatal("Failed to create directory " + distPath + ": " + entered.error().message);
  }

  logLine("Generating Packages files...");
  if (auto indexes = writeIndexes(binDirs, std::move(spools), bounds->bzip2Timeout, previous); !indexes) {
    return fatal(indexes.error().message);
  }

  // The signatures are checked with files of their own, which go with the
  // staging directory whatever the run comes to.
  const std::string scratchName = "." + settings.Repository.Codename + ".verify";
  auto scratch = staging->makeScratchDirectory(scratchName);
  if (!scratch) {
    return fatal("Failed to create directory " + distPath.substr(0, distPath.rfind('/') + 1) + scratchName + ": " +
                 scratch.error().message);
  }

  logLine("Generating and signing Release file...");
  const std::string releaseFailed = "Failed to generate or sign Release file: ";
  auto released = generateAndSignReleaseFile(distDir, *scratch, settings.releaseFields(), settings.SigningKey,
                                             settings.ByHashRetention, bounds->gpgTimeout, signingKey->expires);
  if (!released) return fatal(releaseFailed + released.error().message);

  // What the published tree named stops being current at the switch below,
  // and is dated by it: the next run reads that time back from the tree.
  std::time_t previousPublishedAt = 0;
  if (published->valid()) {
    auto publishedAt = publicationTime(published->get(), distPath);
    if (!publishedAt) return fatal("Failed to publish " + distPath + ": " + publishedAt.error().message);
    previousPublishedAt = *publishedAt;
  }
  if (auto carried = carryByHash(published->get(), previousPublishedAt, distDir, std::time(nullptr),
                                 settings.ByHashRetention, layout);
      !carried) {
    return fatal("Failed to publish " + distPath + ": " + carried.error().message);
  }
  published->reset();
  // The signatures are checked as clients check them while the new tree
  // goes to disk: gpgv waits on itself, the flush on the disk.
  const auto verify = [&] { return verifyReleaseSignatures(distDir, *scratch, *released, bounds->gpgTimeout); };
  std::future<Result<void>> verifying;
  try {
    verifying = std::async(std::launch::async, verify);
  } catch (const std::system_error&) {
    // No thread to be had: the check follows the flush.
  }
  auto flushed = staging->flush();
  auto verified = verifying.valid() ? verifying.get() : verify();
  if (!verified) return fatal(releaseFailed + verified.error().message);
  if (!flushed) return fatal("Failed to publish " + distPath + ": " + flushed.error().message);
  if (auto swapped = staging->publish(); !swapped) {
    return fatal("Failed to publish " + distPath + ": " + swapped.error().message);
  }
  if (auto removed = staging->removeReplaced(); !removed) {
    return fatal("Failed to remove old dists directory: " + removed.error().message);
  }
  if (auto sent = publishToBucket(settings); !sent) return fatal(sent.error().message);

  logLine("--- Repository generation complete! ---");
  return 0;
}
