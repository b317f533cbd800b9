#include "scan/scan_cache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "scan/cache_files.h"

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace {

// "mkar": tells our cache files apart from every other SQLite file.
constexpr int64_t kApplicationId = 0x6d6b6172;
// Raise with every change of kSchema: a cache of another version is emptied.
// Version 2: control texts of version 1 were taken before control archives
// had to be plain, so they go.
constexpr int64_t kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kNotACache = "not a scan cache file";

// When the records and marks of a run go to its temporary tables.
constexpr size_t kBatchEntries = 1024;
constexpr size_t kBatchBytes = 1 << 20;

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

// A prepared statement in use: its parameters bound, its rows stepped
// through, and reset on the way out, since one left mid-way would keep its
// read of the file open, and with it a lock that holds off other runs' saves.
class StatementUse {
 public:
  StatementUse(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { sqlite3_reset(statement_); }

  // True for a row, false when done.
  [[nodiscard]] Result<bool> step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqliteError(db_, rc));
  }

  // Binds `values` and steps once: true for a row, false when there is none.
  template <typename... Values>
  [[nodiscard]] Result<bool> firstRow(const Values&... values) {
    if (auto bound = bind(values...); !bound) return std::unexpected(bound.error());
    return step();
  }

  // Binds `values` and steps to the end: for a statement that returns no rows.
  template <typename... Values>
  [[nodiscard]] Result<void> run(const Values&... values) {
    if (auto bound = bind(values...); !bound) return bound;
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
    }
  }

  std::string text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  // Binds `values` to the parameters ?1, ?2, ...: strings as text, int64_t
  // as integers.
  template <typename... Values>
  [[nodiscard]] Result<void> bind(const Values&... values) {
    sqlite3_reset(statement_);
    int index = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bindOne(++index, values) : rc), ...);
    if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
    return {};
  }

  int bindOne(int index, std::string_view text) {
    return sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int bindOne(int index, int64_t value) { return sqlite3_bind_int64(statement_, index, value); }

  sqlite3* db_;
  sqlite3_stmt* statement_;
};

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

// Name and creating statement of every table and index, in name order;
// SQLite's own (whose statements stand in their tables') left out.
using SchemaRows = std::vector<std::pair<std::string, std::string>>;

Result<SchemaRows> readSchema(sqlite3* db) {
  auto query = prepare(db, "SELECT name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                           "ORDER BY name");
  if (!query) return std::unexpected(query.error());
  StatementUse use(db, query->get());
  SchemaRows rows;
  for (;;) {
    auto row = use.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.emplace_back(use.text(0), use.text(1));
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

// The first column of the first row, 0 when there is none or it is NULL.
Result<int64_t> integerValue(sqlite3* db, const char* sql) {
  auto query = prepare(db, sql);
  if (!query) return std::unexpected(query.error());
  StatementUse use(db, query->get());
  auto row = use.step();
  if (!row) return std::unexpected(row.error());
  return *row ? use.integer(0) : 0;
}

enum class FileState { kOurs, kOtherVersion, kForeign };

Result<FileState> inspect(sqlite3* db, const SchemaRows& wanted) {
  auto applicationId = integerValue(db, "PRAGMA application_id");
  if (!applicationId) return std::unexpected(applicationId.error());
  auto userVersion = integerValue(db, "PRAGMA user_version");
  if (!userVersion) return std::unexpected(userVersion.error());
  auto schema = readSchema(db);
  if (!schema) return std::unexpected(schema.error());
  // An empty file or database is not ours either: the tool makes its caches
  // whole before they get their name.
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

std::string quotedName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += c;
  }
  return quoted + "\"";
}

// Within a write transaction: drops whatever an older version made and
// creates the schema, so that no other run ever sees the file empty. The
// internal tables of SQLite cannot be dropped, and are not compared.
Result<void> rebuildDatabase(sqlite3* db) {
  std::vector<std::string> drops;
  {
    auto objects = prepare(db,
                           "SELECT type, name FROM sqlite_schema WHERE type IN ('view', 'trigger', 'table') "
                           "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type DESC");
    if (!objects) return std::unexpected(objects.error());
    StatementUse use(db, objects->get());
    for (;;) {
      auto row = use.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      drops.push_back("DROP " + use.text(0) + " IF EXISTS " + quotedName(use.text(1)));
    }
  }
  for (const std::string& drop : drops) {
    if (auto dropped = execute(db, drop.c_str()); !dropped) return dropped;
  }
  return createSchema(db);
}

Result<SqliteDb> openSqlite(const std::string& path) {
  sqlite3* raw = nullptr;
  // No mutex of SQLite's own: a connection is used under the cache's. No
  // link followed: a pinned file is opened by its path alone.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(raw, rc));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// Removes a file of a directory on the way out unless it was given another name.
class RemoveOnExit {
 public:
  RemoveOnExit(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
  }
  void release() { name_.clear(); }

 private:
  int directory_;
  std::string name_;
};

// Makes a whole cache in a new file beside `name` in `directory` and gives it
// that name unless a file has it by then (another run's cache, which the
// caller opens). An empty file never stands under the name, where a run
// could not tell it from someone else's. `cachePath` names it in failures.
Result<void> placeNewCache(int directory, const std::string& name, const std::string& cachePath) {
  std::string newName;
  UniqueFd file;
  for (int attempt = 0; !file.valid(); ++attempt) {
    newName = name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // One left by a run that was killed: take the next name.
    auto opened = openAt(directory, newName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, cachePath, {EEXIST});
    if (!opened) return std::unexpected(opened.error());
    if (!opened->valid() && attempt == 99) return std::unexpected(osError("open", cachePath, EEXIST));
    file = std::move(*opened);
  }
  RemoveOnExit removal(directory, newName);
  // The umask may have taken bits off the mode given to open.
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(osError("chmod", cachePath, errno));
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return std::unexpected(osError("stat", cachePath, errno));
  file.reset();
  {
    auto pin = PinnedCacheFile::pin(directory, newName, status);
    if (!pin) return std::unexpected(pin.error());
    auto db = openSqlite(pin->path());
    if (!db) return std::unexpected(db.error());
    auto transaction = Transaction::begin(db->get(), "BEGIN IMMEDIATE");
    if (!transaction) return std::unexpected(transaction.error());
    if (auto created = createSchema(db->get()); !created) return created;
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  if (::renameat2(directory, newName.c_str(), directory, name.c_str(), RENAME_NOREPLACE) == 0) {
    removal.release();
    return {};
  }
  if (errno == EEXIST) return {};
  // A file system that cannot rename so: a new link fails alike when the
  // name is taken.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(osError("rename", cachePath, errno));
  if (::linkat(directory, newName.c_str(), directory, name.c_str(), 0) != 0 && errno != EEXIST) {
    return std::unexpected(osError("link", cachePath, errno));
  }
  return {};
}

Error notUsed(const std::string& cachePath, const Error& reason) {
  return Error{"Scan cache " + cachePath + " not used: " + reason.message};
}

Error notUpdated(const std::string& cachePath, const Error& reason) {
  return Error{"Scan cache " + cachePath + " not updated: " + reason.message};
}

// The line for a cache file, directory or companion (`what`) that others
// may write: what it says of packages would go into the signed indexes.
Error notTrusted(const std::string& cachePath, const std::string& what, const std::string& reason) {
  return Error{"Not using the scan cache " + cachePath + ": " + what + " " + reason};
}

// SQLite's files beside a cache file: a hot journal or log left there is
// played back into the cache when it is opened.
constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

struct OpenedDatabase {
  PinnedCacheFile pin;  // outlives the connection
  SqliteDb db;
};

// The cache file at `cachePath`, made when missing, opened by SQLite only as
// the file checked here: a regular file, it, its companions and the
// directory that holds it (links resolved) such that only the publisher
// could have written them (othersMayWrite). Failures are whole lines:
// notTrusted() or notUsed().
Result<OpenedDatabase> openDatabase(const std::string& cachePath) {
  const auto notUsedBecause = [&](const Error& reason) { return std::unexpected(notUsed(cachePath, reason)); };
  const size_t slash = cachePath.find_last_of('/');
  const std::string namedDirectory = slash == std::string::npos ? "." : slash == 0 ? "/" : cachePath.substr(0, slash);
  std::string name = slash == std::string::npos ? cachePath : cachePath.substr(slash + 1);
  if (name.empty()) name = ".";
  // Failures name the cache file, as an open of it would.
  auto named = openAt(AT_FDCWD, namedDirectory, O_RDONLY | O_DIRECTORY, 0, cachePath);
  if (!named) return notUsedBecause(named.error());
  for (int round = 0;; ++round) {
    auto opened = openAt(named->get(), name, O_RDWR, 0, cachePath, {ENOENT});
    if (!opened) return notUsedBecause(opened.error());
    if (!opened->valid()) {
      // Missing again after a new cache was placed: the name is taken but
      // leads nowhere (a dangling link).
      if (round > 0) return notUsedBecause(osError("open", cachePath, ENOENT));
      // Nor is a new cache made where others could change it.
      struct stat directoryStatus;
      if (::fstat(named->get(), &directoryStatus) != 0) return notUsedBecause(osError("stat", cachePath, errno));
      if (auto reason = othersMayWrite(directoryStatus)) {
        auto shown = descriptorPath(named->get());
        return std::unexpected(notTrusted(cachePath, "its directory " + shown.value_or(namedDirectory), *reason));
      }
      if (auto placed = placeNewCache(named->get(), name, cachePath); !placed) return notUsedBecause(placed.error());
      continue;
    }
    UniqueFd file = std::move(*opened);
    struct stat status;
    if (::fstat(file.get(), &status) != 0) return notUsedBecause(osError("stat", cachePath, errno));
    // A device or a pipe would pass for an empty database.
    if (!S_ISREG(status.st_mode)) return notUsedBecause(Error{kNotACache});
    if (auto reason = othersMayWrite(status)) return std::unexpected(notTrusted(cachePath, "it", *reason));

    // Its journal goes beside the file itself, wherever a link led.
    auto filePath = descriptorPath(file.get());
    if (!filePath) return notUsedBecause(filePath.error());
    const size_t last = filePath->find_last_of('/');
    const std::string directoryPath = last == 0 ? "/" : filePath->substr(0, last);
    const std::string fileName = filePath->substr(last + 1);
    auto directory = openAt(AT_FDCWD, directoryPath, O_RDONLY | O_DIRECTORY, 0, directoryPath);
    if (!directory) return notUsedBecause(directory.error());
    struct stat held;
    if (::fstat(directory->get(), &held) != 0) return notUsedBecause(osError("stat", directoryPath, errno));
    if (auto reason = othersMayWrite(held)) {
      return std::unexpected(notTrusted(cachePath, "its directory " + directoryPath, *reason));
    }
    if (::fstatat(directory->get(), fileName.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != status.st_dev || held.st_ino != status.st_ino) {
      return notUsedBecause(Error{cachePath + " was replaced while it was opened"});
    }
    for (const char* suffix : kCompanionSuffixes) {
      struct stat companion;
      if (::fstatat(directory->get(), (fileName + suffix).c_str(), &companion, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (auto reason = othersMayWrite(companion)) {
        return std::unexpected(notTrusted(cachePath, *filePath + suffix, *reason));
      }
    }
    // Closed before SQLite locks the file: closing any descriptor of it
    // would end the locks of the whole process.
    file.reset();
    auto pin = PinnedCacheFile::pin(directory->get(), fileName, status);
    if (!pin) return notUsedBecause(pin.error());
    auto db = openSqlite(pin->path());
    if (!db) return notUsedBecause(db.error());
    return OpenedDatabase{std::move(*pin), std::move(*db)};
  }
}

Result<std::optional<ProgramIdentity>> readProgram(sqlite3* db) {
  auto query = prepare(db, "SELECT path, size, mtime_ns FROM main.program");
  if (!query) return std::unexpected(query.error());
  StatementUse use(db, query->get());
  auto row = use.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ProgramIdentity>();
  return ProgramIdentity{use.text(0), use.integer(1), use.integer(2)};
}

// Runs a statement that returns no rows, with `values` bound to ?1, ?2, ...
template <typename... Values>
Result<void> run(sqlite3* db, const std::string& sql, const Values&... values) {
  auto statement = prepare(db, sql.c_str());
  if (!statement) return std::unexpected(statement.error());
  return StatementUse(db, statement->get()).run(values...);
}

// What the run remembers until save(), in tables of the connection's own
// temporary file, which SQLite removes when the connection closes. Pages
// past the bounded cache go to that file: nothing of it grows the process
// with the pool.
constexpr const char* kRunTables[] = {
    "PRAGMA temp_store = FILE",
    "PRAGMA main.cache_size = -2048",
    "CREATE TEMP TABLE marked_path (path TEXT PRIMARY KEY) WITHOUT ROWID",
    "CREATE TEMP TABLE live_content (sha256 TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY (sha256, size)) "
    "WITHOUT ROWID",
    "CREATE TEMP TABLE rejected_content (sha256 TEXT NOT NULL, size INTEGER NOT NULL, "
    "PRIMARY KEY (sha256, size)) WITHOUT ROWID",
    "CREATE TEMP TABLE recorded_identity (path TEXT NOT NULL PRIMARY KEY, device INTEGER NOT NULL, "
    "inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, "
    "digest_size INTEGER NOT NULL, md5 TEXT NOT NULL, sha1 TEXT NOT NULL, sha256 TEXT NOT NULL)",
    "CREATE TEMP TABLE recorded_content (sha256 TEXT NOT NULL, size INTEGER NOT NULL, control TEXT NOT NULL, "
    "PRIMARY KEY (sha256, size))",
    "PRAGMA temp.cache_size = -2048",
};

constexpr const char* kIdentityColumns = "device, inode, size, mtime_ns, ctime_ns, digest_size, md5, sha1, sha256";

// The identity and digests in the columns kIdentityColumns names.
std::pair<FileIdentity, Checksums> identityRow(const StatementUse& row) {
  return {FileIdentity{static_cast<uint64_t>(row.integer(0)), static_cast<uint64_t>(row.integer(1)), row.integer(2),
                       row.integer(3), row.integer(4)},
          Checksums{row.integer(5), row.text(6), row.text(7), row.text(8)}};
}

}  // namespace

// The statements of every lookup and record, prepared once.
struct ScanCache::Queries {
  Statement recordedIdentity;  // ?1 path
  Statement storedPackage;     // ?1 repository, ?2 path, and with a program ?3 path, ?4 size, ?5 mtime
  Statement markPath;          // ?1 path
  Statement recordedContent;   // ?1 sha256, ?2 size
  Statement storedContent;     // ?1 sha256, ?2 size, and with a program ?3 path, ?4 size, ?5 mtime
  Statement markContent;       // ?1 sha256, ?2 size
  Statement rejectContent;     // ?1 sha256, ?2 size
  Statement recordIdentity;    // ?1 path, then kIdentityColumns
  Statement recordContent;     // ?1 sha256, ?2 size, ?3 control
};

std::string scanCacheCountLine(size_t fromCache, size_t read) {
  return "Scan cache: " + std::to_string(fromCache) + " packages from the cache, " + std::to_string(read) + " read.";
}

ScanCache::ScanCache(std::string cachePath, std::string repository, std::optional<ProgramIdentity> dpkgDeb,
                     PinnedCacheFile pin, SqliteDb db)
    : cachePath_(std::move(cachePath)),
      repository_(std::move(repository)),
      dpkgDeb_(std::move(dpkgDeb)),
      pin_(std::move(pin)),
      db_(std::move(db)) {}

ScanCache::~ScanCache() = default;

Result<std::unique_ptr<ScanCache>> ScanCache::open(const std::string& cachePath, const std::string& repository,
                                                   const std::optional<ProgramIdentity>& dpkgDeb) {
  auto opened = openDatabase(cachePath);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<ScanCache> cache(
      new ScanCache(cachePath, repository, dpkgDeb, std::move(opened->pin), std::move(opened->db)));
  if (auto prepared = cache->prepareRun(); !prepared) return std::unexpected(notUsed(cachePath, prepared.error()));
  return cache;
}

Result<void> ScanCache::prepareRun() {
  sqlite3* db = db_.get();
  auto wanted = wantedSchema();
  if (!wanted) return std::unexpected(wanted.error());
  // Two rounds at most: a cache of another version is rebuilt in the first.
  for (int round = 0;; ++round) {
    // Only a read: other runs may go on writing.
    auto transaction = Transaction::begin(db, "BEGIN");
    if (!transaction) return std::unexpected(transaction.error());
    auto state = inspect(db, *wanted);
    if (!state) return std::unexpected(state.error());
    if (*state == FileState::kForeign || (*state == FileState::kOtherVersion && round > 0)) return fail(kNotACache);
    if (*state == FileState::kOurs) {
      auto lastRowid = integerValue(db, "SELECT max(rowid) FROM main.identity");
      if (!lastRowid) return std::unexpected(lastRowid.error());
      lastRowidAtOpen_ = *lastRowid;
      if (auto ended = transaction->commit(); !ended) return ended;
      break;
    }
    transaction->rollback();
    auto rebuild = Transaction::begin(db, "BEGIN IMMEDIATE");
    if (!rebuild) return std::unexpected(rebuild.error());
    // Looked at again under the lock: another run may have rebuilt it.
    auto stateNow = inspect(db, *wanted);
    if (!stateNow) return std::unexpected(stateNow.error());
    if (*stateNow == FileState::kOtherVersion) {
      if (auto rebuilt = rebuildDatabase(db); !rebuilt) return rebuilt;
    }
    if (auto committed = rebuild->commit(); !committed) return committed;
  }

  for (const char* sql : kRunTables) {
    if (auto made = execute(db, sql); !made) return made;
  }
  queries_ = std::make_unique<Queries>();
  const std::string identityColumns = kIdentityColumns;
  // A stored text as findControlText() serves it: not rejected, and not
  // one another dpkg-deb produced (save() drops those), that one being
  // ?3, ?4, ?5 in both statements.
  auto served = [&](const std::string& sha256, const std::string& size) {
    std::string condition = "c.sha256 = " + sha256 + " AND c.size = " + size +
                            " AND NOT EXISTS (SELECT 1 FROM temp.rejected_content AS r "
                            "WHERE r.sha256 = c.sha256 AND r.size = c.size)";
    if (dpkgDeb_) {
      condition += " AND EXISTS (SELECT 1 FROM main.program AS p WHERE p.path = ?3 AND p.size = ?4 "
                   "AND p.mtime_ns = ?5)";
    }
    return condition;
  };
  const std::string storedContent = "SELECT control FROM main.content AS c WHERE " + served("?1", "?2");
  // Both levels in one statement: one look at the file serves a package.
  const std::string storedPackage =
      "SELECT " + identityColumns + ", coalesce((SELECT control FROM temp.recorded_content AS c "
      "WHERE c.sha256 = i.sha256 AND c.size = i.digest_size), (SELECT control FROM main.content AS c WHERE " +
      served("i.sha256", "i.digest_size") + ")) FROM main.identity AS i WHERE i.repository = ?1 AND i.path = ?2";
  const std::pair<Statement*, std::string> statements[] = {
      {&queries_->recordedIdentity, "SELECT " + identityColumns + " FROM temp.recorded_identity WHERE path = ?1"},
      {&queries_->storedPackage, storedPackage},
      {&queries_->markPath, "INSERT OR IGNORE INTO temp.marked_path (path) VALUES (?1)"},
      {&queries_->recordedContent, "SELECT control FROM temp.recorded_content WHERE sha256 = ?1 AND size = ?2"},
      {&queries_->storedContent, storedContent},
      {&queries_->markContent, "INSERT OR IGNORE INTO temp.live_content (sha256, size) VALUES (?1, ?2)"},
      {&queries_->rejectContent, "INSERT OR IGNORE INTO temp.rejected_content (sha256, size) VALUES (?1, ?2)"},
      {&queries_->recordIdentity, "INSERT OR REPLACE INTO temp.recorded_identity (path, " + identityColumns +
                                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
      {&queries_->recordContent,
       "INSERT OR REPLACE INTO temp.recorded_content (sha256, size, control) VALUES (?1, ?2, ?3)"},
  };
  for (const auto& [statement, sql] : statements) {
    auto prepared = prepare(db, sql.c_str());
    if (!prepared) return std::unexpected(prepared.error());
    *statement = std::move(*prepared);
  }
  return {};
}

void ScanCache::noteFailure(Error error) {
  if (!failure_) failure_ = std::move(error);
}

std::optional<ScanCache::Package> ScanCache::findPackage(const std::string& path, const FileIdentity& identity) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::nullopt;
  auto found = lookUpPackage(path, identity);
  if (!found) {
    noteFailure(found.error());
    return std::nullopt;
  }
  return std::move(*found);
}

Result<std::optional<ScanCache::Package>> ScanCache::lookUpPackage(const std::string& path,
                                                                    const FileIdentity& identity) {
  if (auto begun = beginHeldRead(); !begun) return std::unexpected(begun.error());
  sqlite3* db = db_.get();
  std::optional<std::pair<FileIdentity, Checksums>> entry;
  std::optional<std::string> storedText;
  // What this run recorded first: it is newer than what the file holds.
  if (auto batched = batch_.identities.find(path); batched != batch_.identities.end()) entry = batched->second;
  if (!entry) {
    StatementUse query(db, queries_->recordedIdentity.get());
    auto row = query.firstRow(path);
    if (!row) return std::unexpected(row.error());
    if (*row) entry = identityRow(query);
  }
  bool textLooked = false;
  if (!entry) {
    StatementUse query(db, queries_->storedPackage.get());
    auto row = dpkgDeb_ ? query.firstRow(repository_, path, dpkgDeb_->path, dpkgDeb_->size, dpkgDeb_->mtimeNs)
                        : query.firstRow(repository_, path);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    entry = identityRow(query);
    if (!query.isNull(9)) storedText = query.text(9);
    textLooked = true;
  }
  if (entry->first != identity) return std::nullopt;
  if (auto marked = markPath(path); !marked) return std::unexpected(marked.error());

  Checksums& digests = entry->second;
  std::optional<std::string> controlText;
  auto batched = batch_.contents.find(ContentKey(digests.SHA256Sum, digests.Size));
  if (batched != batch_.contents.end()) {
    controlText = batched->second;
  } else if (textLooked) {
    // The statement above asked the content level too, as findControlText() would.
    controlText = std::move(storedText);
    if (controlText) {
      if (auto marked = markLive(digests.SHA256Sum, digests.Size); !marked) return std::unexpected(marked.error());
    }
  } else {
    auto found = lookUpControlText(digests.SHA256Sum, digests.Size);
    if (!found) return std::unexpected(found.error());
    controlText = std::move(*found);
  }
  return Package{std::move(digests), std::move(controlText)};
}

void ScanCache::holdReads() {
  std::lock_guard lock(mutex_);
  readsHeld_ = true;
}

void ScanCache::releaseReads() {
  std::lock_guard lock(mutex_);
  readsHeld_ = false;
  if (auto ended = endHeldRead(); !ended) noteFailure(ended.error());
}

Result<void> ScanCache::beginHeldRead() {
  if (!readsHeld_ || inHeldRead_) return {};
  // Deferred: the file is locked by the first lookup, and stays so until
  // endHeldRead().
  if (auto begun = execute(db_.get(), "BEGIN"); !begun) return begun;
  inHeldRead_ = true;
  return {};
}

Result<void> ScanCache::endHeldRead() {
  if (!inHeldRead_) return {};
  inHeldRead_ = false;
  if (auto committed = execute(db_.get(), "COMMIT"); !committed) {
    if (sqlite3_get_autocommit(db_.get()) == 0) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return committed;
  }
  return {};
}

std::optional<std::string> ScanCache::findControlText(const std::string& sha256, int64_t size) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::nullopt;
  auto found = lookUpControlText(sha256, size);
  if (!found) {
    noteFailure(found.error());
    return std::nullopt;
  }
  return std::move(*found);
}

Result<std::optional<std::string>> ScanCache::lookUpControlText(const std::string& sha256, int64_t size) {
  if (auto begun = beginHeldRead(); !begun) return std::unexpected(begun.error());
  sqlite3* db = db_.get();
  // A recorded text is live already.
  if (auto batched = batch_.contents.find(ContentKey(sha256, size)); batched != batch_.contents.end()) {
    return batched->second;
  }
  {
    StatementUse query(db, queries_->recordedContent.get());
    auto row = query.firstRow(sha256, size);
    if (!row) return std::unexpected(row.error());
    if (*row) return query.text(0);
  }
  std::optional<std::string> controlText;
  {
    StatementUse query(db, queries_->storedContent.get());
    auto row = dpkgDeb_ ? query.firstRow(sha256, size, dpkgDeb_->path, dpkgDeb_->size, dpkgDeb_->mtimeNs)
                        : query.firstRow(sha256, size);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    controlText = query.text(0);
  }
  if (auto marked = markLive(sha256, size); !marked) return std::unexpected(marked.error());
  return controlText;
}

void ScanCache::rejectControlText(const std::string& sha256, int64_t size) {
  std::lock_guard lock(mutex_);
  if (failure_) return;
  if (auto ended = endHeldRead(); !ended) return noteFailure(ended.error());
  // Seldom: written at once, so that the lookups' statements see it.
  StatementUse reject(db_.get(), queries_->rejectContent.get());
  if (auto rejected = reject.run(sha256, size); !rejected) noteFailure(rejected.error());
}

void ScanCache::recordDigests(const std::string& path, const FileIdentity& identity,
                              const Checksums& digests) {
  std::lock_guard lock(mutex_);
  if (failure_) return;
  batch_.bytes += path.size() + sizeof(identity) + sizeof(digests) + digests.MD5Sum.size() +
                  digests.SHA1Sum.size() + digests.SHA256Sum.size();
  batch_.identities.insert_or_assign(path, std::pair(identity, digests));
  if (auto marked = markPath(path); !marked) noteFailure(marked.error());
}

void ScanCache::recordControlText(const std::string& sha256, int64_t size, const std::string& controlText) {
  std::lock_guard lock(mutex_);
  if (failure_) return;
  batch_.bytes += sha256.size() + controlText.size();
  batch_.contents.insert_or_assign(ContentKey(sha256, size), controlText);
  if (auto marked = markLive(sha256, size); !marked) noteFailure(marked.error());
}

Result<void> ScanCache::markPath(const std::string& path) {
  batch_.bytes += path.size();
  batch_.markedPaths.push_back(path);
  return flushIfFull();
}

Result<void> ScanCache::markLive(const std::string& sha256, int64_t size) {
  batch_.bytes += sha256.size();
  batch_.liveContents.emplace_back(sha256, size);
  return flushIfFull();
}

Result<void> ScanCache::flushIfFull() {
  const size_t entries = batch_.identities.size() + batch_.contents.size() + batch_.markedPaths.size() +
                         batch_.liveContents.size();
  if (entries < kBatchEntries && batch_.bytes < kBatchBytes) return {};
  return flush();
}

Result<void> ScanCache::flush() {
  if (auto ended = endHeldRead(); !ended) return ended;
  sqlite3* db = db_.get();
  // Only the temporary tables are written: the cache file stays unlocked.
  auto transaction = Transaction::begin(db, "BEGIN");
  if (!transaction) return std::unexpected(transaction.error());
  for (const auto& [path, entry] : batch_.identities) {
    const auto& [identity, digests] = entry;
    if (auto written = StatementUse(db, queries_->recordIdentity.get())
                           .run(path, static_cast<int64_t>(identity.device), static_cast<int64_t>(identity.inode),
                                identity.size, identity.mtimeNs, identity.ctimeNs, digests.Size, digests.MD5Sum,
                                digests.SHA1Sum, digests.SHA256Sum);
        !written) {
      return written;
    }
  }
  for (const auto& [key, controlText] : batch_.contents) {
    if (auto written = StatementUse(db, queries_->recordContent.get()).run(key.first, key.second, controlText);
        !written) {
      return written;
    }
  }
  for (const std::string& path : batch_.markedPaths) {
    if (auto written = StatementUse(db, queries_->markPath.get()).run(path); !written) return written;
  }
  for (const auto& [sha256, size] : batch_.liveContents) {
    if (auto written = StatementUse(db, queries_->markContent.get()).run(sha256, size); !written) return written;
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  batch_ = Batch();
  return {};
}

Result<void> ScanCache::save(bool scanComplete) {
  std::lock_guard lock(mutex_);
  // What the run remembers may lack entries: better nothing than a pruning
  // of what it failed to mark.
  if (failure_) return std::unexpected(notUpdated(cachePath_, *failure_));
  // In a transaction of its own: a failed save keeps what it could not write.
  if (auto flushed = flush(); !flushed) return std::unexpected(notUpdated(cachePath_, flushed.error()));
  if (auto written = writeRecorded(scanComplete); !written) return std::unexpected(notUpdated(cachePath_, written.error()));
  return {};
}

Result<void> ScanCache::writeRecorded(bool scanComplete) {
  sqlite3* db = db_.get();
  // The run's own tables change in the same transaction: a failed save
  // leaves them as they were.
  auto transaction = Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());

  // Content entries stay consistent with the stored program: when it changed,
  // the old ones go, and what this run recorded is written anew.
  if (dpkgDeb_) {
    auto stored = readProgram(db);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != dpkgDeb_) {
      if (auto emptied = execute(db, "DELETE FROM main.content"); !emptied) return emptied;
      if (auto kept = run(db, "INSERT OR REPLACE INTO main.program (id, path, size, mtime_ns) VALUES (1, ?1, ?2, ?3)",
                          dpkgDeb_->path, dpkgDeb_->size, dpkgDeb_->mtimeNs);
          !kept) {
        return kept;
      }
    }
  }

  const std::string identityColumns = kIdentityColumns;
  if (auto removed = execute(db, "DELETE FROM main.content WHERE (sha256, size) IN "
                                 "(SELECT sha256, size FROM temp.rejected_content)");
      !removed) {
    return removed;
  }
  if (auto written = execute(db, "INSERT OR REPLACE INTO main.content (sha256, size, control) "
                                 "SELECT sha256, size, control FROM temp.recorded_content");
      !written) {
    return written;
  }
  if (auto written = run(db, "INSERT OR REPLACE INTO main.identity (repository, path, " + identityColumns +
                                 ") SELECT ?1, path, " + identityColumns + " FROM temp.recorded_identity",
                         repository_);
      !written) {
    return written;
  }

  if (scanComplete) {
    // Entries another run wrote since open() are that run's to judge.
    if (auto pruned = run(db,
                          "DELETE FROM main.identity WHERE repository = ?1 AND rowid <= ?2 "
                          "AND path NOT IN (SELECT path FROM temp.marked_path)",
                          repository_, lastRowidAtOpen_);
        !pruned) {
      return pruned;
    }
    // Served or recorded in this run, though no identity was recorded: a
    // package too new for the identity level still needs its content.
    if (auto pruned = execute(db,
                              "DELETE FROM main.content WHERE NOT EXISTS (SELECT 1 FROM main.identity AS i "
                              "WHERE i.sha256 = content.sha256 AND i.digest_size = content.size) "
                              "AND NOT EXISTS (SELECT 1 FROM temp.live_content AS l "
                              "WHERE l.sha256 = content.sha256 AND l.size = content.size)");
        !pruned) {
      return pruned;
    }
  }
  if (auto cleared = execute(db, "DELETE FROM temp.recorded_identity; DELETE FROM temp.recorded_content");
      !cleared) {
    return cleared;
  }
  return transaction->commit();
}
