#include "release/by_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/unique_fd.h"
#include "support/test_support.h"

using testing_support::exists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

constexpr std::time_t kNow = 1'800'000'000;

std::string digestName(char c) { return std::string(64, c); }

class ByHashTest : public ::testing::Test {
 protected:
  std::string previous(const std::string& relative) const { return dir_ / ("old/" + relative); }
  std::string current(const std::string& relative) const { return dir_ / ("new/" + relative); }
  std::string oldDigests() const { return previous("main/binary-amd64/by-hash/SHA256/"); }
  std::string newDigests() const { return current("main/binary-amd64/by-hash/SHA256/"); }

  // The new tree's own index, linked by its digest as a run does.
  OutputDirectory newTree(char currentDigest) const {
    writeFile(current("main/binary-amd64/Packages"), "new");
    auto dist = OutputDirectory::open(dir_ / "new");
    EXPECT_TRUE(dist.has_value());
    const HashedFile files[] = {{"main/binary-amd64/Packages", digestName(currentDigest)}};
    EXPECT_TRUE(linkByHash(*dist, files).has_value());
    return std::move(*dist);
  }

  // The replaced tree's index "a", linked by its digest.
  void replacedIndex() const {
    writeFile(previous("main/binary-amd64/Packages"), "a");
    testing_support::shell("mkdir -p " + testing_support::shellQuote(oldDigests()));
    ASSERT_EQ(::link(previous("main/binary-amd64/Packages").c_str(), (oldDigests() + digestName('a')).c_str()), 0);
  }

  Result<void> carry(const OutputDirectory& dist, std::chrono::seconds retention) const {
    UniqueFd old(::open((dir_ / "old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return carryByHash(old.get(), dist, kNow, retention);
  }

  TempDir dir_;
};

}  // namespace

TEST_F(ByHashTest, CarriesWhatClientsMayStillFetchForTheWindow) {
  // The replaced tree: its current index (a), one it superseded recently (b),
  // one superseded long ago (c), one the record does not know (d), and one
  // that the new tree names again (e).
  replacedIndex();
  for (char name : {'b', 'c', 'd', 'e'}) writeFile(oldDigests() + digestName(name), std::string(1, name));
  writeFile(previous("main/binary-amd64/by-hash/superseded"),
            digestName('b') + " " + std::to_string(kNow - 50) + "\n" + digestName('c') + " " +
                std::to_string(kNow - 5000) + "\n" + digestName('e') + " " + std::to_string(kNow - 10) +
                "\nnot a line\n" + digestName('f') + " 9223372036854775807\n");
  writeFile(oldDigests() + digestName('f'), "f");

  OutputDirectory dist = newTree('e');
  ASSERT_TRUE(carry(dist, std::chrono::seconds(600)).has_value());

  EXPECT_EQ(readFile(newDigests() + digestName('a')), "a");
  EXPECT_EQ(readFile(newDigests() + digestName('b')), "b");
  EXPECT_FALSE(exists(newDigests() + digestName('c')));
  EXPECT_FALSE(exists(newDigests() + digestName('d')));
  EXPECT_EQ(readFile(newDigests() + digestName('e')), "new");
  // A time ahead of the clock counts as now: kept, and then it expires.
  EXPECT_EQ(readFile(current("main/binary-amd64/by-hash/superseded")),
            digestName('a') + " " + std::to_string(kNow) + "\n" + digestName('b') + " " + std::to_string(kNow - 50) +
                "\n" + digestName('f') + " " + std::to_string(kNow) + "\n");
  // Hard links: no second copy of the bytes.
  struct stat carried, original;
  ASSERT_EQ(::stat((newDigests() + digestName('a')).c_str(), &carried), 0);
  ASSERT_EQ(::stat(previous("main/binary-amd64/Packages").c_str(), &original), 0);
  EXPECT_EQ(carried.st_ino, original.st_ino);
}

TEST_F(ByHashTest, NothingButRegularFilesOfTheOldTreeIsCarried) {
  writeFile(dir_ / "secret", "host file");
  replacedIndex();
  ::unlink((oldDigests() + digestName('a')).c_str());
  testing_support::makeSymlink(dir_ / "secret", oldDigests() + digestName('b'));
  testing_support::makeSymlink(dir_ / "secret", oldDigests() + "not-a-digest");
  ::mkdir((oldDigests() + digestName('c')).c_str(), 0755);
  ASSERT_EQ(::link(previous("main/binary-amd64/Packages").c_str(), (oldDigests() + "short").c_str()), 0);
  writeFile(previous("main/binary-amd64/by-hash/superseded"),
            digestName('b') + " " + std::to_string(kNow) + "\n" + digestName('c') + " " + std::to_string(kNow) + "\n");

  OutputDirectory dist = newTree('e');
  ASSERT_TRUE(carry(dist, std::chrono::seconds(600)).has_value());
  EXPECT_EQ(testing_support::shellOutput("ls -A " + testing_support::shellQuote(newDigests())), digestName('e') + "\n");
  EXPECT_FALSE(exists(current("main/binary-amd64/by-hash/superseded")));

  // No replaced tree at all, or one whose index directory is a link: nothing to carry.
  ASSERT_TRUE(carryByHash(-1, dist, kNow, std::chrono::seconds(600)).has_value());
  ASSERT_EQ(::rename(previous("main").c_str(), (dir_ / "moved").c_str()), 0);
  testing_support::makeSymlink(dir_ / "moved", previous("main"));
  ASSERT_TRUE(carry(dist, std::chrono::seconds(600)).has_value());
  EXPECT_EQ(testing_support::shellOutput("ls -A " + testing_support::shellQuote(newDigests())), digestName('e') + "\n");
}

TEST(ByHashRetention, SettingIsWholeSeconds) {
  struct Case {
    const char* value;
    std::optional<long> wantSeconds;
  } cases[] = {
      {"", 900}, {"0", 0}, {"120", 120},
      {"-1", std::nullopt}, {"2m", std::nullopt}, {" 5", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing_support::ScopedEnv setting("MKAPTREPO_BY_HASH_RETENTION", c.value);
    auto retention = byHashRetention();
    if (c.wantSeconds) {
      ASSERT_TRUE(retention.has_value());
      EXPECT_EQ(retention->count(), *c.wantSeconds);
    } else {
      ASSERT_FALSE(retention.has_value());
      EXPECT_EQ(retention.error().message,
                std::string("MKAPTREPO_BY_HASH_RETENTION is not a number of seconds: ") + c.value);
    }
  }
}

// A file at the link limit, another user's under protected_hardlinks, or on
// another file system cannot be linked: it is copied, the same bytes under
// the same digest, and the run goes on. Any other failure stops it.
TEST_F(ByHashTest, WhereNoLinkCanBeMadeTheFileIsCopied) {
  struct LinksRestored {
    ~LinksRestored() { failLinksForTesting(0); }
  } restored;
  const auto sha256Of = [&](const std::string& content) {
    writeFile(dir_ / "digested", content);
    return testing_support::shellOutput("sha256sum " + testing_support::shellQuote(dir_ / "digested") +
                                        " | cut -c1-64 | tr -d '\\n'");
  };
  const std::string oldIndex = "old index", older = "older index", newIndex = "new index";
  const std::string oldDigest = sha256Of(oldIndex), olderDigest = sha256Of(older), newDigest = sha256Of(newIndex);
  const auto modeOf = [](const std::string& path) {
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return std::pair(status.st_mode & 07777, status.st_ino);
  };

  // The three copies and nothing else, no temporary name left either.
  const std::string wantListing =
      testing_support::shellOutput("printf '%s\\n' " + newDigest + " " + oldDigest + " " + olderDigest + " | sort");
  for (int err : {EMLINK, EPERM, EXDEV}) {
    SCOPED_TRACE(err);
    testing_support::shell("rm -rf " + testing_support::shellQuote(dir_ / "old") + " " +
                           testing_support::shellQuote(dir_ / "new"));
    // The replaced tree: its current index, one it superseded recently, and
    // one whose bytes are not those its name says.
    writeFile(previous("main/binary-amd64/Packages"), oldIndex, 0640);
    testing_support::shell("mkdir -p " + testing_support::shellQuote(oldDigests()));
    ASSERT_EQ(::link(previous("main/binary-amd64/Packages").c_str(), (oldDigests() + oldDigest).c_str()), 0);
    writeFile(oldDigests() + olderDigest, older, 0604);
    writeFile(oldDigests() + digestName('c'), "c");
    writeFile(previous("main/binary-amd64/by-hash/superseded"), olderDigest + " " + std::to_string(kNow - 50) + "\n" +
                                                                    digestName('c') + " " + std::to_string(kNow - 50) +
                                                                    "\n");
    writeFile(current("main/binary-amd64/Packages"), newIndex, 0644);
    auto dist = OutputDirectory::open(dir_ / "new");
    ASSERT_TRUE(dist.has_value());

    failLinksForTesting(err);
    const HashedFile files[] = {{"main/binary-amd64/Packages", newDigest}};
    ASSERT_OK(linkByHash(*dist, files));
    ASSERT_OK(carry(*dist, std::chrono::seconds(600)));

    EXPECT_EQ(testing_support::shellOutput("ls -A " + testing_support::shellQuote(newDigests()) + " | sort"),
              wantListing);
    const std::pair<std::string, std::string> copies[] = {{current("main/binary-amd64/Packages"), newDigest},
                                                          {previous("main/binary-amd64/Packages"), oldDigest},
                                                          {oldDigests() + olderDigest, olderDigest}};
    for (const auto& [original, digest] : copies) {
      EXPECT_EQ(readFile(newDigests() + digest), readFile(original));
      EXPECT_EQ(sha256Of(readFile(newDigests() + digest)), digest);
      const auto [copyMode, copyInode] = modeOf(newDigests() + digest);
      const auto [originalMode, originalInode] = modeOf(original);
      EXPECT_EQ(copyMode, originalMode) << digest;
      EXPECT_NE(copyInode, originalInode) << digest;
    }
    std::string record;
    for (const auto& [digest, stopped] : std::map<std::string, std::time_t>{{oldDigest, kNow}, {olderDigest, kNow - 50}}) {
      record += digest + " " + std::to_string(stopped) + "\n";
    }
    EXPECT_EQ(readFile(current("main/binary-amd64/by-hash/superseded")), record);
  }

  // Any other failure of a link stops the run, and so does an index that is
  // not what its digest says.
  failLinksForTesting(EACCES);
  auto dist = OutputDirectory::open(dir_ / "new");
  ASSERT_TRUE(dist.has_value());
  const HashedFile other[] = {{"main/binary-amd64/Packages", digestName('d')}};
  auto refused = linkByHash(*dist, other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "link " + dir_ / "new/main/binary-amd64/by-hash/SHA256/" + digestName('d') + ": permission denied");
  failLinksForTesting(EMLINK);
  auto changed = linkByHash(*dist, other);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, dir_ / "new/main/binary-amd64/Packages changed while it was copied");
  EXPECT_FALSE(exists(newDigests() + digestName('d')));
}
