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

  // The carry of a run at kNow; the replaced tree was published at `publishedAt`.
  Result<void> carry(const OutputDirectory& dist, std::chrono::seconds retention,
                     std::time_t publishedAt = kNow - 100) const {
    UniqueFd old(::open((dir_ / "old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return carryByHash(old.get(), publishedAt, dist, kNow, retention, DistLayout{});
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
  // And three whose record says they stopped being current when the
  // replaced tree was published: one it holds (7), one it does not (8), and
  // one in a line that is no record (9).
  writeFile(previous("main/binary-amd64/by-hash/superseded"),
            digestName('b') + " " + std::to_string(kNow - 50) + "\n" + digestName('c') + " " +
                std::to_string(kNow - 5000) + "\n" + digestName('e') + " " + std::to_string(kNow - 10) +
                "\nnot a line\n" + digestName('f') + " 9223372036854775807\n" + digestName('7') +
                " published\n" + digestName('8') + " published\n" + digestName('9') + " published later\n");
  for (char name : {'f', '7', '9'}) writeFile(oldDigests() + digestName(name), std::string(1, name));

  OutputDirectory dist = newTree('e');
  ASSERT_TRUE(carry(dist, std::chrono::seconds(600), kNow - 70).has_value());

  EXPECT_EQ(readFile(newDigests() + digestName('a')), "a");
  EXPECT_EQ(readFile(newDigests() + digestName('b')), "b");
  EXPECT_FALSE(exists(newDigests() + digestName('c')));
  EXPECT_FALSE(exists(newDigests() + digestName('d')));
  EXPECT_EQ(readFile(newDigests() + digestName('e')), "new");
  EXPECT_EQ(readFile(newDigests() + digestName('7')), "7");
  EXPECT_FALSE(exists(newDigests() + digestName('8')));
  EXPECT_FALSE(exists(newDigests() + digestName('9')));
  // What the replaced tree named stops being current when the new one is
  // published, a time yet to come; what stopped when the replaced one was
  // published is dated now, by that publication. A time ahead of the clock
  // counts as now: kept, and then it expires.
  EXPECT_EQ(readFile(current("main/binary-amd64/by-hash/superseded")),
            digestName('7') + " " + std::to_string(kNow - 70) + "\n" + digestName('a') + " published\n" +
                digestName('b') + " " + std::to_string(kNow - 50) + "\n" + digestName('f') + " " +
                std::to_string(kNow) + "\n");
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
  ASSERT_TRUE(carryByHash(-1, 0, dist, kNow, std::chrono::seconds(600), DistLayout{}).has_value());
  ASSERT_EQ(::rename(previous("main").c_str(), (dir_ / "moved").c_str()), 0);
  testing_support::makeSymlink(dir_ / "moved", previous("main"));
  ASSERT_TRUE(carry(dist, std::chrono::seconds(600)).has_value());
  EXPECT_EQ(testing_support::shellOutput("ls -A " + testing_support::shellQuote(newDigests())), digestName('e') + "\n");
}

// The window starts when clients stop being served the Release that names a
// file: at the switch that publishes the tree replacing it, however long
// after the carry step of that run the switch comes (a slow flush).
TEST_F(ByHashTest, RetentionCountsFromTheSwitchNotFromTheCarry) {
  const auto retention = std::chrono::seconds(3);
  const auto open = [&](const std::string& name) {
    return UniqueFd(::open((dir_ / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  // A run carries at kNow what the replaced tree named (a)...
  replacedIndex();
  OutputDirectory second = newTree('e');
  ASSERT_OK(carryByHash(open("old").get(), kNow - 100, second, kNow, retention, DistLayout{}));
  // ... and its tree is published an hour later.
  const std::time_t switched = kNow + 3600;

  // A run within the window of that switch, long past the carry's: a is kept.
  writeFile(dir_ / "third/main/binary-amd64/Packages", "third");
  auto third = OutputDirectory::open(dir_ / "third");
  ASSERT_TRUE(third.has_value());
  const HashedFile thirdFiles[] = {{"main/binary-amd64/Packages", digestName('3')}};
  ASSERT_OK(linkByHash(*third, thirdFiles));
  ASSERT_OK(carryByHash(open("new").get(), switched, *third, switched + retention.count() - 1, retention, DistLayout{}));
  const std::string thirdDigests = dir_ / "third/main/binary-amd64/by-hash/SHA256/";
  EXPECT_EQ(readFile(thirdDigests + digestName('a')), "a");
  EXPECT_EQ(readFile(thirdDigests + digestName('e')), "new");
  EXPECT_EQ(readFile(dir_ / "third/main/binary-amd64/by-hash/superseded"),
            digestName('a') + " " + std::to_string(switched) + "\n" + digestName('e') + " published\n");

  // Past it, a goes; e, which the third tree replaced, stays.
  writeFile(dir_ / "fourth/main/binary-amd64/Packages", "fourth");
  auto fourth = OutputDirectory::open(dir_ / "fourth");
  ASSERT_TRUE(fourth.has_value());
  const HashedFile fourthFiles[] = {{"main/binary-amd64/Packages", digestName('4')}};
  ASSERT_OK(linkByHash(*fourth, fourthFiles));
  ASSERT_OK(carryByHash(open("third").get(), switched + 5, *fourth, switched + retention.count() + 1, retention,
                        DistLayout{}));
  const std::string fourthDigests = dir_ / "fourth/main/binary-amd64/by-hash/SHA256/";
  EXPECT_FALSE(exists(fourthDigests + digestName('a')));
  EXPECT_EQ(readFile(fourthDigests + digestName('e')), "new");
  EXPECT_EQ(readFile(fourthDigests + digestName('3')), "third");
}

// The window's last second is its own: a copy that stopped being current
// exactly the retention ago is still carried, one that stopped a second
// earlier is not.
TEST_F(ByHashTest, TheWindowEndsExactlyAtTheRetention) {
  const auto retention = std::chrono::seconds(600);
  replacedIndex();
  const std::pair<char, std::time_t> stopped[] = {
      {'b', kNow - 599}, {'c', kNow - 600}, {'d', kNow - 601}};
  std::string record;
  for (const auto& [name, when] : stopped) {
    writeFile(oldDigests() + digestName(name), std::string(1, name));
    record += digestName(name) + " " + std::to_string(when) + "\n";
  }
  writeFile(previous("main/binary-amd64/by-hash/superseded"), record);
  OutputDirectory dist = newTree('e');
  ASSERT_OK(carry(dist, retention));
  EXPECT_TRUE(exists(newDigests() + digestName('b')));
  EXPECT_TRUE(exists(newDigests() + digestName('c')));
  EXPECT_FALSE(exists(newDigests() + digestName('d')));
}

// A tree's publication time is that of the rename that put it in place.
TEST(ByHashPublicationTime, IsTheChangeTimeOfTheTree) {
  TempDir dir;
  ::mkdir((dir / "staged").c_str(), 0755);
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(::rename((dir / "staged").c_str(), (dir / "sid").c_str()), 0);
  UniqueFd tree(::open((dir / "sid").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto published = publicationTime(tree.get(), "dists/sid");
  ASSERT_OK(published);
  struct stat status;
  ASSERT_EQ(::fstat(tree.get(), &status), 0);
  EXPECT_GE(*published, before);
  EXPECT_EQ(*published, status.st_ctim.tv_sec);
  EXPECT_EQ(publicationTime(-1, "dists/lab").error().message, "fstat dists/lab: bad file descriptor");
}

TEST(ByHashRetention, SettingIsWholeSeconds) {
  struct Case {
    const char* value;
    std::optional<long> wantSeconds;
  } cases[] = {
      {"0", 0}, {"120", 120},
      {"-1", std::nullopt}, {"2m", std::nullopt}, {" 5", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  // Empty says nothing: the settings file or the default decide.
  auto unset = parseByHashRetention("");
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(*unset, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto retention = parseByHashRetention(c.value);
    if (c.wantSeconds) {
      ASSERT_TRUE(retention.has_value() && retention->has_value());
      EXPECT_EQ((*retention)->count(), *c.wantSeconds);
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
    // The replaced index stops being current when this tree is published.
    for (const auto& [digest, stopped] :
         std::map<std::string, std::string>{{oldDigest, "published"}, {olderDigest, std::to_string(kNow - 50)}}) {
      record.append(digest).append(" ").append(stopped).append("\n");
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
