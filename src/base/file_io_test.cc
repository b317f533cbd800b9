/*
 * Exercises the opens relative to a directory descriptor and the link resolution on real temporary
 * trees, comparing failures with their exact texts. The two open tests hold the top directory by
 * descriptor and pass names below it. The path "shown" exists nowhere in the tree: it turns up in
 * the messages alone, which proves that a failure names the path given for it and not the name
 * that was opened.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::makeSymlink;
using testing_support::writeFile;

TEST(OpenAt, NeverThroughALinkWhenAskedAndAlwaysCloseOnExec) {
  TempDir dir;
  writeFile(dir / "file", "x");
  makeSymlink("file", dir / "link");
  auto top = openFile(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_OK(top);

  auto followed = openAt(top->get(), "link", O_RDONLY, 0, "shown");
  ASSERT_OK(followed);
  // The flags above leave O_CLOEXEC out, so the bit found here was added by openAt.
  EXPECT_NE(::fcntl(followed->get(), F_GETFD) & FD_CLOEXEC, 0);

  auto refused = openAt(top->get(), "link", O_RDONLY | O_NOFOLLOW, 0, "shown");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "open shown: too many levels of symbolic links");

  // The same ELOOP as above, now listed as expected, gives a success that holds an invalid
  // descriptor: a caller has to ask valid() as well.
  auto expected = openAt(top->get(), "link", O_RDONLY | O_NOFOLLOW, 0, "shown", {ELOOP});
  ASSERT_OK(expected);
  EXPECT_FALSE(expected->valid());
}

TEST(OpenDirectoryBelow, EachStepNeverThroughALink) {
  TempDir dir;
  writeFile(dir / "main/binary-amd64/Packages", "x");
  makeSymlink("main", dir / "linked");
  makeSymlink("binary-amd64", dir / "main/binary-link");
  auto top = openFile(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_OK(top);
  struct Case {
    std::string relative;
    std::string want;  // "open", "none" or the failure
  };
  // Longer than the 255 bytes Linux allows for one name, so the open fails with ENAMETOOLONG,
  // which must be reported and not pass for a missing directory.
  const std::string longName(300, 'n');
  const Case cases[] = {
      {"main/binary-amd64", "open"},
      {"main/binary-i386", "none"},
      {"linked/binary-amd64", "none"},
      {"main/binary-link", "none"},
      {"main/binary-amd64/Packages", "none"},
      {"main/" + longName, "open shown: file name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto opened = openDirectoryBelow(top->get(), c.relative, "shown");
    const std::string got = !opened ? opened.error().message : opened->valid() ? "open" : "none";
    EXPECT_EQ(got, c.want);
    if (opened && opened->valid()) {
      struct stat status;
      ASSERT_EQ(::fstat(opened->get(), &status), 0);
      EXPECT_TRUE(S_ISDIR(status.st_mode));
    }
  }
}

TEST(RealPath, ResolvesLinksOrSaysWhy) {
  TempDir dir;
  writeFile(dir / "real/file", "x");
  makeSymlink("real", dir / "link");
  // The temporary directory may itself lie behind a link, so the expected path is built on its
  // resolved form.
  auto top = realPath(dir.path());
  ASSERT_OK(top);
  auto resolved = realPath(dir / "link/file");
  ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, *top + "/real/file");

  auto missing = realPath(dir / "link/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "realpath " + dir / "link/missing" + ": no such file or directory");
}
