/*
 * Checks the digest functions against fixed sums for short, empty and multi-block inputs, and
 * checks the byte limit, the failure texts and the SHA-256 text conversions. The file tests write
 * their input into a TempDir and read it back by path or by an open descriptor. The same sums
 * recur across tests, so that different routes to one digest are held to one answer.
 */
#include "base/checksums.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::writeFile;

TEST(GetChecksums, KnownDigestsAndSize) {
  TempDir dir;
  writeFile(dir / "abc", "abc");
  writeFile(dir / "empty", "");
  auto abc = getChecksums(dir / "abc");
  ASSERT_OK(abc);
  EXPECT_EQ(abc->MD5Sum, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(abc->SHA1Sum, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(abc->SHA256Sum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->Size, 3);

  auto empty = getChecksums(dir / "empty");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->MD5Sum, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(empty->Size, 0);
}

TEST(GetChecksums, LargeFileCrossesBlocks) {
  TempDir dir;
  // More than seven blocks of 131072 bytes: seven make 917504, which leaves 82497 for a last,
  // partial one. A digest restarted or a block dropped between reads would change the sum.
  writeFile(dir / "big", std::string(1000001, 'a'));
  auto big = getChecksums(dir / "big");
  ASSERT_OK(big);
  EXPECT_EQ(big->Size, 1000001);
  EXPECT_EQ(big->SHA256Sum, "9710f0882e9694259bf237c37b53b170f63b30b2addce6d498107ab6e4f9c3a5");
}

TEST(GetSha256, TheSameDigestAloneOverTheWholeFile) {
  TempDir dir;
  writeFile(dir / "big", std::string(1000001, 'a'));
  auto file = openFile(dir / "big", O_RDONLY);
  ASSERT_OK(file);
  // Reading starts at the descriptor's current offset, so the file is opened afresh to cover it
  // whole.
  auto alone = getSha256(file->get(), dir / "big");
  ASSERT_OK(alone);
  EXPECT_EQ(alone->Size, 1000001);
  EXPECT_EQ(alone->SHA256Sum, "9710f0882e9694259bf237c37b53b170f63b30b2addce6d498107ab6e4f9c3a5");
  EXPECT_TRUE(alone->MD5Sum.empty() && alone->SHA1Sum.empty());
}

// A file that grows while it is read is read no further than asked.
TEST(GetChecksums, StopsAtTheLimit) {
  TempDir dir;
  writeFile(dir / "abcdef", "abcdef");
  auto file = openFile(dir / "abcdef", O_RDONLY);
  ASSERT_OK(file);
  size_t observed = 0;
  // With a limit of 3 the sum must be that of "abc" alone, and the observer must see the same
  // three bytes that were digested.
  auto abc = getChecksums(file->get(), dir / "abcdef", [&](std::string_view block) { observed += block.size(); }, 3);
  ASSERT_OK(abc);
  EXPECT_EQ(abc->Size, 3);
  EXPECT_EQ(observed, 3u);
  EXPECT_EQ(abc->SHA256Sum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GetChecksums, Failures) {
  TempDir dir;
  auto missing = getChecksums(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir / "missing" + ": no such file or directory");
  // A directory can be opened read-only, so the failure comes from the first read and its text
  // starts with "read", not "open".
  auto directory = getChecksums(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir.path() + ": is a directory");
}

TEST(Sha256Bytes, TextAndBytesAndDigestsOfTexts) {
  const std::string hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // of ""
  auto bytes = sha256FromHex(hex);
  ASSERT_TRUE(bytes.has_value());
  // The first and last bytes show that the digits are paired from the start and that the array is
  // filled to its end.
  EXPECT_EQ((*bytes)[0], 0xE3);
  EXPECT_EQ((*bytes)[31], 0x55);
  EXPECT_EQ(sha256Hex(*bytes), hex);
  // One text is a digit short, at 63; the other has the right length but an upper-case E, which is
  // refused, not folded.
  EXPECT_FALSE(sha256FromHex(hex.substr(1)).has_value());
  EXPECT_FALSE(sha256FromHex("E3" + hex.substr(2)).has_value());
  auto ofEmpty = sha256Of("");
  ASSERT_TRUE(ofEmpty.has_value());
  EXPECT_EQ(*ofEmpty, *bytes);
  auto ofAbc = sha256Of("abc");
  ASSERT_TRUE(ofAbc.has_value());
  EXPECT_EQ(sha256Hex(*ofAbc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
