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

#include "base/file_io.h"
#include "base/layout.h"
#include "base/log.h"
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
#include "scan/dpkg_deb.h"
#include "scan/pool_scan.h"
#include "scan/scan_cache.h"

namespace {

int fatal(const std::string& message) {
  logFailure(message);
  return 1;
}

// The cache the settings name, or none: a cache that cannot be used gets one
// line, and the run goes on without it. A relative path is taken in the
// user's cache directory: the repository's top is usually served.
std::unique_ptr<ScanCache> openScanCache(const std::optional<std::string>& configured,
                                         const std::string& userCacheDirectory, const DpkgDeb& dpkgDeb) {
  if (!configured || configured->empty()) return nullptr;
  std::string cachePath = *configured;
  if (cachePath.front() != '/') {
    if (userCacheDirectory.empty()) {
      logWarning("Scan cache " + cachePath +
                 " not used: it is relative, and neither XDG_CACHE_HOME nor HOME is an absolute path");
      return nullptr;
    }
    // The user's own directories, made as the user's alone where missing
    // (the first run of a user, the default cache): what is not made is
    // said by the opening below.
    std::string made = userCacheDirectory;
    static_cast<void>(::mkdir(made.c_str(), 0700));
    for (size_t slash = cachePath.find('/'); slash != std::string::npos; slash = cachePath.find('/', slash + 1)) {
      made = userCacheDirectory + "/" + cachePath.substr(0, slash);
      static_cast<void>(::mkdir(made.c_str(), 0700));
    }
    cachePath = userCacheDirectory + "/" + cachePath;
  }
  auto repository = realPath(".");
  if (!repository) {
    logWarning("Scan cache " + cachePath + " not used: " + repository.error().message);
    return nullptr;
  }
  auto cache = ScanCache::open(cachePath, *repository, dpkgDeb.identity());
  if (!cache) {
    logWarning(cache.error().message);
    return nullptr;
  }
  return std::move(*cache);
}

// The published tree carried on into the bucket the settings name, if any.
// What was sent is recorded in the user's cache directory, one file per
// endpoint and bucket; without that directory every object is asked about.
Result<void> publishToBucket(const RunSettings& settings, const std::optional<SigningKeys>& keys,
                             const SecretKeyListing& signingKey) {
  const RepositorySettings& file = settings.Repository;
  if (!file.Publish || !keys) return {};
  ObjectStorePublish publish{file.PublishTarget, distPathOf(file), settings.ByHashRetention, file.ValidFor.has_value(),
                             "", ""};
  publish.target.endpoint = file.Endpoint.value_or(defaultEndpoint(publish.target.region));
  for (const std::string& fingerprint : signingKey.fingerprints) publish.signer += fingerprint + " ";
  const std::string failed = "Failed to publish to " + publish.target.url() + ": ";
  if (const std::string& cacheDirectory = settings.UserCacheDirectory; !cacheDirectory.empty()) {
    auto name = sha256HexOf(publish.target.endpoint + " " + publish.target.bucket);
    if (!name) return fail(failed + name.error().message);
    static_cast<void>(::mkdir(cacheDirectory.c_str(), 0700));
    static_cast<void>(::mkdir((cacheDirectory + "/mkaptrepo").c_str(), 0700));
    static_cast<void>(::mkdir((cacheDirectory + "/mkaptrepo/objects").c_str(), 0700));
    publish.recordPath = cacheDirectory + "/mkaptrepo/objects/" + *name;
  }
  if (auto sent = publishToObjectStore(publish, *keys); !sent) return fail(failed + sent.error().message);
  return {};
}

void saveScanCache(ScanCache* cache, bool scanComplete) {
  if (cache == nullptr) return;
  if (auto saved = cache->save(scanComplete); !saved) logWarning(saved.error().message);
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

// What is settled before anything is built: the lock held, the settings
// read, what a killed run left dealt with, the signing key known to sign.
struct PreparedRun {
  UniqueFd lock;
  RunBounds bounds;
  RunSettings settings;
  SecretKeyListing signingKey;
  std::optional<SigningKeys> bucketKeys;  // when the settings name a bucket
};

Result<PreparedRun> prepareRun() {
  // Nothing, not even the lock file, is made in a directory that is no repository.
  if (auto top = checkRepositoryTop(kPoolRoot); !top) return std::unexpected(top.error());
  // Read in full before anything is made or taken: a settings file with a
  // mistake must leave the repository as it was, lock file included.
  auto fileSettings = readRepositorySettings();
  if (!fileSettings) return fail("Failed to read settings: " + fileSettings.error().message);
  // The wait for the lock is one of the bounds: read before anything is touched.
  auto bounds = readRunBounds(*fileSettings, processEnvironment);
  if (!bounds) return fail("Failed to read settings: " + bounds.error().message);
  // Held until the process ends; taken before anything is removed, so two
  // runs never interleave their trees.
  auto lock = lockRepository(".", bounds->lockWait, [&](const std::string& holder) {
    logLine("Waiting for the repository lock " + std::string(kLockFileName) + ", held by " + holder +
            ", for at most " + durationText(bounds->lockWait));
  });
  if (!lock) return fail("Failed to lock the repository: " + lock.error().message);
  // The published tree is never touched until the new one is complete:
  // clients keep reading it meanwhile, and a failed run leaves it as it was.
  // What goes here is what a killed run left; the old tree goes once the
  // new one has taken its place.
  const std::string distPath = distPathOf(*fileSettings);
  logLine("Cleaning up old dists directory: " + distPath);
  if (auto removed = removeLeftoverStaging(distPath); !removed) {
    return fail("Failed to remove old dists directory: " + removed.error().message);
  }
  // Read once what a killed run left is dealt with: a tree it left aside is
  // served again whatever this run comes to.
  auto settings = resolveRunSettings(std::move(*fileSettings), processEnvironment);
  if (!settings) return fail("Failed to read settings: " + settings.error().message);
  // A key that cannot sign stops the run before the scan, however long that would take.
  auto signingKey = resolveSigningKey(settings->SigningKey, settings->GnupgHome, bounds->gpgTimeout);
  if (!signingKey) return fail("Failed to check the signing key: " + signingKey.error().message);
  // Credentials that are missing stop the run before the scan, as the key does.
  std::optional<SigningKeys> bucketKeys;
  if (settings->Repository.Publish) {
    auto keys = readCredentials(processEnvironment, [](const std::string& line) { logWarning(line); });
    if (!keys) {
      return fail("Failed to publish to " + settings->Repository.PublishTarget.url() + ": " + keys.error().message);
    }
    bucketKeys = std::move(*keys);
  }
  return PreparedRun{std::move(*lock), *bounds, std::move(*settings), std::move(*signingKey), std::move(bucketKeys)};
}

// The new tree, made beside the published one, which it holds open.
Result<StagingTree> stageTree(const DistLayout& layout, PublishGate& gate) {
  logLine("Creating new directory structure...");
  // Everything below the new tree is made through descriptors held from
  // here on, so nothing swapped in or linked under it by name is written to.
  auto staging = StagingTree::create(layout.DistPath, gate);
  if (!staging) {
    return fail("Failed to create directory " + layout.binPath(layout.Architectures[0]) + ": " +
                staging.error().message);
  }
  if (auto published = staging->openPublished(); !published) {
    return fail("Failed to publish " + layout.DistPath + ": " + published.error().message);
  }
  return staging;
}

// Scans the pool into the indexes. Success: the number of packages found.
Result<size_t> scanPool(const PreparedRun& run, const StagingTree& staging, IndexBuild& indexes) {
  const RunSettings& settings = run.settings;
  const DistLayout layout = settings.layout();
  PackageIdentities identities(layout);
  LeftOutPackages leftOut;
  const std::string poolRoot(kPoolRoot);
  logLine("Scanning for .deb files in " + poolRoot + "/ \xE0\xAA\x9C\xE0\xAB\x81");
  const DpkgDeb dpkgDeb = DpkgDeb::find();
  std::unique_ptr<ScanCache> cache = openScanCache(settings.Cache, settings.UserCacheDirectory, dpkgDeb);
  ScanOptions scanOptions;
  scanOptions.dpkgDeb = &dpkgDeb;
  scanOptions.cache = cache.get();
  scanOptions.limits.timeLimit = run.bounds.dpkgDebTimeout;
  auto packageCount = scanDebs(poolRoot, scanOptions, [&](DebInfo&& deb) -> Result<void> {
    const std::string* arch = deb.ControlData.find("Architecture");
    if (arch != nullptr && !indexes.lists(*arch)) {
      leftOut.add(*arch);
      return {};
    }
    if (auto unique = identities.add(deb); !unique) return unique;
    indexes.add(deb);
    return {};
  });
  // Entries of the packages before a failing one are kept all the same.
  if (!packageCount) saveScanCache(cache.get(), false);
  if (!packageCount) return fail("Failed to scan .deb files: " + packageCount.error().message);
  logLine("Found " + std::to_string(*packageCount) + " total .deb packages.");
  if (cache) logLine(scanCacheCountLine(cache->served(), *packageCount - cache->served()));
  // Counted, but listed in no index: said, so that no package vanishes unseen.
  if (const std::string line = leftOut.line(); !line.empty()) logWarning(line);
  // An empty pool may be a disk that did not mount: the archive clients have
  // is not taken from them unless that is asked for. The cache keeps its
  // entries, as for any failed run.
  if (*packageCount == 0 && !settings.AllowEmpty) {
    auto listed = countPublishedPackages(staging.published(), layout);
    if (!listed || *listed > 0) saveScanCache(cache.get(), false);
    if (!listed) return fail("Failed to publish " + layout.DistPath + ": " + listed.error().message);
    if (*listed > 0) return fail(emptyPoolRefusal(*listed, poolRoot));
  }
  if (*packageCount == 0) logWarning(emptyPoolWarning(poolRoot));
  saveScanCache(cache.get(), true);
  return *packageCount;
}

// Writes the Release, signs it and makes the by-hash copies, then checks the
// signatures as clients will while the new tree goes to disk.
Result<void> releaseTree(const PreparedRun& run, StagingTree& staging) {
  const RunSettings& settings = run.settings;
  const std::string& distPath = staging.dist().path();
  // The signatures are checked with files of their own, which go with the
  // staging directory whatever the run comes to.
  const std::string scratchName = "." + settings.Repository.Codename + ".verify";
  auto scratch = staging.makeScratchDirectory(scratchName);
  if (!scratch) {
    return fail("Failed to create directory " + distPath.substr(0, distPath.rfind('/') + 1) + scratchName + ": " +
                scratch.error().message);
  }
  // What the published tree named stops being current at the switch, and is
  // dated by it: the next run reads that time back from the tree.
  ReplacedTree replaced{staging.published(), 0};
  if (replaced.distFd >= 0) {
    auto publishedAt = publicationTime(replaced.distFd, distPath);
    if (!publishedAt) return fail("Failed to publish " + distPath + ": " + publishedAt.error().message);
    replaced.publishedAt = *publishedAt;
  }
  logLine("Generating and signing Release file...");
  const std::string releaseFailed = "Failed to generate or sign Release file: ";
  auto released = generateAndSignReleaseFile(ReleaseJob{staging.dist(), *scratch, settings.releaseFields(),
                                                        settings.SigningKey, settings.GnupgHome,
                                                        settings.ByHashRetention, run.bounds.gpgTimeout,
                                                        run.signingKey.expires, replaced, settings.layout()});
  if (!released) {
    const bool carrying = released.error().step == ByHashFailure::Step::carry;
    return fail((carrying ? "Failed to publish " + distPath + ": " : releaseFailed) + released.error().error.message);
  }
  // gpgv waits on itself, the flush on the disk.
  const auto verify = [&] { return verifyReleaseSignatures(staging.dist(), *scratch, *released, run.bounds.gpgTimeout); };
  std::future<Result<void>> verifying;
  try {
    verifying = std::async(std::launch::async, verify);
  } catch (const std::system_error&) {
    // No thread to be had: the check follows the flush.
  }
  auto flushed = staging.flush();
  auto verified = verifying.valid() ? verifying.get() : verify();
  if (!verified) return fail(releaseFailed + verified.error().message);
  if (!flushed) return fail("Failed to publish " + distPath + ": " + flushed.error().message);
  return {};
}

// Puts the new tree in the place of the published one, then removes the old.
Result<void> publishTree(StagingTree& staging) {
  const std::string& distPath = staging.dist().path();
  if (auto swapped = staging.publish(); !swapped) return fail("Failed to publish " + distPath + ": " + swapped.error().message);
  if (auto removed = staging.removeReplaced(); !removed) {
    return fail("Failed to remove old dists directory: " + removed.error().message);
  }
  return {};
}

}  // namespace

int runRepositoryBuild(PublishGate& gate) {
  logLine("--- Starting Debian repository generation in C++ ---");
  auto run = prepareRun();
  if (!run) return fatal(run.error().message);
  const DistLayout layout = run->settings.layout();

  auto staging = stageTree(layout, gate);
  if (!staging) return fatal(staging.error().message);
  // Each package's stanza goes to disk as the scan commits it: however large
  // the pool, no index is held in memory.
  auto indexes = IndexBuild::open(staging->dist(), layout, staging->published());
  if (!indexes) return fatal(indexes.error().message);
  if (auto scanned = scanPool(*run, *staging, *indexes); !scanned) return fatal(scanned.error().message);

  // From here on the run works inside the staging directory, where the new
  // tree has the name it will be published under.
  if (auto entered = staging->enter(); !entered) {
    return fatal("Failed to create directory " + layout.DistPath + ": " + entered.error().message);
  }
  logLine("Generating Packages files...");
  if (auto written = indexes->write(run->bounds.bzip2Timeout); !written) return fatal(written.error().message);

  if (auto released = releaseTree(*run, *staging); !released) return fatal(released.error().message);
  if (auto published = publishTree(*staging); !published) return fatal(published.error().message);
  if (run->bucketKeys) gate.publishBeyond();
  if (auto sent = publishToBucket(run->settings, run->bucketKeys, run->signingKey); !sent) return fatal(sent.error().message);

  logLine("--- Repository generation complete! ---");
  return 0;
}
