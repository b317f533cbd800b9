/*
 * Exercises the text side of the release writer: the date format, the header fields with their
 * order and omissions, the checksum sections, and the failures of the walk. The tests that walk a
 * tree build a small one in a temporary directory and compare the returned text with literal
 * strings, so a change of order, spacing or wording shows up here. Times are passed in as fixed
 * epoch seconds, which keeps the expected dates independent of the clock. Signing is not run here.
 */
#include "release/release_writer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(FormatReleaseDate, AlwaysUtcAndEnglish) {
  // Tokyo is nine hours ahead of UTC, so formatting by local time would give 18:21:05 instead of
  // 09:21:05.
  ScopedEnv zone("TZ", "Asia/Tokyo");
  ScopedEnv locale("LC_ALL", "de_DE.UTF-8");
  // Makes the C library take up the TZ just set.
  tzset();
  EXPECT_EQ(formatReleaseDate(1734168065), "Sat, 14 Dec 2024 09:21:05 +0000");
  // A one-digit day is padded to two digits, as are the zeros of midnight.
  EXPECT_EQ(formatReleaseDate(1709596800), "Tue, 05 Mar 2024 00:00:00 +0000");
  EXPECT_EQ(formatReleaseDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
}

TEST(BuildReleaseContent, HeaderAndSectionsInWalkOrder) {
  TempDir dir;
  const std::string dist = dir / "sid";
  writeFile(dist + "/main/binary-amd64/Packages", "abc");
  writeFile(dist + "/main/binary-all/Packages", "");
  writeFile(dist + "/main/sub/Release", "never listed");
  writeFile(dist + "/main/sub/InRelease", "never listed");
  writeFile(dist + "/Release.gpg", "never listed");
  // This name and the lower-case one below show that the exclusion compares whole names, case
  // included: both must be listed.
  writeFile(dist + "/Release.old", "x");
  writeFile(dist + "/release", "x");
  // Copies by digest are never listed, whatever they hold.
  writeFile(dist + "/main/binary-amd64/by-hash/SHA256/" + std::string(64, 'a'), "abc");
  // Lies directly in by-hash, not under an algorithm's directory, so the whole directory has to be
  // passed over.
  writeFile(dist + "/main/binary-amd64/by-hash/superseded", "x");
  // A link to a file is listed with the size of what it points to.
  testing_support::makeSymlink("main/binary-amd64/Packages", (dist + "/linked").c_str());

  auto content = buildReleaseContent(dist, 1734168065);
  ASSERT_OK(content);
  const std::string abcMd5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string emptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string xMd5 = "9dd4e461268c8034f5c8564e155c67a6";
  // Paths sort by byte value: "R" comes before the lower-case letters, and "binary-all" before
  // "binary-amd64". The text runs into the first SHA1 line to pin where one section ends and the
  // next begins.
  const std::string wantStart =
      "Origin: Corvane Debian Sid\n"
      "Label: Corvane Debian Sid\n"
      "Suite: sid\n"
      "Codename: sid\n"
      "Date: Sat, 14 Dec 2024 09:21:05 +0000\n"
      "Acquire-By-Hash: yes\n"
      "Architectures: amd64 riscv64 arm64 all\n"
      "Components: main\n"
      "Description: Tooling for RiscV, Semiconductor Designs & Private Clouds\n"
      "MD5Sum:\n"
      " " + xMd5 + " 1 Release.old\n"
      " " + abcMd5 + " 3 linked\n"
      " " + emptyMd5 + " 0 main/binary-all/Packages\n"
      " " + abcMd5 + " 3 main/binary-amd64/Packages\n"
      " " + xMd5 + " 1 release\n"
      "SHA1:\n"
      " 11f6ad8ec52a2984abaafd7c3b516503785c2072 1 Release.old\n";
  EXPECT_EQ(content->substr(0, wantStart.size()), wantStart);
  EXPECT_TRUE(content->ends_with(
      " ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3 main/binary-amd64/Packages\n"
      " 2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881 1 release\n"));
  // A blank line would end the stanza for a reader of this format, cutting off the fields after
  // it.
  EXPECT_EQ(content->find("\n\n"), std::string::npos);
}

TEST(BuildReleaseContent, WalkFailuresAreFailures) {
  TempDir dir;
  auto missing = buildReleaseContent(dir / "missing", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "could not walk path for checksums: lstat " + dir / "missing" + ": no such file or directory");

  // A link to a directory is not entered, and cannot be read as a file.
  writeFile(dir / "sid/main/Packages", "x");
  testing_support::makeSymlink("main", (dir / "sid/link").c_str());
  // One entry that cannot be read fails the whole build; it is not skipped.
  auto linkToDirectory = buildReleaseContent(dir / "sid", 0);
  ASSERT_FALSE(linkToDirectory);
  EXPECT_EQ(linkToDirectory.error().message,
            "could not walk path for checksums: read " + dir / "sid/link" + ": is a directory");
}

// The fields the settings give, in the order apt's own archives use; those
// without a value are left out, as the defaults show above.
TEST(BuildReleaseContent, SettingsFieldsInTheirOrder) {
  TempDir dir;
  writeFile(dir / "lab/tools/binary-i386/Packages", "");
  ReleaseFields fields;
  fields.Origin = "Example Lab";
  fields.Label = "Lab Tools";
  fields.Suite = "stable";
  fields.Codename = "lab";
  fields.Description = "Tools of the lab";
  fields.Component = "tools";
  fields.Architectures = {"i386", "armhf", "all"};
  // 36 hours after Saturday 09:21:05 is Sunday 21:21:05, which the Valid-Until below expects.
  fields.ValidFor = std::chrono::hours(36);
  // The second entry's "!" must come through unchanged.
  fields.SignedBy = {std::string(40, 'A'), std::string(40, 'b') + "!"};
  fields.NotAutomatic = fields.ButAutomaticUpgrades = true;
  auto content = buildReleaseContent(dir / "lab", 1734168065, fields);
  ASSERT_OK(content);
  // Only the header is compared, up to the first checksum section.
  EXPECT_EQ(content->substr(0, content->find("MD5Sum:\n")),
            "Origin: Example Lab\n"
            "Label: Lab Tools\n"
            "Suite: stable\n"
            "Codename: lab\n"
            "Date: Sat, 14 Dec 2024 09:21:05 +0000\n"
            "Valid-Until: Sun, 15 Dec 2024 21:21:05 +0000\n"
            "Acquire-By-Hash: yes\n"
            "Architectures: i386 armhf all\n"
            "Components: tools\n"
            "Description: Tools of the lab\n"
            "NotAutomatic: yes\n"
            "ButAutomaticUpgrades: yes\n"
            "Signed-By: " + std::string(40, 'A') + ", " + std::string(40, 'b') + "!\n");

  fields.NotAutomatic = fields.ButAutomaticUpgrades = false;
  fields.SignedBy.clear();
  fields.ValidFor = std::chrono::seconds(1);
  auto fewer = buildReleaseContent(dir / "lab", 1734168065, fields);
  ASSERT_OK(fewer);
  EXPECT_NE(fewer->find("\nValid-Until: Sat, 14 Dec 2024 09:21:06 +0000\nAcquire-By-Hash: yes\n"), std::string::npos);
  // Description directly followed by MD5Sum shows that both flags and Signed-By leave no line
  // behind.
  EXPECT_NE(fewer->find("\nDescription: Tools of the lab\nMD5Sum:\n"), std::string::npos);
}
