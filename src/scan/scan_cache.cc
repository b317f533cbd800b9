#include "scan/scan_cache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>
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
// had to be plain, so they go. Version 3: digests as bytes, a repository
// and a content named by number: a third of the bytes per package.
constexpr int64_t kSchemaVersion = 3;
constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kNotACache = "not a scan cache file";

// Times as integer nanoseconds and digests as their bytes (hex(md5) in the
// sqlite3 shell). Device and inode numbers are stored as the signed 64-bit
// integers of the same bits. A package's entry is keyed by its repository
// and path, in the order of that key, and holds no copy of it elsewhere;
// what is the same for every copy of one content is kept once, in content.
// A repository counts its saves, and each entry the save that wrote it.
constexpr const char* kSchema[] = {
    "CREATE TABLE program (id INTEGER PRIMARY KEY CHECK (id = 1), path TEXT NOT NULL, "
    "size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL)",
    "CREATE TABLE repository (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, saves INTEGER NOT NULL)",
    "CREATE TABLE content (id INTEGER PRIMARY KEY, sha256 BLOB NOT NULL, size INTEGER NOT NULL, control TEXT, "
    "UNIQUE (sha256, size))",
    "CREATE TABLE identity (repository INTEGER NOT NULL, path TEXT NOT NULL, device INTEGER NOT NULL, "
    "inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, "
    "saved INTEGER NOT NULL, md5 BLOB NOT NULL, sha1 BLOB NOT NULL, content INTEGER NOT NULL, "
    "PRIMARY KEY (repository, path)) WITHOUT ROWID",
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

// Bytes to bind as a blob.
struct Bytes : std::string {};

// A value bound to the parameter of that name (":path"): text, bytes, an
// integer, or NULL.
struct Parameter {
  const char* name;
  std::variant<std::string_view, Bytes, int64_t, std::nullptr_t> value;
};

// A digest bound as its bytes; anything that is not lowercase hex (never
// what the scan computes) as the text it is.
Parameter digest(const char* name, std::string_view hex) {
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  Bytes bytes;
  bool plain = !hex.empty() && hex.size() % 2 == 0;
  for (size_t i = 0; plain && i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    plain = high >= 0 && low >= 0;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  if (!plain) return Parameter{name, hex};
  return Parameter{name, std::move(bytes)};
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

  // Binds `parameters` and steps once: true for a row, false when there is none.
  [[nodiscard]] Result<bool> firstRow(std::initializer_list<Parameter> parameters) {
    if (auto bound = bind(parameters); !bound) return std::unexpected(bound.error());
    return step();
  }

  // Binds `parameters` and steps to the end: for a statement that returns no rows.
  [[nodiscard]] Result<void> run(std::initializer_list<Parameter> parameters = {}) {
    if (auto bound = bind(parameters); !bound) return bound;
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
  // A digest of `size` bytes as the scan spells it; empty for anything else
  // (text, another length), which no save writes: the file was changed
  // outside the tool, and its row must not reach an index.
  std::string digest(int column, int size) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) return {};
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
    const int length = sqlite3_column_bytes(statement_, column);
    if (length != size) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(static_cast<size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
      hex += kDigits[bytes[i] >> 4];
      hex += kDigits[bytes[i] & 0xf];
    }
    return hex;
  }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  [[nodiscard]] Result<void> bind(std::initializer_list<Parameter> parameters) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    for (const Parameter& parameter : parameters) {
      const int index = sqlite3_bind_parameter_index(statement_, parameter.name);
      assert(index > 0 && "a parameter the statement does not name");
      int rc = SQLITE_OK;
      if (const auto* text = std::get_if<std::string_view>(&parameter.value)) {
        rc = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (const auto* bytes = std::get_if<Bytes>(&parameter.value)) {
        rc = sqlite3_bind_blob64(statement_, index, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
      } else if (const auto* number = std::get_if<int64_t>(&parameter.value)) {
        rc = sqlite3_bind_int64(statement_, index, *number);
      } else {
        rc = sqlite3_bind_null(statement_, index);
      }
      if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
    }
    return {};
  }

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

// Runs a statement that returns no rows.
Result<void> run(sqlite3* db, const char* sql, std::initializer_list<Parameter> parameters = {}) {
  auto statement = prepare(db, sql);
  if (!statement) return std::unexpected(statement.error());
  return StatementUse(db, statement->get()).run(parameters);
}

// What the run remembers until save(), in tables of the connection's own
// temporary file, which SQLite removes when the connection closes. Pages
// past the bounded cache go to that file: nothing of it grows the process
// with the pool. The views are what a lookup sees: what this run recorded
// over what the file holds.
constexpr const char* kRunTables[] = {
    "PRAGMA temp_store = FILE",
    "PRAGMA main.cache_size = -2048",
    // The repository (0 before its first save) and the dpkg-deb (no row when
    // none was found) this run is for.
    "CREATE TEMP TABLE run_repository (id INTEGER NOT NULL)",
    "CREATE TEMP TABLE run_program (path TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL)",
    "CREATE TEMP TABLE live_content (sha256 BLOB NOT NULL, size INTEGER NOT NULL, PRIMARY KEY (sha256, size)) "
    "WITHOUT ROWID",
    "CREATE TEMP TABLE rejected_content (sha256 BLOB NOT NULL, size INTEGER NOT NULL, "
    "PRIMARY KEY (sha256, size)) WITHOUT ROWID",
    "CREATE TEMP TABLE recorded_identity (path TEXT NOT NULL PRIMARY KEY, device INTEGER NOT NULL, "
    "inode INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, "
    "digest_size INTEGER NOT NULL, md5 BLOB NOT NULL, sha1 BLOB NOT NULL, sha256 BLOB NOT NULL) WITHOUT ROWID",
    "CREATE TEMP TABLE recorded_content (sha256 BLOB NOT NULL, size INTEGER NOT NULL, control TEXT NOT NULL, "
    "PRIMARY KEY (sha256, size)) WITHOUT ROWID",
    // A stored text is served unless this run rejected it or recorded
    // another, and only if the dpkg-deb that gave it is the one found now
    // (save() drops the others).
    "CREATE TEMP VIEW served_text AS "
    "SELECT sha256, size, control FROM temp.recorded_content "
    "UNION ALL "
    "SELECT c.sha256, c.size, c.control FROM main.content AS c WHERE c.control IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM temp.recorded_content AS r WHERE r.sha256 = c.sha256 AND r.size = c.size) "
    "AND NOT EXISTS (SELECT 1 FROM temp.rejected_content AS x WHERE x.sha256 = c.sha256 AND x.size = c.size) "
    "AND (NOT EXISTS (SELECT 1 FROM temp.run_program) OR EXISTS (SELECT 1 FROM main.program AS p, "
    "temp.run_program AS q WHERE p.path = q.path AND p.size = q.size AND p.mtime_ns = q.mtime_ns))",
    "CREATE TEMP VIEW known_identity AS "
    "SELECT path, device, inode, size, mtime_ns, ctime_ns, digest_size, md5, sha1, sha256 "
    "FROM temp.recorded_identity "
    "UNION ALL "
    "SELECT i.path, i.device, i.inode, i.size, i.mtime_ns, i.ctime_ns, c.size, i.md5, i.sha1, c.sha256 "
    "FROM main.identity AS i JOIN main.content AS c ON c.id = i.content "
    "WHERE i.repository = (SELECT id FROM temp.run_repository) "
    "AND NOT EXISTS (SELECT 1 FROM temp.recorded_identity AS r WHERE r.path = i.path)",
    "PRAGMA temp.cache_size = -2048",
};

// Both levels in one statement: one look at the file serves a package.
constexpr const char* kPackageLookup =
    "SELECT k.device, k.inode, k.size, k.mtime_ns, k.ctime_ns, k.digest_size, k.md5, k.sha1, k.sha256, "
    "(SELECT t.control FROM temp.served_text AS t WHERE t.sha256 = k.sha256 AND t.size = k.digest_size) "
    "FROM temp.known_identity AS k WHERE k.path = :path";

// The identity and digests in the first columns of kPackageLookup; none
// for a row no save writes (digests that are not bytes of their length).
std::optional<std::pair<FileIdentity, Checksums>> identityRow(const StatementUse& row) {
  std::pair<FileIdentity, Checksums> entry{
      FileIdentity{static_cast<uint64_t>(row.integer(0)), static_cast<uint64_t>(row.integer(1)), row.integer(2),
                   row.integer(3), row.integer(4)},
      Checksums{row.integer(5), row.digest(6, 16), row.digest(7, 20), row.digest(8, 32)}};
  const Checksums& sums = entry.second;
  if (sums.MD5Sum.empty() || sums.SHA1Sum.empty() || sums.SHA256Sum.empty()) return std::nullopt;
  return entry;
}

// What marks a path as served in this run: 8 bytes, where the path would
// take its length. Two paths that share one only keep a stale entry for a
// run more, which a lookup then misses as it would any changed file.
uint64_t pathMark(std::string_view path) {
  uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
  for (char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

// marked(PATH) in SQL: whether the path was served in this run, by the
// sorted marks the function was registered with.
void markedFunction(sqlite3_context* call, int, sqlite3_value** arguments) {
  const auto* marks = static_cast<const std::vector<uint64_t>*>(sqlite3_user_data(call));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
  const std::string_view path(text == nullptr ? "" : text, static_cast<size_t>(sqlite3_value_bytes(arguments[0])));
  sqlite3_result_int(call, std::binary_search(marks->begin(), marks->end(), pathMark(path)) ? 1 : 0);
}

// Whether the repository whose top directory is `path` is gone: the
// directory or its pool/ no longer there. Anything else (a disk that
// cannot be read now) keeps it.
bool repositoryGone(const std::string& path) {
  struct stat status;
  if (::lstat((path + "/pool").c_str(), &status) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

// The statements of every lookup and record, prepared once.
struct ScanCache::Queries {
  Statement package;        // kPackageLookup
  Statement controlText;    // :sha256, :size
  Statement markLive;       // :sha256, :size
  Statement reject;         // :sha256, :size
  Statement recordIdentity;
  Statement recordContent;  // :sha256, :size, :control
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
      auto query = prepare(db, "SELECT id, saves FROM main.repository WHERE path = :path");
      if (!query) return std::unexpected(query.error());
      StatementUse use(db, query->get());
      auto row = use.firstRow({{":path", repository_}});
      if (!row) return std::unexpected(row.error());
      if (*row) {
        repositoryId_ = use.integer(0);
        savesAtOpen_ = use.integer(1);
      }
      break;  // the transaction ends with `use`, then `transaction`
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
  if (int rc = sqlite3_create_function(db, "marked", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &markedPaths_,
                                       markedFunction, nullptr, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(sqliteError(db, rc));
  }
  if (auto kept = run(db, "INSERT INTO temp.run_repository (id) VALUES (:id)", {{":id", repositoryId_}}); !kept) {
    return kept;
  }
  if (dpkgDeb_) {
    if (auto kept = run(db, "INSERT INTO temp.run_program (path, size, mtime_ns) VALUES (:path, :size, :mtime)",
                        {{":path", dpkgDeb_->path}, {":size", dpkgDeb_->size}, {":mtime", dpkgDeb_->mtimeNs}});
        !kept) {
      return kept;
    }
  }
  queries_ = std::make_unique<Queries>();
  const std::pair<Statement*, const char*> statements[] = {
      {&queries_->package, kPackageLookup},
      {&queries_->controlText, "SELECT control FROM temp.served_text WHERE sha256 = :sha256 AND size = :size"},
      {&queries_->markLive, "INSERT OR IGNORE INTO temp.live_content (sha256, size) VALUES (:sha256, :size)"},
      {&queries_->reject, "INSERT OR IGNORE INTO temp.rejected_content (sha256, size) VALUES (:sha256, :size)"},
      {&queries_->recordIdentity,
       "INSERT OR REPLACE INTO temp.recorded_identity (path, device, inode, size, mtime_ns, ctime_ns, digest_size, "
       "md5, sha1, sha256) VALUES (:path, :device, :inode, :size, :mtime, :ctime, :digest_size, :md5, :sha1, "
       ":sha256)"},
      {&queries_->recordContent,
       "INSERT OR REPLACE INTO temp.recorded_content (sha256, size, control) VALUES (:sha256, :size, :control)"},
  };
  for (const auto& [statement, sql] : statements) {
    auto prepared = prepare(db, sql);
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
  std::optional<Package> package;
  {
    StatementUse query(db, queries_->package.get());
    auto row = query.firstRow({{":path", path}});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto entry = identityRow(query);
    if (!entry) return std::nullopt;
    auto& [stored, digests] = *entry;
    if (stored != identity) return std::nullopt;
    package = Package{std::move(digests), query.isNull(9) ? std::nullopt : std::optional(query.text(9))};
  }
  // Its entry refers to the content, which stays as long as the entry does.
  markedPaths_.push_back(pathMark(path));
  return package;
}

void ScanCache::holdReads() {
  std::lock_guard lock(mutex_);
  ++readHolders_;
}

void ScanCache::releaseReads() {
  std::lock_guard lock(mutex_);
  if (readHolders_ > 0) --readHolders_;
  if (auto ended = endHeldRead(); !ended) noteFailure(ended.error());
}

Result<void> ScanCache::beginHeldRead() {
  if (readHolders_ == 0 || inHeldRead_) return {};
  // Deferred: the file is locked by the first lookup, and stays so until
  // endHeldRead(). What the run records meanwhile goes to its temporary
  // tables in the same transaction, which leaves the file unlocked for
  // writers once it ends.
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
  std::optional<std::string> controlText;
  {
    StatementUse query(db, queries_->controlText.get());
    auto row = query.firstRow({digest(":sha256", sha256), {":size", size}});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    controlText = query.text(0);
  }
  StatementUse mark(db, queries_->markLive.get());
  if (auto marked = mark.run({digest(":sha256", sha256), {":size", size}}); !marked) {
    return std::unexpected(marked.error());
  }
  return controlText;
}

void ScanCache::rejectControlText(const std::string& sha256, int64_t size) {
  std::lock_guard lock(mutex_);
  if (failure_) return;
  StatementUse reject(db_.get(), queries_->reject.get());
  if (auto rejected = reject.run({digest(":sha256", sha256), {":size", size}}); !rejected) {
    noteFailure(rejected.error());
  }
}

void ScanCache::recordDigests(const std::string& path, const FileIdentity& identity,
                              const Checksums& digests) {
  std::lock_guard lock(mutex_);
  if (failure_) return;
  StatementUse record(db_.get(), queries_->recordIdentity.get());
  auto recorded = record.run({{":path", path},
                              {":device", static_cast<int64_t>(identity.device)},
                              {":inode", static_cast<int64_t>(identity.inode)},
                              {":size", identity.size},
                              {":mtime", identity.mtimeNs},
                              {":ctime", identity.ctimeNs},
                              {":digest_size", digests.Size},
                              digest(":md5", digests.MD5Sum),
                              digest(":sha1", digests.SHA1Sum),
                              digest(":sha256", digests.SHA256Sum)});
  if (!recorded) noteFailure(recorded.error());
}

void ScanCache::recordControlText(const std::string& sha256, int64_t size, const std::string& controlText) {
  std::lock_guard lock(mutex_);
  if (failure_) return;
  StatementUse record(db_.get(), queries_->recordContent.get());
  auto recorded = record.run({digest(":sha256", sha256), {":size", size}, {":control", controlText}});
  if (!recorded) return noteFailure(recorded.error());
  // Kept by the pruning even when no entry of a package refers to it.
  StatementUse mark(db_.get(), queries_->markLive.get());
  if (auto marked = mark.run({digest(":sha256", sha256), {":size", size}}); !marked) noteFailure(marked.error());
}

Result<void> ScanCache::save(bool scanComplete) {
  std::lock_guard lock(mutex_);
  // What the run remembers may lack entries: better nothing than a pruning
  // of what it failed to mark.
  if (failure_) return std::unexpected(notUpdated(cachePath_, *failure_));
  if (auto ended = endHeldRead(); !ended) return std::unexpected(notUpdated(cachePath_, ended.error()));
  if (auto written = writeRecorded(scanComplete); !written) return std::unexpected(notUpdated(cachePath_, written.error()));
  return {};
}

Result<void> ScanCache::writeRecorded(bool scanComplete) {
  sqlite3* db = db_.get();
  // Asked before the file is locked for writing: a repository on a disk
  // that hangs holds up this run only.
  std::vector<int64_t> goneRepositories;
  if (scanComplete) {
    auto query = prepare(db, "SELECT id, path FROM main.repository WHERE path != :path");
    if (!query) return std::unexpected(query.error());
    StatementUse use(db, query->get());
    for (auto row = use.firstRow({{":path", repository_}});; row = use.step()) {
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (repositoryGone(use.text(1))) goneRepositories.push_back(use.integer(0));
    }
  }

  // The run's own tables change in the same transaction: a failed save
  // leaves them as they were.
  auto transaction = Transaction::begin(db, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());

  // Content entries stay consistent with the stored program: when it changed,
  // the old texts go, and what this run recorded is written anew.
  if (dpkgDeb_) {
    auto stored = readProgram(db);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != dpkgDeb_) {
      if (auto emptied = execute(db, "UPDATE main.content SET control = NULL"); !emptied) return emptied;
      if (auto kept = run(db, "INSERT OR REPLACE INTO main.program (id, path, size, mtime_ns) "
                              "VALUES (1, :path, :size, :mtime)",
                          {{":path", dpkgDeb_->path}, {":size", dpkgDeb_->size}, {":mtime", dpkgDeb_->mtimeNs}});
          !kept) {
        return kept;
      }
    }
  }

  // This save's number, and the repository's, made at its first.
  if (auto counted = run(db, "INSERT INTO main.repository (path, saves) VALUES (:path, 1) "
                             "ON CONFLICT (path) DO UPDATE SET saves = saves + 1",
                         {{":path", repository_}});
      !counted) {
    return counted;
  }
  int64_t repositoryId = 0;
  int64_t save = 0;
  {
    auto query = prepare(db, "SELECT id, saves FROM main.repository WHERE path = :path");
    if (!query) return std::unexpected(query.error());
    StatementUse use(db, query->get());
    auto row = use.firstRow({{":path", repository_}});
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("the repository's entry vanished");
    repositoryId = use.integer(0);
    save = use.integer(1);
  }
  if (auto kept = run(db, "UPDATE temp.run_repository SET id = :id", {{":id", repositoryId}}); !kept) return kept;

  const char* const writes[] = {
      "UPDATE main.content SET control = NULL WHERE (sha256, size) IN "
      "(SELECT sha256, size FROM temp.rejected_content)",
      "INSERT INTO main.content (sha256, size, control) SELECT sha256, size, control FROM temp.recorded_content "
      "WHERE true ON CONFLICT (sha256, size) DO UPDATE SET control = excluded.control",
      "INSERT INTO main.content (sha256, size) SELECT sha256, digest_size FROM temp.recorded_identity "
      "WHERE true ON CONFLICT (sha256, size) DO NOTHING",
  };
  for (const char* sql : writes) {
    if (auto written = execute(db, sql); !written) return written;
  }
  if (auto written = run(db,
                         "INSERT OR REPLACE INTO main.identity (repository, path, device, inode, size, mtime_ns, "
                         "ctime_ns, saved, md5, sha1, content) SELECT :repository, r.path, r.device, r.inode, "
                         "r.size, r.mtime_ns, r.ctime_ns, :save, r.md5, r.sha1, c.id FROM temp.recorded_identity AS r "
                         "JOIN main.content AS c ON c.sha256 = r.sha256 AND c.size = r.digest_size",
                         {{":repository", repositoryId}, {":save", save}});
      !written) {
    return written;
  }

  if (scanComplete) {
    std::sort(markedPaths_.begin(), markedPaths_.end());
    // Entries another run saved since open() are that run's to judge.
    if (auto pruned = run(db,
                          "DELETE FROM main.identity WHERE repository = :repository AND saved <= :saves_at_open "
                          "AND NOT marked(path)",
                          {{":repository", repositoryId}, {":saves_at_open", savesAtOpen_}});
        !pruned) {
      return pruned;
    }
    for (int64_t gone : goneRepositories) {
      if (auto forgotten = run(db, "DELETE FROM main.identity WHERE repository = :id", {{":id", gone}}); !forgotten) {
        return forgotten;
      }
      if (auto forgotten = run(db, "DELETE FROM main.repository WHERE id = :id", {{":id", gone}}); !forgotten) {
        return forgotten;
      }
    }
    // Served or recorded in this run, though no identity was recorded: a
    // package too new for the identity level still needs its content.
    if (auto pruned = execute(db,
                              "DELETE FROM main.content WHERE id NOT IN (SELECT content FROM main.identity) "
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
  if (auto committed = transaction->commit(); !committed) return committed;
  repositoryId_ = repositoryId;
  return {};
}
