/*
 * Runs the removal and creation of directory trees on real files in a temporary directory,
 * checking that links are removed without being followed and that a failure names the right
 * directory.
 */
#include "base/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::exists;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

Result<void> removeTree(const std::string& path) { return removeTreeAt(AT_FDCWD, path, path); }

}  // namespace

TEST(RemoveTree, RemovesDeepTreesButNeverFollowsLinks) {
  TempDir dir;
  writeFile(dir / "elsewhere/keep", "kept");
  writeFile(dir / "dists/sid/main/binary-amd64/Packages", "old");
  testing_support::makeSymlink((dir / "elsewhere").c_str(), (dir / "dists/sid/main/link").c_str());
  std::string deep = dir / "dists/sid";
  // The removal recurses once for each of these fifty levels and holds a directory descriptor open
  // at each until its children are gone.
  for (int i = 0; i < 50; ++i) deep += "/d";
  writeFile(deep + "/f", "x");

  ASSERT_OK(removeTree(dir / "dists/sid"));
  EXPECT_FALSE(exists(dir / "dists/sid"));
  EXPECT_TRUE(exists(dir / "dists"));
  EXPECT_TRUE(exists(dir / "elsewhere/keep"));

  // A link in the place of the tree goes, not what it points to.
  testing_support::makeSymlink((dir / "elsewhere").c_str(), (dir / "dists/sid").c_str());
  // The first unlinkat takes the link itself, so no directory is opened.
  ASSERT_OK(removeTree(dir / "dists/sid"));
  EXPECT_FALSE(exists(dir / "dists/sid"));
  EXPECT_TRUE(exists(dir / "elsewhere/keep"));

  // ENOENT here and ENOTDIR further down both count as already removed.
  EXPECT_OK(removeTree(dir / "missing"));
  writeFile(dir / "plain", "x");
  EXPECT_OK(removeTree(dir / "plain/sid"));  // under a file: nothing there to remove
  ASSERT_OK(removeTree(dir / "plain"));
  EXPECT_FALSE(exists(dir / "plain"));
}

TEST(MakeDirectories, CreatesParentsAndNamesTheFailingOne) {
  TempDir dir;
  ::umask(022);
  ASSERT_OK(makeDirectories(dir / "dists/sid/main/binary-amd64"));
  struct stat status;
  ASSERT_EQ(::stat((dir / "dists/sid/main").c_str(), &status), 0);
  // A umask of 022 clears no bit of the 0755 asked for; under 077 this would be 0700.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_OK(makeDirectories(dir / "dists/sid/main/binary-amd64"));

  writeFile(dir / "file", "x");
  auto underFile = makeDirectories(dir / "file/sid/main");
  ASSERT_FALSE(underFile);
  // The recursion goes up from file/sid/main to file, the first path that stat finds; that error
  // passes back unchanged.
  EXPECT_EQ(underFile.error().message, "mkdir " + dir / "file" + ": not a directory");
}
