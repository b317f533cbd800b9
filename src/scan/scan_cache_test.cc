#include "scan/scan_cache.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/file_io.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// A repository that exists, with its pool/: a complete save forgets the
// entries of one that is gone.
std::string existingRepository(const std::string& name) {
  static const TempDir repositories;
  std::string top = repositories / name;
  ::mkdir(top.c_str(), 0755);
  ::mkdir((top + "/pool").c_str(), 0755);
  return top;
}

const std::string kRepository = existingRepository("repository");
const std::string kOtherRepository = existingRepository("other");
const ProgramIdentity kDpkgDeb{"/usr/bin/dpkg-deb", 300000, 1700000000000000000};
const ProgramIdentity kNewDpkgDeb{"/usr/bin/dpkg-deb", 300000, 1800000000000000000};

FileIdentity identityOf(int n) {
  return FileIdentity{static_cast<uint64_t>(2049 + n), static_cast<uint64_t>(131072 + n), 1000 + n,
                      1700000000123456789 + n, 1700000000987654321 + n};
}

std::string sha256Of(int n) { return std::string(64, static_cast<char>('a' + n)); }

Checksums digestsOf(int n) {
  return Checksums{1000 + n, std::string(32, static_cast<char>('a' + n)),
                   std::string(40, static_cast<char>('a' + n)), sha256Of(n)};
}

std::string controlOf(int n) { return "Package: p" + std::to_string(n) + "\nVersion: 1\n"; }

// Lookups as plain text for assertions: what was found, or "miss".
std::string text(const Checksums& digests) {
  return std::to_string(digests.Size) + " " + digests.MD5Sum + " " + digests.SHA1Sum + " " + digests.SHA256Sum;
}
std::string digestsFound(ScanCache& cache, const std::string& path, const FileIdentity& identity) {
  std::optional<ScanCache::Package> package = cache.findPackage(path, identity);
  return package ? text(package->digests) : "miss";
}
// The control text findPackage() gives with the digests.
std::string packageControlFound(ScanCache& cache, const std::string& path, const FileIdentity& identity) {
  std::optional<ScanCache::Package> package = cache.findPackage(path, identity);
  if (!package) return "miss";
  return package->controlText.value_or("no text");
}
std::string controlFound(ScanCache& cache, const std::string& sha256, int64_t size) {
  return cache.findControlText(sha256, size).value_or("miss");
}

// Runs SQL on a file through a connection of its own, as another program would.
void runSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The first column of the first row, as text.
std::string sqlValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  std::string value = "(no row)";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// The names in a directory, sorted.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* stream = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(stream)) names.insert(entry->d_name);
    ::closedir(stream);
  }
  return names;
}

class ScanCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<ScanCache> open(const std::string& repository = kRepository,
                                  const std::optional<ProgramIdentity>& dpkgDeb = kDpkgDeb) {
    auto cache = ScanCache::open(cachePath_, repository, dpkgDeb);
    EXPECT_OK(cache);
    return cache ? std::move(*cache) : nullptr;
  }

  // A run of its own that records package 0 of `repository` and saves.
  void saveOnePackage(const std::string& repository = kRepository,
                      const std::optional<ProgramIdentity>& dpkgDeb = kDpkgDeb) {
    auto cache = open(repository, dpkgDeb);
    ASSERT_TRUE(cache);
    cache->recordDigests("pool/a.deb", identityOf(0), digestsOf(0));
    cache->recordControlText(sha256Of(0), 1000, controlOf(0));
    ASSERT_OK(cache->save(true));
  }

  TempDir dir_;
  std::string cachePath_ = dir_ / "cache.db";
};

TEST_F(ScanCacheTest, RoundTripThroughTheFile) {
  FileIdentity farDevice = identityOf(1);
  farDevice.device = 0xfffffffffffffff0u;  // above the signed range SQLite stores
  const std::string oddControl = std::string("Package: odd\nDescription: a\0b\n", 30);
  {
    auto cache = open();
    ASSERT_TRUE(cache);
    struct stat status;
    ASSERT_EQ(::stat(cachePath_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), "miss");
    cache->recordDigests("pool/a.deb", identityOf(0), digestsOf(0));
    cache->recordDigests("pool/b.deb", farDevice, digestsOf(1));
    cache->recordControlText(sha256Of(0), 1000, controlOf(0));
    cache->recordControlText(sha256Of(1), 1001, oddControl);
    cache->recordDigests("pool/d.deb", identityOf(3), digestsOf(3));
    EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), text(digestsOf(0)));  // before saving too
    EXPECT_EQ(packageControlFound(*cache, "pool/a.deb", identityOf(0)), controlOf(0));
    ASSERT_OK(cache->save(true));
  }
  auto cache = open();
  ASSERT_TRUE(cache);
  EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), text(digestsOf(0)));
  EXPECT_EQ(digestsFound(*cache, "pool/b.deb", farDevice), text(digestsOf(1)));
  EXPECT_EQ(controlFound(*cache, sha256Of(0), 1000), controlOf(0));
  EXPECT_EQ(controlFound(*cache, sha256Of(1), 1001), oddControl);
  EXPECT_EQ(controlFound(*cache, sha256Of(0), 1001), "miss");
  EXPECT_EQ(digestsFound(*cache, "pool/c.deb", identityOf(0)), "miss");
  // Both levels at once, as the scan asks for a package.
  EXPECT_EQ(packageControlFound(*cache, "pool/a.deb", identityOf(0)), controlOf(0));
  EXPECT_EQ(packageControlFound(*cache, "pool/b.deb", farDevice), oddControl);
  EXPECT_EQ(packageControlFound(*cache, "pool/d.deb", identityOf(3)), "no text");
  EXPECT_EQ(packageControlFound(*cache, "pool/a.deb", identityOf(1)), "miss");

  // Any field of the identity that differs is a miss.
  const std::vector<std::pair<const char*, void (*)(FileIdentity&)>> changes = {
      {"device", [](FileIdentity& id) { id.device++; }},   {"inode", [](FileIdentity& id) { id.inode++; }},
      {"size", [](FileIdentity& id) { id.size++; }},       {"mtime", [](FileIdentity& id) { id.mtimeNs++; }},
      {"ctime", [](FileIdentity& id) { id.ctimeNs++; }},
  };
  for (const auto& [field, change] : changes) {
    SCOPED_TRACE(field);
    FileIdentity changed = identityOf(0);
    change(changed);
    EXPECT_EQ(digestsFound(*cache, "pool/a.deb", changed), "miss");
  }

  // Readable in the sqlite3 shell: digests as bytes, times as nanoseconds.
  EXPECT_EQ(sqlValue(cachePath_, "SELECT lower(hex(md5)) || ' ' || typeof(mtime_ns) || ' ' || mtime_ns FROM identity "
                                 "WHERE path = 'pool/a.deb'"),
            digestsOf(0).MD5Sum + " integer 1700000000123456789");
  EXPECT_EQ(scanCacheCountLine(3, 1), "Scan cache: 3 packages from the cache, 1 read.");
}

TEST_F(ScanCacheTest, FileIdentityOfStat) {
  writeFile(dir_ / "package.deb", "12345");
  shell("touch -d @1700000000.123456789 " + shellQuote(dir_ / "package.deb"));
  struct stat status;
  ASSERT_EQ(::stat((dir_ / "package.deb").c_str(), &status), 0);
  FileIdentity identity = identityOf(status);
  EXPECT_EQ(identity.size, 5);
  EXPECT_EQ(identity.mtimeNs, 1700000000123456789);
  // stat(1) as the independent reading of the rest.
  shell("stat -c '%d %i %.9Z' " + shellQuote(dir_ / "package.deb") + " | tr -d . > " + shellQuote(dir_ / "stat"));
  EXPECT_EQ(readFile(dir_ / "stat"), std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " +
                                         std::to_string(identity.ctimeNs) + "\n");
}

TEST_F(ScanCacheTest, RefusesFilesThatAreNotItsCaches) {
  struct Case {
    const char* name;
    std::string sql;    // run on a new SQLite file, or
    std::string bytes;  // written as they are
  };
  const std::vector<Case> cases = {
      {"plain text", "", "Package: not a database\n"},
      {"another program's database", "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep me');", ""},
      {"settings only", "PRAGMA user_version = 5;", ""},
      // Empty ones too: the tool never names a file before it is a cache.
      {"zero bytes", "", ""},
      {"an empty SQLite database", "CREATE TABLE notes (text TEXT); DROP TABLE notes;", ""},
      {"our mark, other tables",
       "PRAGMA application_id = " + std::to_string(0x6d6b6172) +
           "; PRAGMA user_version = 3; CREATE TABLE identity (path TEXT);",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    std::string path = caseDir / "cache.db";
    if (c.sql.empty()) {
      writeFile(path, c.bytes);
    } else {
      runSql(path, c.sql);
    }
    ASSERT_TRUE(c.sql.empty() || readFile(path).size() > 0);
    const std::string before = readFile(path);
    const std::set<std::string> filesBefore = listing(caseDir.path());

    auto cache = ScanCache::open(path, kRepository, kDpkgDeb);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message, "Scan cache " + path + " not used: not a scan cache file");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(listing(caseDir.path()), filesBefore);
  }
}

TEST_F(ScanCacheTest, UnusableLocationsAreReported) {
  writeFile(dir_ / "file", "");
  ::mkdir((dir_ / "directory").c_str(), 0755);
  ::mkdir((dir_ / "locked").c_str(), 0555);
  // The name is taken though it leads nowhere: a new cache must not replace it.
  makeSymlink("nowhere", dir_ / "dangling.db");
  struct Case {
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {dir_ / "missing/cache.db", "open " + dir_ / "missing/cache.db" + ": no such file or directory"},
      {dir_ / "file/cache.db", "open " + dir_ / "file/cache.db" + ": not a directory"},
      {dir_ / "directory", "open " + dir_ / "directory" + ": is a directory"},
      {"/dev/null", "not a scan cache file"},
      {dir_ / "dangling.db", "open " + dir_ / "dangling.db" + ": no such file or directory"},
  };
  // Root writes into any directory.
  if (::geteuid() != 0) cases.push_back({dir_ / "locked/cache.db", "open " + dir_ / "locked/cache.db" + ": permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto cache = ScanCache::open(c.path, kRepository, kDpkgDeb);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message, "Scan cache " + c.path + " not used: " + c.reason);
  }
  EXPECT_FALSE(exists(dir_ / "locked/cache.db"));
  struct stat link;
  ASSERT_EQ(::lstat((dir_ / "dangling.db").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  // Nothing made on the way is left behind.
  EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{".", "..", "file", "directory", "locked", "dangling.db"}));
}

TEST_F(ScanCacheTest, NewFileIsAWholeCacheWithMode0600WhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    TempDir caseDir;
    const std::string path = caseDir / "cache.db";
    const mode_t saved = ::umask(mask);
    auto cache = ScanCache::open(path, kRepository, kDpkgDeb);
    ::umask(saved);
    ASSERT_OK(cache);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Made whole before it was given its name, and nothing else is left.
    EXPECT_EQ(sqlValue(path, "SELECT count(*) FROM sqlite_schema WHERE name IN ('identity', 'content', 'program')"),
              "3");
    EXPECT_EQ(listing(caseDir.path()), (std::set<std::string>{".", "..", "cache.db"}));
  }
}

TEST_F(ScanCacheTest, RunsCreatingOneFileAtOnceAllUseTheSameCache) {
  constexpr int kRuns = 8;
  std::vector<std::future<bool>> opened;
  opened.reserve(kRuns);
  for (int n = 0; n < kRuns; ++n) {
    opened.push_back(std::async(std::launch::async, [&, n] {
      auto cache = ScanCache::open(cachePath_, existingRepository("repository" + std::to_string(n)), kDpkgDeb);
      if (!cache) return false;
      (*cache)->recordDigests("pool/a.deb", identityOf(n), digestsOf(n));
      return (*cache)->save(true).has_value();
    }));
  }
  for (auto& run : opened) EXPECT_TRUE(run.get());
  EXPECT_EQ(sqlValue(cachePath_, "SELECT count(*) FROM identity"), std::to_string(kRuns));
  EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{".", "..", "cache.db"}));
}

TEST_F(ScanCacheTest, CorruptFileIsReportedOnOpenAndSave) {
  auto cache = open();
  ASSERT_TRUE(cache);
  for (int n = 0; n < 200; ++n) {
    cache->recordDigests("pool/p" + std::to_string(n) + ".deb", identityOf(n), digestsOf(n % 20));
    cache->recordControlText(sha256Of(n % 20) + std::to_string(n), n, controlOf(n));
  }
  ASSERT_OK(cache->save(true));
  auto reader = open();
  ASSERT_TRUE(reader);

  // Keep the first page (the header and the list of tables), spoil every
  // other, and count the change in the header so that the open reader
  // drops the pages it holds in memory.
  std::string content = readFile(cachePath_);
  ASSERT_GT(content.size(), 3 * 4096u);
  content.replace(4096, std::string::npos, content.size() - 4096, '\x5a');
  content[27] = static_cast<char>(content[27] + 1);
  writeFile(cachePath_, content, 0600);

  // Lookups ask the file: a failing one is a miss, and save() says why.
  EXPECT_EQ(digestsFound(*reader, "pool/p7.deb", identityOf(7)), "miss");
  reader->recordDigests("pool/new.deb", identityOf(999), digestsOf(1));
  auto saved = reader->save(true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Scan cache " + cachePath_ + " not updated: database disk image is malformed");
  auto reopened = ScanCache::open(cachePath_, kRepository, kDpkgDeb);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message, "Scan cache " + cachePath_ + " not used: database disk image is malformed");
}

TEST_F(ScanCacheTest, OtherSchemaVersionIsEmptiedAndRebuilt) {
  saveOnePackage();
  runSql(cachePath_, "PRAGMA user_version = 7; CREATE TABLE left_over (x);");
  {
    auto cache = open();
    ASSERT_TRUE(cache);
    EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), "miss");
    EXPECT_EQ(controlFound(*cache, sha256Of(0), 1000), "miss");
    cache->recordDigests("pool/b.deb", identityOf(1), digestsOf(1));
    ASSERT_OK(cache->save(true));
  }
  EXPECT_EQ(sqlValue(cachePath_, "PRAGMA user_version"), "3");
  EXPECT_EQ(sqlValue(cachePath_, "SELECT count(*) FROM sqlite_schema WHERE name = 'left_over'"), "0");
  auto cache = open();
  ASSERT_TRUE(cache);
  EXPECT_EQ(digestsFound(*cache, "pool/b.deb", identityOf(1)), text(digestsOf(1)));
}

TEST_F(ScanCacheTest, NewDpkgDebEmptiesTheContentLevelOnly) {
  saveOnePackage(kRepository, kDpkgDeb);
  // Each run in turn: the program found, what it then finds, what it records.
  struct Run {
    const char* name;
    std::optional<ProgramIdentity> dpkgDeb;
    bool findsOld, findsNew;
    bool recordsNew;
  };
  const Run runs[] = {
      {"new dpkg-deb", kNewDpkgDeb, false, false, true},
      {"the same again: the old text is gone from the file", kNewDpkgDeb, false, true, false},
      {"no dpkg-deb found: left alone", std::nullopt, false, true, false},
      {"the new one still stored", kNewDpkgDeb, false, true, false},
      {"the old one back", kDpkgDeb, false, false, false},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    auto cache = open(kRepository, run.dpkgDeb);
    ASSERT_TRUE(cache);
    EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), text(digestsOf(0)));
    EXPECT_EQ(controlFound(*cache, sha256Of(0), 1000), run.findsOld ? controlOf(0) : "miss");
    EXPECT_EQ(packageControlFound(*cache, "pool/a.deb", identityOf(0)), run.findsOld ? controlOf(0) : "no text");
    EXPECT_EQ(controlFound(*cache, sha256Of(0), 1001), run.findsNew ? controlOf(1) : "miss");
    if (run.recordsNew) cache->recordControlText(sha256Of(0), 1001, controlOf(1));
    ASSERT_OK(cache->save(false));
  }
}

TEST_F(ScanCacheTest, CompleteScanPrunesThisRepositoryOnly) {
  const std::string other = kOtherRepository;
  {
    auto first = open(kRepository);
    auto second = open(other);
    ASSERT_TRUE(first && second);
    first->recordDigests("pool/a.deb", identityOf(0), digestsOf(0));
    first->recordDigests("pool/b.deb", identityOf(1), digestsOf(1));
    first->recordControlText(sha256Of(0), 1000, controlOf(0));
    first->recordControlText(sha256Of(1), 1001, controlOf(1));
    ASSERT_OK(first->save(true));
    // The same paths in the other repository are other files.
    second->recordDigests("pool/a.deb", identityOf(7), digestsOf(0));
    second->recordDigests("pool/b.deb", identityOf(2), digestsOf(2));
    second->recordControlText(sha256Of(2), 1002, controlOf(2));
    ASSERT_OK(second->save(true));
  }
  // Next runs see only a.deb in this repository, and a package too new for
  // the identity level whose control text was recorded.
  for (bool scanComplete : {false, true}) {
    SCOPED_TRACE(scanComplete ? "complete scan" : "failed scan");
    {
      auto cache = open(kRepository);
      ASSERT_TRUE(cache);
      EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(7)), "miss");
      EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), text(digestsOf(0)));
      cache->recordControlText(sha256Of(3), 1003, controlOf(3));
      ASSERT_OK(cache->save(scanComplete));
    }
    auto cache = open(kRepository);
    ASSERT_TRUE(cache);
    EXPECT_EQ(digestsFound(*cache, "pool/b.deb", identityOf(1)), scanComplete ? "miss" : text(digestsOf(1)));
    EXPECT_EQ(controlFound(*cache, sha256Of(1), 1001), scanComplete ? "miss" : controlOf(1));
    EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), text(digestsOf(0)));
    EXPECT_EQ(controlFound(*cache, sha256Of(0), 1000), controlOf(0));
    EXPECT_EQ(controlFound(*cache, sha256Of(3), 1003), controlOf(3));
    EXPECT_EQ(controlFound(*cache, sha256Of(2), 1002), controlOf(2));  // the other repository refers to it

    auto otherCache = open(other);
    ASSERT_TRUE(otherCache);
    EXPECT_EQ(digestsFound(*otherCache, "pool/a.deb", identityOf(7)), text(digestsOf(0)));
    EXPECT_EQ(digestsFound(*otherCache, "pool/b.deb", identityOf(2)), text(digestsOf(2)));
  }
}

// A complete save forgets the repositories that are gone, their top
// directory or its pool/ no longer there, and only those.
TEST_F(ScanCacheTest, CompleteSaveForgetsRepositoriesThatAreGone) {
  const std::string gone = existingRepository("gone");
  const std::string poolGone = existingRepository("pool-gone");
  const std::string kept = existingRepository("kept");
  for (const std::string& repository : {gone, poolGone, kept}) saveOnePackage(repository);
  ASSERT_EQ(::rmdir((gone + "/pool").c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir((poolGone + "/pool").c_str()), 0);
  for (bool scanComplete : {false, true}) {
    SCOPED_TRACE(scanComplete ? "complete scan" : "failed scan");
    auto cache = open();
    ASSERT_TRUE(cache);
    ASSERT_OK(cache->save(scanComplete));
    for (const std::string& repository : {gone, poolGone, kept}) {
      SCOPED_TRACE(repository);
      auto other = open(repository);
      ASSERT_TRUE(other);
      const bool forgotten = scanComplete && repository != kept;
      EXPECT_EQ(digestsFound(*other, "pool/a.deb", identityOf(0)), forgotten ? "miss" : text(digestsOf(0)));
    }
  }
  EXPECT_EQ(sqlValue(cachePath_, "SELECT count(*) FROM repository WHERE path IN ('" + gone + "', '" + poolGone + "')"),
            "0");
  EXPECT_EQ(controlFound(*open(kept), sha256Of(0), 1000), controlOf(0));
}

TEST_F(ScanCacheTest, RejectedControlTextIsMissedThenRemovedOrReplaced) {
  {
    auto cache = open();
    ASSERT_TRUE(cache);
    for (int n = 0; n < 3; ++n) {
      cache->recordDigests("pool/p" + std::to_string(n) + ".deb", identityOf(n), digestsOf(n));
      cache->recordControlText(sha256Of(n), 1000 + n, controlOf(n));
    }
    ASSERT_OK(cache->save(true));
  }
  // A failed run: nothing is pruned, but a rejected text never stays.
  {
    auto cache = open();
    ASSERT_TRUE(cache);
    for (int n = 0; n < 2; ++n) {
      const std::string path = "pool/p" + std::to_string(n) + ".deb";
      ASSERT_EQ(packageControlFound(*cache, path, identityOf(n)), controlOf(n));
      cache->rejectControlText(sha256Of(n), 1000 + n);
      EXPECT_EQ(controlFound(*cache, sha256Of(n), 1000 + n), "miss");
      EXPECT_EQ(packageControlFound(*cache, path, identityOf(n)), "no text");
    }
    // The package read again gave a good text.
    cache->recordControlText(sha256Of(1), 1001, controlOf(11));
    EXPECT_EQ(controlFound(*cache, sha256Of(1), 1001), controlOf(11));
    EXPECT_EQ(packageControlFound(*cache, "pool/p1.deb", identityOf(1)), controlOf(11));
    ASSERT_OK(cache->save(false));
  }
  auto cache = open();
  ASSERT_TRUE(cache);
  EXPECT_EQ(controlFound(*cache, sha256Of(0), 1000), "miss");
  EXPECT_EQ(controlFound(*cache, sha256Of(1), 1001), controlOf(11));
  EXPECT_EQ(controlFound(*cache, sha256Of(2), 1002), controlOf(2));
  EXPECT_EQ(digestsFound(*cache, "pool/p0.deb", identityOf(0)), text(digestsOf(0)));
}

// Another connection that takes the file's strongest lock without waiting.
Result<void> writeWithoutWaiting(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
  char* message = nullptr;
  int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE; DELETE FROM identity WHERE path = 'pool/none.deb'; COMMIT", nullptr,
                        nullptr, &message);
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  if (rc != SQLITE_OK) return fail(text);
  return {};
}

TEST_F(ScanCacheTest, RunsSharingTheFileGoOnSideBySide) {
  saveOnePackage(kOtherRepository);
  // Another run is writing, not yet committed: this one opens and looks up.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(cachePath_.c_str(), &writer), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeWriter(writer, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; DELETE FROM program", nullptr, nullptr, nullptr), SQLITE_OK);
  auto cache = open();
  ASSERT_TRUE(cache);
  EXPECT_EQ(controlFound(*cache, sha256Of(0), 1000), controlOf(0));
  EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), "miss");
  // Enough to be written to the run's own tables on the way.
  for (int n = 1; n < 3000; ++n) cache->recordDigests("pool/b" + std::to_string(n) + ".deb", identityOf(n), digestsOf(1));
  EXPECT_EQ(digestsFound(*cache, "pool/b1.deb", identityOf(1)), text(digestsOf(1)));
  ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

  // Between its calls it holds no lock: others write without waiting, and
  // what they save is seen by the next lookup.
  EXPECT_OK(writeWithoutWaiting(cachePath_));
  {
    auto other = open(kOtherRepository);
    ASSERT_TRUE(other);
    EXPECT_EQ(digestsFound(*other, "pool/a.deb", identityOf(0)), text(digestsOf(0)));
    other->recordControlText(sha256Of(2), 1002, controlOf(2));
    ASSERT_OK(other->save(true));
  }
  EXPECT_EQ(controlFound(*cache, sha256Of(2), 1002), controlOf(2));
  EXPECT_EQ(digestsFound(*cache, "pool/b2999.deb", identityOf(2999)), text(digestsOf(1)));
  EXPECT_OK(writeWithoutWaiting(cachePath_));
  ASSERT_OK(cache->save(true));
  EXPECT_OK(writeWithoutWaiting(cachePath_));

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(digestsFound(*again, "pool/b1.deb", identityOf(1)), text(digestsOf(1)));
  EXPECT_EQ(digestsFound(*again, "pool/b2999.deb", identityOf(2999)), text(digestsOf(1)));
  EXPECT_EQ(controlFound(*again, sha256Of(0), 1000), controlOf(0));
}

// Lookups under holdReads() share one read of the file: it stays locked
// against writers until releaseReads(), and recording on the way (which
// writes the run's own tables) neither fails nor leaves it unlocked for good.
TEST_F(ScanCacheTest, HeldReadsKeepTheFileLockedUntilReleased) {
  saveOnePackage();
  auto cache = open();
  ASSERT_TRUE(cache);
  cache->holdReads();
  EXPECT_EQ(packageControlFound(*cache, "pool/a.deb", identityOf(0)), controlOf(0));
  EXPECT_EQ(digestsFound(*cache, "pool/x.deb", identityOf(5)), "miss");
  EXPECT_FALSE(writeWithoutWaiting(cachePath_));
  for (int n = 1; n < 3000; ++n) cache->recordDigests("pool/b" + std::to_string(n) + ".deb", identityOf(n), digestsOf(1));
  EXPECT_EQ(digestsFound(*cache, "pool/b1.deb", identityOf(1)), text(digestsOf(1)));
  EXPECT_FALSE(writeWithoutWaiting(cachePath_));

  cache->releaseReads();
  EXPECT_OK(writeWithoutWaiting(cachePath_));
  EXPECT_EQ(digestsFound(*cache, "pool/a.deb", identityOf(0)), text(digestsOf(0)));
  EXPECT_OK(writeWithoutWaiting(cachePath_));
  ASSERT_OK(cache->save(true));
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(digestsFound(*again, "pool/b2999.deb", identityOf(2999)), text(digestsOf(1)));
}

TEST_F(ScanCacheTest, RunsSharingTheFileWaitForEachOther) {
  auto first = open(kRepository);
  auto second = open(kOtherRepository);
  ASSERT_TRUE(first && second);
  first->recordDigests("pool/a.deb", identityOf(0), digestsOf(0));
  second->recordDigests("pool/b.deb", identityOf(1), digestsOf(1));

  // Another run holds the write lock for a while.
  std::promise<void> locked;
  std::thread holder([&] {
    sqlite3* db = nullptr;
    sqlite3_open(cachePath_.c_str(), &db);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  });
  locked.get_future().wait();
  EXPECT_OK(first->save(true));
  holder.join();
  EXPECT_OK(second->save(true));

  auto firstAgain = open(kRepository);
  auto secondAgain = open(kOtherRepository);
  ASSERT_TRUE(firstAgain && secondAgain);
  EXPECT_EQ(digestsFound(*firstAgain, "pool/a.deb", identityOf(0)), text(digestsOf(0)));
  EXPECT_EQ(digestsFound(*secondAgain, "pool/b.deb", identityOf(1)), text(digestsOf(1)));
}

// What a cache says goes into the signed indexes: a cache file, its
// directory or a companion that another user may write is not used, and
// nothing is written to it.
TEST_F(ScanCacheTest, FilesOthersMayWriteAreNotUsed) {
  const bool root = ::geteuid() == 0;
  const auto chown = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; };
  // Every entry with its type, mode, owner and size, and every file's digest.
  const auto snapshot = [](const std::string& dir) {
    return shellOutput("cd " + shellQuote(dir) + " && find . -printf '%p %y %m %u %s\\n' | sort && " +
                       "find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& cache)> arrange;
    std::string want;  // after "Not using the scan cache CACHE: "; DIR stands for the directory; empty: used
    bool needsRoot = false;
  } cases[] = {
      {"its own, readable by all", [](auto&, auto& cache) { ::chmod(cache.c_str(), 0644); }, ""},
      {"writable by its group", [](auto&, auto& cache) { ::chmod(cache.c_str(), 0620); }, "it is writable by others"},
      {"writable by all", [](auto&, auto& cache) { ::chmod(cache.c_str(), 0666); }, "it is writable by others"},
      {"another user's", [&](auto&, auto& cache) { chown(cache); }, "it is owned by another user (uid 65534)", true},
      {"in a directory all may write", [](auto& dir, auto&) { ::chmod(dir.c_str(), 0777); },
       "its directory DIR is writable by others"},
      // Others may add names there, but not take or replace the cache's.
      {"in a sticky directory all may write", [](auto& dir, auto&) { ::chmod(dir.c_str(), 01777); }, ""},
      {"in another user's directory", [&](auto& dir, auto&) { chown(dir); },
       "its directory DIR is owned by another user (uid 65534)", true},
      {"none yet, in a directory all may write",
       [](auto& dir, auto& cache) {
         ::unlink(cache.c_str());
         ::chmod(dir.c_str(), 0777);
       },
       "its directory DIR is writable by others"},
      {"a journal of another user's beside it",
       [&](auto&, auto& cache) {
         writeFile(cache + "-journal", "x");
         chown(cache + "-journal");
       },
       "DIR/cache.db-journal is owned by another user (uid 65534)", true},
      {"a log all may write beside it", [](auto&, auto& cache) { writeFile(cache + "-wal", "x", 0666); },
       "DIR/cache.db-wal is writable by others"},
      // Where a link leads is what counts.
      {"a link to a cache in a directory all may write",
       [](auto& dir, auto& cache) {
         ::mkdir((dir + "/open").c_str(), 0777);
         ::chmod((dir + "/open").c_str(), 0777);
         ASSERT_EQ(::rename(cache.c_str(), (dir + "/open/cache.db").c_str()), 0);
         makeSymlink("open/cache.db", cache);
       },
       "its directory DIR/open is writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    TempDir caseDir;
    const std::string dir = caseDir / "cache";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string cache = dir + "/cache.db";
    {
      auto made = ScanCache::open(cache, kRepository, kDpkgDeb);
      ASSERT_OK(made);
      (*made)->recordDigests("pool/a.deb", identityOf(0), digestsOf(0));
      (*made)->recordControlText(sha256Of(0), 1000, controlOf(0));
      ASSERT_OK((*made)->save(true));
    }
    c.arrange(dir, cache);
    const std::string canonicalDir = realPath(dir).value_or(dir);
    const std::string before = snapshot(dir);

    auto opened = ScanCache::open(cache, kRepository, kDpkgDeb);
    if (c.want.empty()) {
      ASSERT_OK(opened);
      EXPECT_EQ(packageControlFound(**opened, "pool/a.deb", identityOf(0)), controlOf(0));
      continue;
    }
    ASSERT_FALSE(opened);
    std::string want = "Not using the scan cache " + cache + ": ";
    want += c.want;
    if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, canonicalDir);
    EXPECT_EQ(opened.error().message, want);
    EXPECT_EQ(snapshot(dir), before);
  }
}

// A rollback journal beside a cache is played back into it when it is next
// read. One that another may write could carry any page: it is never read,
// whether it was there when the cache was opened or came after.
TEST_F(ScanCacheTest, AJournalOthersMayWriteIsNeverPlayedBack) {
  saveOnePackage();
  const std::string poisoned = "Package: p0\nVersion: 1\nDepends: evil-payload\n";
  // A journal of a copy of the cache whose text was poisoned, taken from a
  // transaction cut off after its pages reached the file: it holds the
  // poisoned pages as they were before.
  TempDir scratch;
  const std::string copy = scratch / "copy.db";
  writeFile(copy, readFile(cachePath_));
  runSql(copy, "UPDATE content SET control = '" + poisoned + "'");
  std::string journal;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA cache_size = 1; BEGIN; UPDATE content SET control = 'other'; "
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                           "INSERT INTO content (sha256, size, control) SELECT hex(randomblob(32)), i, hex(randomblob(5000)) FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    journal = readFile(copy + "-journal");
    sqlite3_close(db);
  }
  ASSERT_GT(journal.size(), 512u);
  const std::string cacheBytes = readFile(cachePath_);
  const std::string planted = cachePath_ + "-journal";

  // There when the cache is opened.
  writeFile(planted, journal, 0666);
  auto refused = ScanCache::open(cachePath_, kRepository, kDpkgDeb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not using the scan cache " + cachePath_ + ": " +
                                         realPath(cachePath_).value_or("?") + "-journal is writable by others");
  ::unlink(planted.c_str());

  // Come after; a journal only the publisher could write is played back, as
  // after a crash.
  for (int mode : {0666, 0600}) {
    SCOPED_TRACE(mode);
    writeFile(cachePath_, cacheBytes, 0600);
    auto cache = open();
    ASSERT_TRUE(cache);
    writeFile(planted, journal, mode);
    ::chmod(planted.c_str(), static_cast<mode_t>(mode));
    const std::string found = packageControlFound(*cache, "pool/a.deb", identityOf(0));
    cache.reset();
    if (mode == 0600) {
      EXPECT_EQ(found, poisoned);
      continue;
    }
    EXPECT_NE(found, poisoned);
    EXPECT_TRUE(readFile(cachePath_) == cacheBytes) << "the cache changed";
    EXPECT_TRUE(readFile(planted) == journal) << "the journal changed";
    ::unlink(planted.c_str());
  }
}

}  // namespace
