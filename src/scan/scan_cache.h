// A persistent cache of what the pool scan learnt, kept in one SQLite file
// between runs: for each package path the identity of the file it led to and
// that file's digests, and for each package content (SHA-256 and size) its
// control text. The cache is trusted like the pool: what it holds is served
// as if it had just been read, and goes through the same checks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "base/error.h"
#include "base/file_identity.h"
#include "scan/cache_files.h"
#include "scan/dpkg_deb.h"

struct sqlite3;
struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

// The line the run logs when the cache is on: "Scan cache: N packages from
// the cache, M read."
std::string scanCacheCountLine(size_t fromCache, size_t read);

class ScanCache {
 public:
  // Opens the cache file at `cachePath` for the repository whose top
  // directory is `repository` (an absolute path: identity entries are kept
  // per repository, so two repositories can share one cache file; content
  // entries are shared by all).
  //
  // A missing file is made whole beside its name, with mode 0600 whatever
  // the umask, and only then given the name, never in place of a file that
  // took it meanwhile (another run's cache is then opened); its directory
  // must exist. An existing file is used only if it is one of these caches:
  // any other file, SQLite or not, empty or not, is refused and left
  // untouched. A cache of another schema version is emptied and rebuilt.
  // When `dpkgDeb` differs from the program identity stored with the content
  // entries, those are not served and save() replaces them; std::nullopt
  // (no dpkg-deb found) leaves them as they are.
  //
  // Nothing is loaded: each lookup asks the file, and what the run records
  // until save() goes to temporary tables in a file that SQLite deletes, so
  // that one look finds what this run recorded over what the file holds.
  // Memory grows with the pool only by a mark of 8 bytes for each package
  // served. No lock on the file is held between calls, so runs sharing it
  // scan side by side; a call that meets another run writing waits for it,
  // up to 30 s.
  //
  // What it holds goes into the signed indexes, so the file, its journal,
  // log and shared-memory files, and the directory that holds it (links
  // resolved; where a new file would go, for a missing one) must be such that
  // only the effective user could have written them (othersMayWrite in
  // scan/cache_files.h); SQLite then opens them only as they were checked
  // (PinnedCacheFile).
  //
  // Failure: one line for the log, naming the cache file, after which the
  // caller goes on without a cache: "Scan cache PATH not used: REASON" for
  // a file that cannot be opened or made, that is no cache of this tool, or
  // that SQLite cannot read, REASON the system's or SQLite's own text; "Not
  // using the scan cache PATH: ..." for a file, directory or companion that
  // others may write, naming which and why.
  [[nodiscard]] static Result<std::unique_ptr<ScanCache>> open(const std::string& cachePath,
                                                                const std::string& repository,
                                                                const std::optional<ProgramIdentity>& dpkgDeb);

  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;
  ~ScanCache();

  // Lookups and records are thread-safe. One that fails (the file became
  // unreadable, a lock held past the wait) is a miss, and so is every later
  // one: save() then writes nothing and reports that failure.

  // The digests stored for `path` if its file still has exactly `identity`,
  // with the control text findControlText() would give for them, in one
  // look at the file. A hit marks `path` as still in the pool, which keeps
  // its entry, and with it the content entry it refers to.
  struct Package {
    Checksums digests;
    std::optional<std::string> controlText;
  };
  std::optional<Package> findPackage(const std::string& path, const FileIdentity& identity);

  // The control text stored for the content with this SHA-256 and size.
  // A hit keeps that entry through the pruning of save().
  std::optional<std::string> findControlText(const std::string& sha256, int64_t size);

  // The stored control text of this content failed the scan's checks: later
  // lookups in this run miss it, and save() removes it unless a text for
  // the same content was recorded meanwhile.
  void rejectControlText(const std::string& sha256, int64_t size);

  // Remember an entry until save(); later lookups in this run see it.
  // Recording digests marks `path` as still in the pool.
  void recordDigests(const std::string& path, const FileIdentity& identity, const Checksums& digests);
  void recordControlText(const std::string& sha256, int64_t size, const std::string& controlText);

  // Lookups made between holdReads() and releaseReads() share one read of
  // the file: its lock is taken once and given back once, not for every
  // lookup. Another run's save waits while it is held, so the caller holds
  // it only while lookups follow one another, never while it waits on
  // anything. Several threads may hold it; each releaseReads() gives the
  // lock back, and a later lookup takes it again while any still holds.
  // Saving ends a held read first. Thread-safe.
  void holdReads();
  void releaseReads();

  // Counts a package served whole from the cache (its file not opened), for
  // the count line. Thread-safe.
  void noteServed() { served_.fetch_add(1, std::memory_order_relaxed); }
  size_t served() const { return served_.load(std::memory_order_relaxed); }

  // Writes what was recorded since the last save in one transaction, and the
  // program identity given to open(), and removes the rejected control texts.
  // With `scanComplete` (the scan walked the whole pool and succeeded), also
  // removes this repository's identity entries that were in the file when
  // open() ran and whose path was not marked during this run; the entries
  // of every other repository that is gone, its top directory or the pool/
  // in it no longer there (a disk not mounted at that moment included: its
  // next run reads its packages again, as a first run would; a top
  // directory that cannot be examined for another reason keeps them); and
  // content entries that no identity entry of any repository refers to and
  // that this run neither looked up nor recorded. Without it nothing else is
  // removed: a failed run keeps the entries of the packages before the bad
  // one. Thread-safe: lookups wait while it runs.
  //
  // Failure: "Scan cache PATH not updated: REASON", one line for the log;
  // nothing of this save is written and the file stays a consistent cache.
  [[nodiscard]] Result<void> save(bool scanComplete);

 private:
  struct Queries;

  ScanCache(std::string cachePath, std::string repository, std::optional<ProgramIdentity> dpkgDeb, PinnedCacheFile pin,
            SqliteDb db);

  [[nodiscard]] Result<void> prepareRun();
  [[nodiscard]] Result<std::optional<Package>> lookUpPackage(const std::string& path, const FileIdentity& identity);
  [[nodiscard]] Result<std::optional<std::string>> lookUpControlText(const std::string& sha256, int64_t size);
  // The held read (holdReads()) begun if wanted and not yet, or ended.
  [[nodiscard]] Result<void> beginHeldRead();
  [[nodiscard]] Result<void> endHeldRead();
  [[nodiscard]] Result<void> writeRecorded(bool scanComplete);
  // Keeps the first failure of a lookup or record; see above.
  void noteFailure(Error error);

  const std::string cachePath_;
  const std::string repository_;
  const std::optional<ProgramIdentity> dpkgDeb_;
  PinnedCacheFile pin_;  // outlives db_: SQLite opens its files through it
  SqliteDb db_;
  std::unique_ptr<Queries> queries_;  // finalized before db_ closes

  std::mutex mutex_;
  int64_t repositoryId_ = 0;  // 0 until this repository's first save
  int64_t savesAtOpen_ = 0;   // of this repository: its entries open() found were saved by then
  // Of every path served this run (see pathMark): 8 bytes a package, the
  // one thing the cache holds in memory that grows with the pool.
  std::vector<uint64_t> markedPaths_;
  std::optional<Error> failure_;
  int readHolders_ = 0;       // holdReads() calls not yet matched by releaseReads()
  bool inHeldRead_ = false;   // a read transaction of holdReads() is open
  std::atomic<size_t> served_{0};
};
