/*
 * Checks two ways of learning what a published tree holds: parsing the SHA256 section of a Release
 * given as text, and counting packages from Packages files laid out in temporary directories. The
 * parser test needs no disk at all. The counting test builds a small tree per case, opens it as a
 * descriptor and passes that on, as the functions under test work from a directory descriptor and
 * not a path.
 */
#include "indexes/previous_indexes.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "support/test_support.h"

namespace {

// Exactly 64 lowercase hex digits, the length of a SHA-256; dropping one, as the short/digest line
// does, makes a digest the parser must refuse.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(PreviousIndexes, ReadsOnlyWellFormedLinesOfTheSha256Section) {
  // Each rejected line inside the section has one defect, so a check that is lost shows by itself.
  // The MD5Sum line repeats a path listed later, and the last line is well formed: only the bounds
  // of the section keep them out.
  const std::string release = "Origin: x\n"
                              "MD5Sum:\n"
                              " 0123456789abcdef0123456789abcdef 10 main/binary-amd64/Packages\n"
                              "SHA256:\n"
                              " " + kDigestA + " 10 main/binary-amd64/Packages\n"
                              " " + kDigestB + " 3 main/binary-amd64/Packages.gz\n"
                              " " + std::string(64, 'A') + " 3 upper/case\n"
                              " " + kDigestA + " -3 negative/size\n"
                              " " + kDigestA + " 3x odd/size\n"
                              " " + kDigestA + " 3\n"
                              " " + kDigestA.substr(1) + " 3 short/digest\n"
                              "Other: field\n"
                              " " + kDigestA + " 4 after/the/section\n";
  const auto listed = PreviousIndexes::parseSha256Section(release);
  // Two entries exactly: the lookups below would not notice a malformed line that was let in.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at("main/binary-amd64/Packages").sha256, kDigestA);
  EXPECT_EQ(listed.at("main/binary-amd64/Packages").size, 10);
  EXPECT_EQ(listed.at("main/binary-amd64/Packages.gz").sha256, kDigestB);
  EXPECT_EQ(listed.at("main/binary-amd64/Packages.gz").size, 3);
}

}  // namespace

namespace {

using testing_support::TempDir;

// A stanza as the tool writes it, its Description `padding` bytes long.
std::string stanza(const std::string& package, const std::string& arch, size_t padding = 10) {
  // Filename depends on package and architecture alone, so equal arguments give the same package
  // to the count. It follows Description, so a large padding pushes it far into the file.
  return "Package: " + package + "\nArchitecture: " + arch + "\nDescription: " + std::string(padding, 'x') +
         "\nFilename: pool/" + package + "_" + arch + ".deb\nSize: 1\n\n";
}

// In "one of each" four stanzas carry two distinct Filenames, app_amd64 and docs_all, hence 2. In
// "long stanzas" the 10 characters cut from the end are the newline before Size, "Size: 1" and the
// two newlines after it, so the file ends in ".deb" and its last Filename must count without a
// line end.
TEST(CountPublishedPackages, CountsEveryPackageOnceWhateverTheIndexesListingIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> indexes;  // architecture, Packages
    size_t want;
  } cases[] = {
      {"no index", {}, 0},
      {"empty indexes", {{"amd64", ""}, {"all", ""}}, 0},
      // A package of "all" is in every index.
      {"one of each",
       {{"amd64", stanza("app", "amd64") + stanza("docs", "all")},
        {"arm64", stanza("docs", "all")},
        {"all", stanza("docs", "all")}},
       2},
      // Lines are read across the blocks of the read, the last one unended.
      {"long stanzas",
       {{"riscv64", stanza("big", "riscv64", 70000) + stanza("bigger", "riscv64", 200000) +
                        stanza("last", "riscv64").substr(0, stanza("last", "riscv64").size() - 10)}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dist;
    for (const auto& [arch, packages] : c.indexes) {
      testing_support::writeFile(dist / ("main/binary-" + arch + "/Packages"), packages);
    }
    // The case without indexes writes no file, so main would not exist; for the others -p changes
    // nothing.
    testing_support::shell("mkdir -p " + testing_support::shellQuote(dist / "main"));
    UniqueFd distFd(::open(dist.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto counted = countPublishedPackages(distFd.get(), DistLayout{});
    ASSERT_OK(counted);
    EXPECT_EQ(*counted, c.want);
  }

  // Never through a link: a Packages that is one lists nothing.
  TempDir dist;
  testing_support::writeFile(dist / "elsewhere", stanza("app", "amd64"));
  // Written only so that the index directory exists to hold the link.
  testing_support::writeFile(dist / "main/binary-amd64/x", "");
  // The target holds a valid stanza: following the link would give 1, not 0.
  testing_support::makeSymlink(dist / "elsewhere", dist / "main/binary-amd64/Packages");
  UniqueFd distFd(::open(dist.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto counted = countPublishedPackages(distFd.get(), DistLayout{});
  ASSERT_OK(counted);
  EXPECT_EQ(*counted, 0u);
  // 99 stands for a failure, so that an error cannot pass for a count of 0.
  EXPECT_EQ(countPublishedPackages(-1, DistLayout{}).value_or(99), 0u);
}

}  // namespace
