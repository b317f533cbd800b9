// A persistent cache of what the pool scan learnt, kept in one SQLite file
// between runs: for each package path the identity of the file it led to and
// that file's digests, and for each package content (SHA-256 and size) its
// control text. The cache is trusted like the pool: what it holds is served
// as if it had just been read, and goes through the same checks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/checksums.h"
#include "base/error.h"
#include "base/file_identity.h"
#include "scan/cache_files.h"

// The dpkg-deb found on PATH: resolved path, size, modification time in ns.
struct ProgramIdentity {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const ProgramIdentity&) const = default;
};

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
  // Nothing is loaded: each lookup asks the file, and what the run must
  // remember until save() goes, past a small batch, to a temporary file that
  // SQLite deletes: memory does not grow with the pool. No lock on the file
  // is held between calls, so runs sharing it scan side by side; a call that
  // meets another run writing waits for it, up to 30 s.
  //
  // What it holds goes into the signed indexes, so the file, its journal,
  // log and shared-memory files, and the directory that holds it (links
  // resolved; where a new file would go, for a missing one) must be such that
  // only the effective user could have written them (othersMayWrite in
  // scan/cache_files.h); SQLite then opens them only as they were checked
  // (PinnedCacheFile).
  //
  // Failure: "Scan cache PATH not used: REASON", one line for the log; the
  // caller goes on without a cache. Reasons read "open PATH: SYSTEM TEXT"
  // (or chmod, rename or link, for a new file), "not a scan cache file" or
  // SQLite's own text ("database is locked", "database disk image is
  // malformed"). For a file others may write, the line is "Not using the
  // scan cache PATH: WHAT REASON", WHAT "it", "its directory DIR" or the
  // path of the companion, REASON "is writable by others" or "is owned by
  // another user (uid N)".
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
  // look at the file. A hit marks `path` as still in the pool, and a text
  // found keeps its entry as findControlText() does.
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
  // anything. Recording and saving end a held read first (and a later
  // lookup takes it again while held). Thread-safe.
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
  // open() ran and whose path was not marked during this run, and content
  // entries that no identity entry of any repository refers to and that
  // this run neither served nor recorded. Without it nothing else is
  // removed: a failed run keeps the entries of the packages before the bad
  // one. Thread-safe: lookups wait while it runs.
  //
  // Failure: "Scan cache PATH not updated: REASON", one line for the log;
  // nothing of this save is written and the file stays a consistent cache.
  [[nodiscard]] Result<void> save(bool scanComplete);

 private:
  struct Queries;
  using ContentKey = std::pair<std::string, int64_t>;  // SHA-256, size

  // Records and marks on their way to the temporary tables, written there
  // together: a transaction per call would cost a commit each. Bounded, so
  // that it does not grow with the pool.
  struct Batch {
    std::unordered_map<std::string, std::pair<FileIdentity, Checksums>> identities;
    std::map<ContentKey, std::string> contents;
    std::vector<std::string> markedPaths;
    std::vector<ContentKey> liveContents;
    size_t bytes = 0;
  };

  ScanCache(std::string cachePath, std::string repository, std::optional<ProgramIdentity> dpkgDeb, PinnedCacheFile pin,
            SqliteDb db);

  [[nodiscard]] Result<void> prepareRun();
  [[nodiscard]] Result<std::optional<Package>> lookUpPackage(const std::string& path, const FileIdentity& identity);
  [[nodiscard]] Result<std::optional<std::string>> lookUpControlText(const std::string& sha256, int64_t size);
  // Marks are queued in the batch, which is written when full.
  [[nodiscard]] Result<void> markPath(const std::string& path);
  [[nodiscard]] Result<void> markLive(const std::string& sha256, int64_t size);
  [[nodiscard]] Result<void> flushIfFull();
  // The held read (holdReads()) begun if wanted and not yet, or ended.
  [[nodiscard]] Result<void> beginHeldRead();
  [[nodiscard]] Result<void> endHeldRead();
  [[nodiscard]] Result<void> flush();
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
  Batch batch_;
  int64_t lastRowidAtOpen_ = 0;  // of the identity table: the entries open() found
  std::optional<Error> failure_;
  bool readsHeld_ = false;    // holdReads() was called, releaseReads() not since
  bool inHeldRead_ = false;   // a read transaction of holdReads() is open
  std::atomic<size_t> served_{0};
};
