/*
 * Runs OutputDirectory on real temporary trees: what it makes, what it refuses, how it notices
 * that its path leads elsewhere and what it takes back. The tests set up and inspect by path while
 * the object works through its descriptor. A rename between the two therefore shows which of them
 * decides.
 */
#include "base/output_directory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(OutputDirectory, MakesAndCreatesOnlyWhatIsNotThere) {
  TempDir dir;
  auto top = OutputDirectory::open(dir.path());
  ASSERT_OK(top);
  auto sub = top->makeSubdirectory("sid");
  ASSERT_OK(sub);
  EXPECT_EQ(sub->path(), dir / "sid");
  ASSERT_OK(top->makeSubdirectory("sid"));  // a directory already there is fine
  ASSERT_OK(sub->writeNewFile("Release", "text", 0644));
  EXPECT_EQ(readFile(dir / "sid/Release"), "text");

  // The links point at this directory outside sid, so a write that followed one would change the
  // kept file, which is read again at the end.
  writeFile(dir / "elsewhere/kept", "kept");
  testing_support::makeSymlink((dir / "elsewhere").c_str(), (dir / "sid/linked").c_str());
  testing_support::makeSymlink((dir / "elsewhere/kept").c_str(), (dir / "sid/InRelease").c_str());
  struct Case {
    const char* name;
    Result<void> outcome;
    std::string want;
  } cases[] = {
      {"an existing file", sub->writeNewFile("Release", "again", 0644),
       "open " + dir / "sid/Release" + ": file exists"},
      {"a link to a file", sub->writeNewFile("InRelease", "x", 0644),
       "open " + dir / "sid/InRelease" + ": file exists"},
      {"a link to a directory", [&]() -> Result<void> {
         // The opened directory is dropped and only the failure passed on, to fit the Result<void>
         // of the table.
         auto linked = sub->makeSubdirectory("linked");
         if (!linked) return std::unexpected(linked.error());
         return {};
       }(),
       "open " + dir / "sid/linked" + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message, c.want);
  }
  // The refused second write must not have truncated the file, so the first text is still there.
  EXPECT_EQ(readFile(dir / "sid/Release"), "text");
  EXPECT_EQ(readFile(dir / "elsewhere/kept"), "kept");
}

TEST(OutputDirectory, NoticesItsNameLeadingElsewhere) {
  TempDir dir;
  auto top = OutputDirectory::open(dir.path());
  ASSERT_OK(top);
  auto sub = top->makeSubdirectory("sid");
  ASSERT_OK(sub);
  EXPECT_OK(sub->checkInPlace());
  // Nothing bears the name now, so lstat fails with ENOENT; the mkdir further down reaches the
  // same message through the comparison of inodes instead.
  ASSERT_EQ(::rename((dir / "sid").c_str(), (dir / "old").c_str()), 0);
  auto gone = sub->checkInPlace();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, dir / "sid" + " was replaced during the run");
  // The first directory lives on as "old", so the new one cannot have the same inode.
  ASSERT_EQ(::mkdir((dir / "sid").c_str(), 0755), 0);
  auto replaced = sub->checkInPlace();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, dir / "sid" + " was replaced during the run");
  // What is written still lands in the directory that was made.
  ASSERT_OK(sub->writeNewFile("Packages", "p", 0644));
  EXPECT_EQ(readFile(dir / "old/Packages"), "p");
}

TEST(OutputDirectory, TakesBackOnlyTheFilesItMade) {
  TempDir dir;
  writeFile(dir / "sid/theirs", "theirs");
  auto sub = OutputDirectory::open(dir / "sid");
  ASSERT_OK(sub);
  ASSERT_OK(sub->writeNewFile("Packages", "p", 0644));
  ASSERT_OK(sub->writeNewFile("Packages.gz", "g", 0644));
  // The exclusive open fails before anything is noted, so the name stays out of the record.
  ASSERT_FALSE(sub->writeNewFile("theirs", "mine", 0644));  // refused: not made here
  // A file made here, then moved away and replaced by another: the other stays.
  ASSERT_EQ(::rename((dir / "sid/Packages.gz").c_str(), (dir / "moved").c_str()), 0);
  // The moved file still exists and keeps its inode in use, so this one gets another and cannot
  // pass for it.
  writeFile(dir / "sid/Packages.gz", "put in its place");
  // All three calls succeed, for different reasons: Packages matches its note and is unlinked,
  // Packages.gz has a note but another inode, and theirs has no note.
  for (const char* name : {"Packages", "Packages.gz", "theirs"}) ASSERT_OK(sub->removeCreatedFile(name));
  EXPECT_FALSE(testing_support::exists(dir / "sid/Packages"));
  EXPECT_EQ(readFile(dir / "sid/Packages.gz"), "put in its place");
  EXPECT_EQ(readFile(dir / "sid/theirs"), "theirs");
  EXPECT_EQ(readFile(dir / "moved"), "g");
}
