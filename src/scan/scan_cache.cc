#include "scan/scan_cache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace {

// "mkar": tells our cache files apart from every other SQLite file.
constexpr int64_t kApplicationId = 0x6d6b6172;
// Raise with every change of kSchema: a cache of another version is emptied.
constexpr int64_t kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kNotACache = "not a scan cache file";

// Digests as text and times as integer nanoseconds, so that the file reads
// plainly in the sqlite3 shell. Device and inode numbers are stored as the
// signed 64-bit integers of the same bits.
constexpr const char* kSchema[] = {
    "CREATE TABLE program (id INTEGER PRIMARY KEY CHECK (id = 1), path TEXT NOT NULL, "
    "size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL)",
    "CREATE TABLE identity (repository TEXT NOT NULL, path TEXT NOT NULL, device INTEGER NOT NULL, "
    "inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, "
    "digest_size INTEGER NOT NULL, md5 TEXT NOT NULL, sha1 TEXT NOT NULL, sha256 TEXT NOT NULL, "
    "PRIMARY KEY (repository, path))",
    // Pruning asks, for every content entry, whether an identity refers to it.
    "CREATE INDEX identity_content ON identity (sha256, digest_size)",
    "CREATE TABLE content (sha256 TEXT NOT NULL, size INTEGER NOT NULL, control TEXT NOT NULL, "
    "PRIMARY KEY (sha256, size))",
};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Error sqliteError(sqlite3* db, int code) {
  int primary = code & 0xff;
  if (primary == SQLITE_NOTADB) return Error{kNotACache};
  std::string reason = sqlite3_errstr(primary);
  // SQLite's own text hides which system call failed and why.
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && db != nullptr && sqlite3_system_errno(db) != 0) {
    reason += " (" + systemErrorText(sqlite3_system_errno(db)) + ")";
  }
  return Error{std::move(reason)};
}

Result<void> execute(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db, rc));
  return {};
}

Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db, rc));
  return statement;
}

int bindOne(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
int bindOne(sqlite3_stmt* statement, int index, int64_t value) {
  return sqlite3_bind_int64(statement, index, value);
}

// Resets `statement` and binds `values` to its parameters ?1, ?2, ...
template <typename... Values>
Result<void> bind(sqlite3* db, sqlite3_stmt* statement, const Values&... values) {
  sqlite3_reset(statement);
  int index = 0;
  int rc = SQLITE_OK;
  ((rc = rc == SQLITE_OK ? bindOne(statement, ++index, values) : rc), ...);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db, rc));
  return {};
}

// True for a row, false when done.
Result<bool> step(sqlite3* db, sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqliteError(db, rc));
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// An open transaction, rolled back unless committed.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(sqlite3* db, const char* beginSql) {
    if (auto begun = execute(db, beginSql); !begun) return std::unexpected(begun.error());
    return Transaction(db);
  }
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  [[nodiscard]] Result<void> commit() {
    if (auto committed = execute(db_, "COMMIT"); !committed) return committed;
    db_ = nullptr;
    return {};
  }
  void rollback() {
    // SQLite ends the transaction itself on some failures (a full disk).
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    db_ = nullptr;
  }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Name and creating statement of every table and index, in name order.
using SchemaRows = std::vector<std::pair<std::string, std::string>>;

Result<SchemaRows> readSchema(sqlite3* db) {
  auto query = prepare(db, "SELECT name, sql FROM sqlite_schema ORDER BY name");
  if (!query) return std::unexpected(query.error());
  SchemaRows rows;
  for (;;) {
    auto row = step(db, query->get());
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.emplace_back(columnText(query->get(), 0), columnText(query->get(), 1));
  }
}

// The schema as SQLite records it, for comparison with a file's.
Result<SchemaRows> wantedSchema() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(raw, rc));
  for (const char* sql : kSchema) {
    if (auto created = execute(db.get(), sql); !created) return std::unexpected(created.error());
  }
  return readSchema(db.get());
}

Result<int64_t> pragmaValue(sqlite3* db, const char* sql) {
  auto query = prepare(db, sql);
  if (!query) return std::unexpected(query.error());
  auto row = step(db, query->get());
  if (!row) return std::unexpected(row.error());
  return *row ? sqlite3_column_int64(query->get(), 0) : 0;
}

enum class FileState { kOurs, kEmpty, kOtherVersion, kForeign };

Result<FileState> inspect(sqlite3* db, const SchemaRows& wanted) {
  auto applicationId = pragmaValue(db, "PRAGMA application_id");
  if (!applicationId) return std::unexpected(applicationId.error());
  auto userVersion = pragmaValue(db, "PRAGMA user_version");
  if (!userVersion) return std::unexpected(userVersion.error());
  auto schema = readSchema(db);
  if (!schema) return std::unexpected(schema.error());
  // A file that holds nothing loses nothing when it becomes a cache.
  if (*applicationId == 0 && *userVersion == 0 && schema->empty()) return FileState::kEmpty;
  if (*applicationId != kApplicationId) return FileState::kForeign;
  if (*userVersion != kSchemaVersion) return FileState::kOtherVersion;
  return *schema == wanted ? FileState::kOurs : FileState::kForeign;
}

Result<void> createSchema(sqlite3* db) {
  // The header fields are part of the transaction like the tables.
  std::string header = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (auto set = execute(db, header.c_str()); !set) return set;
  for (const char* sql : kSchema) {
    if (auto created = execute(db, sql); !created) return created;
  }
  return {};
}

// Empties the whole file, whatever tables an older version left in it.
Result<void> resetDatabase(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
  auto vacuumed = execute(db, "VACUUM");
  sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
  return vacuumed;
}

Result<SqliteDb> openDatabase(const std::string& cachePath) {
  // Create the file here rather than in SQLite: O_EXCL never goes through an
  // existing name, and the mode is ours.
  int fd;
  do {
    fd = ::open(cachePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EEXIST) {
    do {
      fd = ::open(cachePath.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return std::unexpected(osError("open", cachePath, errno));
  UniqueFd file(fd);
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return std::unexpected(osError("stat", cachePath, errno));
  // A device or a pipe would pass for an empty database.
  if (!S_ISREG(status.st_mode)) return std::unexpected(Error{kNotACache});
  file.reset();

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(cachePath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(raw, rc));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

Result<std::optional<ProgramIdentity>> readProgram(sqlite3* db) {
  auto query = prepare(db, "SELECT path, size, mtime_ns FROM program");
  if (!query) return std::unexpected(query.error());
  auto row = step(db, query->get());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ProgramIdentity>();
  return ProgramIdentity{columnText(query->get(), 0), sqlite3_column_int64(query->get(), 1),
                         sqlite3_column_int64(query->get(), 2)};
}

Error notUsed(const std::string& cachePath, const Error& reason) {
  return Error{"Scan cache " + cachePath + " not used: " + reason.message};
}

Error notUpdated(const std::string& cachePath, const Error& reason) {
  return Error{"Scan cache " + cachePath + " not updated: " + reason.message};
}

}  // namespace


std::string scanCacheCountLine(size_t fromCache, size_t read) {
  return "Scan cache: " + std::to_string(fromCache) + " packages from the cache, " + std::to_string(read) + " read.";
}

ScanCache::ScanCache(std::string cachePath, std::string repository, std::optional<ProgramIdentity> dpkgDeb,
                     SqliteDb db)
    : cachePath_(std::move(cachePath)),
      repository_(std::move(repository)),
      dpkgDeb_(std::move(dpkgDeb)),
      db_(std::move(db)) {}

ScanCache::~ScanCache() = default;

Result<std::unique_ptr<ScanCache>> ScanCache::open(const std::string& cachePath, const std::string& repository,
                                                   const std::optional<ProgramIdentity>& dpkgDeb) {
  auto db = openDatabase(cachePath);
  if (!db) return std::unexpected(notUsed(cachePath, db.error()));
  std::unique_ptr<ScanCache> cache(new ScanCache(cachePath, repository, dpkgDeb, std::move(*db)));
  if (auto loaded = cache->load(); !loaded) return std::unexpected(notUsed(cachePath, loaded.error()));
  return cache;
}

Result<void> ScanCache::load() {
  sqlite3* db = db_.get();
  auto wanted = wantedSchema();
  if (!wanted) return std::unexpected(wanted.error());
  // Two rounds at most: a cache of another version is emptied in the first.
  for (int round = 0; round < 2; ++round) {
    // Immediate: the file is inspected, set up and read under one lock.
    auto transaction = Transaction::begin(db, "BEGIN IMMEDIATE");
    if (!transaction) return std::unexpected(transaction.error());
    auto state = inspect(db, *wanted);
    if (!state) return std::unexpected(state.error());
    if (*state == FileState::kForeign) return fail(kNotACache);
    if (*state == FileState::kOtherVersion) {
      transaction->rollback();
      if (auto reset = resetDatabase(db); !reset) return reset;
      continue;
    }
    if (*state == FileState::kEmpty) {
      if (auto created = createSchema(db); !created) return created;
    }

    auto identities = prepare(db,
                              "SELECT path, device, inode, size, mtime_ns, ctime_ns, digest_size, md5, sha1, sha256 "
                              "FROM identity WHERE repository = ?1");
    if (!identities) return std::unexpected(identities.error());
    if (auto bound = bind(db, identities->get(), std::string_view(repository_)); !bound) return bound;
    for (;;) {
      auto row = step(db, identities->get());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      sqlite3_stmt* s = identities->get();
      IdentityEntry entry{
          FileIdentity{static_cast<uint64_t>(sqlite3_column_int64(s, 1)),
                       static_cast<uint64_t>(sqlite3_column_int64(s, 2)), sqlite3_column_int64(s, 3),
                       sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5)},
          PackageDigests{sqlite3_column_int64(s, 6), columnText(s, 7), columnText(s, 8), columnText(s, 9)}};
      identities_.insert_or_assign(columnText(s, 0), std::move(entry));
    }

    auto program = readProgram(db);
    if (!program) return std::unexpected(program.error());
    // Control texts another dpkg-deb produced are not served; save() drops them.
    if (!dpkgDeb_ || *program == dpkgDeb_) {
      auto contents = prepare(db, "SELECT sha256, size, control FROM content");
      if (!contents) return std::unexpected(contents.error());
      for (;;) {
        auto row = step(db, contents->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        sqlite3_stmt* s = contents->get();
        contents_.insert_or_assign(ContentKey(columnText(s, 0), sqlite3_column_int64(s, 1)), columnText(s, 2));
      }
    }
    return transaction->commit();
  }
  return fail(kNotACache);
}

std::optional<PackageDigests> ScanCache::findDigests(const std::string& path, const FileIdentity& identity) {
  std::lock_guard lock(mutex_);
  auto found = identities_.find(path);
  if (found == identities_.end() || !(found->second.identity == identity)) return std::nullopt;
  markedPaths_.insert(path);
  return found->second.digests;
}

std::optional<std::string> ScanCache::findControlText(const std::string& sha256, int64_t size) {
  std::lock_guard lock(mutex_);
  ContentKey key(sha256, size);
  auto found = contents_.find(key);
  if (found == contents_.end()) return std::nullopt;
  liveContents_.insert(std::move(key));
  return found->second;
}

void ScanCache::recordDigests(const std::string& path, const FileIdentity& identity,
                              const PackageDigests& digests) {
  std::lock_guard lock(mutex_);
  identities_.insert_or_assign(path, IdentityEntry{identity, digests});
  markedPaths_.insert(path);
  recordedPaths_.insert(path);
}

void ScanCache::recordControlText(const std::string& sha256, int64_t size, const std::string& controlText) {
  std::lock_guard lock(mutex_);
  ContentKey key(sha256, size);
  contents_.insert_or_assign(key, controlText);
  liveContents_.insert(key);
  recordedContents_.insert(std::move(key));
}

Result<void> ScanCache::save(bool scanComplete) {
  std::lock_guard lock(mutex_);
  if (auto written = writeRecorded(scanComplete); !written) return std::unexpected(notUpdated(cachePath_, written.error()));
  recordedPaths_.clear();
  recordedContents_.clear();
  if (scanComplete) std::erase_if(identities_, [&](const auto& entry) { return !markedPaths_.contains(entry.first); });
  return {};
}

Result<void> ScanCache::writeRecorded(bool scanComplete) {
  sqlite3* db = db_.get();
  auto transaction = Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());

  // Content entries stay consistent with the stored program: when it changed,
  // the old ones go, and all this run served or recorded is written anew.
  bool contentEmptied = false;
  if (dpkgDeb_) {
    auto stored = readProgram(db);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != dpkgDeb_) {
      if (auto emptied = execute(db, "DELETE FROM content"); !emptied) return emptied;
      contentEmptied = true;
      auto store = prepare(db, "INSERT OR REPLACE INTO program (id, path, size, mtime_ns) VALUES (1, ?1, ?2, ?3)");
      if (!store) return std::unexpected(store.error());
      if (auto bound = bind(db, store->get(), std::string_view(dpkgDeb_->path), dpkgDeb_->size, dpkgDeb_->mtimeNs);
          !bound) {
        return bound;
      }
      if (auto stepped = step(db, store->get()); !stepped) return std::unexpected(stepped.error());
    }
  }

  auto insertIdentity = prepare(db,
                                "INSERT OR REPLACE INTO identity (repository, path, device, inode, size, mtime_ns, "
                                "ctime_ns, digest_size, md5, sha1, sha256) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!insertIdentity) return std::unexpected(insertIdentity.error());
  for (const std::string& path : recordedPaths_) {
    const IdentityEntry& entry = identities_.at(path);
    const FileIdentity& identity = entry.identity;
    const PackageDigests& digests = entry.digests;
    if (auto bound = bind(db, insertIdentity->get(), std::string_view(repository_), std::string_view(path),
                          static_cast<int64_t>(identity.device), static_cast<int64_t>(identity.inode), identity.size,
                          identity.mtimeNs, identity.ctimeNs, digests.Size, std::string_view(digests.MD5Sum),
                          std::string_view(digests.SHA1Sum), std::string_view(digests.SHA256Sum));
        !bound) {
      return bound;
    }
    if (auto stepped = step(db, insertIdentity->get()); !stepped) return std::unexpected(stepped.error());
  }

  auto insertContent = prepare(db, "INSERT OR REPLACE INTO content (sha256, size, control) VALUES (?1, ?2, ?3)");
  if (!insertContent) return std::unexpected(insertContent.error());
  for (const ContentKey& key : contentEmptied ? liveContents_ : recordedContents_) {
    if (auto bound = bind(db, insertContent->get(), std::string_view(key.first), key.second,
                          std::string_view(contents_.at(key)));
        !bound) {
      return bound;
    }
    if (auto stepped = step(db, insertContent->get()); !stepped) return std::unexpected(stepped.error());
  }

  if (scanComplete) {
    auto removeIdentity = prepare(db, "DELETE FROM identity WHERE repository = ?1 AND path = ?2");
    if (!removeIdentity) return std::unexpected(removeIdentity.error());
    for (const auto& [path, entry] : identities_) {
      if (markedPaths_.contains(path)) continue;
      if (auto bound = bind(db, removeIdentity->get(), std::string_view(repository_), std::string_view(path)); !bound) {
        return bound;
      }
      if (auto stepped = step(db, removeIdentity->get()); !stepped) return std::unexpected(stepped.error());
    }

    auto orphans = prepare(db,
                           "SELECT sha256, size FROM content WHERE NOT EXISTS (SELECT 1 FROM identity "
                           "WHERE identity.sha256 = content.sha256 AND identity.digest_size = content.size)");
    if (!orphans) return std::unexpected(orphans.error());
    std::vector<ContentKey> unused;
    for (;;) {
      auto row = step(db, orphans->get());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ContentKey key(columnText(orphans->get(), 0), sqlite3_column_int64(orphans->get(), 1));
      // Served or recorded in this run, though no identity was recorded:
      // a package too new for the identity level still needs its content.
      if (!liveContents_.contains(key)) unused.push_back(std::move(key));
    }
    auto removeContent = prepare(db, "DELETE FROM content WHERE sha256 = ?1 AND size = ?2");
    if (!removeContent) return std::unexpected(removeContent.error());
    for (const ContentKey& key : unused) {
      if (auto bound = bind(db, removeContent->get(), std::string_view(key.first), key.second); !bound) return bound;
      if (auto stepped = step(db, removeContent->get()); !stepped) return std::unexpected(stepped.error());
    }
  }
  return transaction->commit();
}
