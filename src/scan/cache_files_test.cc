/*
 * Checks othersMayWrite() on made-up statuses, and PinnedCacheFile with real SQLite databases in a
 * temporary directory. Each database holds a single value that tells it from the others, so what
 * valueAt() reads back shows which file SQLite reached. The steps of the pinning test build on
 * each other: the second pin is taken of the file that the first block moved into place.
 */
#include "scan/cache_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "support/test_support.h"

using testing_support::TempDir;

namespace {

TEST(OthersMayWrite, OnlyThePublisherOrRootForADirectory) {
  const uid_t me = ::geteuid();
  // Must be neither the caller's uid nor root's, so it gives way to 65533 when the test itself
  // runs as 65534.
  const uid_t other = me == 65534 ? 65533 : 65534;
  const std::string otherOwner = "is owned by another user (uid " + std::to_string(other) + ")";
  const std::string writable = "is writable by others";
  // Ownership is judged before the mode, so a sticky directory of another user is refused for its
  // owner. Root's file passes only when the test runs as root, as it is then the caller's own.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string want;  // empty: none may
  } cases[] = {
      {"a file of mine", S_IFREG | 0600, me, ""},
      {"a file of mine others may read", S_IFREG | 0644, me, ""},
      {"a file my group may write", S_IFREG | 0620, me, writable},
      {"a file all may write", S_IFREG | 0666, me, writable},
      {"a file of another user", S_IFREG | 0600, other, otherOwner},
      {"a file of root", S_IFREG | 0600, 0, me == 0 ? "" : "is owned by another user (uid 0)"},
      {"a directory of mine", S_IFDIR | 0755, me, ""},
      {"a directory of root", S_IFDIR | 0755, 0, ""},
      {"a directory my group may write", S_IFDIR | 0775, me, writable},
      {"a directory all may write", S_IFDIR | 0777, me, writable},
      {"a sticky directory all may write", S_IFDIR | 01777, 0, ""},
      {"a sticky directory of another user", S_IFDIR | 01777, other, otherOwner},
      {"a directory of another user", S_IFDIR | 0755, other, otherOwner},
      {"a link of mine", S_IFLNK | 0777, me, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // othersMayWrite() reads only the mode and the owner, so no file of another user has to exist,
    // which would take root to create.
    struct stat status = {};
    status.st_mode = c.mode;
    status.st_uid = c.owner;
    EXPECT_EQ(othersMayWrite(status).value_or(""), c.want);
  }
}

// What the first column of table t holds, through a connection of its own,
// or SQLite's error.
std::string valueAt(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
  // SQLite hands back a connection even when the open fails, so its message can be read and it
  // must be closed. `statement` stays null if the open or the prepare fails, and finalizing null
  // does nothing.
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &statement, nullptr) != SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_ROW) {
    value = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    // Copied now, as the text belongs to the statement and is gone once that is finalized.
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

void makeDatabase(const std::string& path, const std::string& value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // EXPECT rather than ASSERT, so that the connection is closed even when the statement fails.
  EXPECT_EQ(sqlite3_exec(db, ("CREATE TABLE t (x); INSERT INTO t VALUES ('" + value + "')").c_str(), nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Whatever its name leads to by the time SQLite opens it, SQLite reads the
// file that was checked, in the directory that was checked, or nothing.
TEST(PinnedCacheFile, SQLiteOpensOnlyTheFileChecked) {
  TempDir top;
  const std::string dir = top / "cache";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  makeDatabase(dir + "/cache.db", "checked");
  makeDatabase(top / "swapped.db", "swapped");
  const auto pinned = [&] {
    UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status;
    EXPECT_EQ(::fstatat(directory.get(), "cache.db", &status, 0), 0);
    auto pin = PinnedCacheFile::pin(directory.get(), "cache.db", status);
    EXPECT_TRUE(pin.has_value()) << pin.error().message;
    // The pin keeps its own duplicate of the descriptor, so it outlives `directory`. Moving it is
    // fine too: the registry holds the address of the Pin on the heap, which a move does not
    // change.
    return std::move(*pin);
  };
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW;
  {
    PinnedCacheFile pin = pinned();
    // The temporary directory may itself lie beneath a link, and path() has links resolved, so the
    // expected path is resolved as well.
    EXPECT_EQ(pin.path(), realPath(dir).value_or("?") + "/cache.db");
    EXPECT_EQ(valueAt(pin.path(), flags), "checked");
    // The directory renamed away and another put in its place.
    ASSERT_EQ(::rename(dir.c_str(), (top / "moved").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::rename((top / "swapped.db").c_str(), (dir + "/cache.db").c_str()), 0);
    // The path now leads to "swapped", but the open is made through the descriptor held, which
    // still refers to the directory now named "moved".
    EXPECT_EQ(valueAt(pin.path(), flags), "checked");
  }
  // Unpinned, the name leads to the other file again.
  EXPECT_EQ(valueAt(dir + "/cache.db", flags), "swapped");
  {
    PinnedCacheFile pin = pinned();
    // The file itself replaced: not the one checked, so not opened at all.
    makeDatabase(top / "third.db", "third");
    // third.db was made while the pinned file still existed, so the two cannot share an inode
    // number, and the check of device and inode must tell them apart.
    ASSERT_EQ(::rename((top / "third.db").c_str(), (dir + "/cache.db").c_str()), 0);
    EXPECT_EQ(valueAt(pin.path(), flags), "error: unable to open database file");
  }
}

}  // namespace
