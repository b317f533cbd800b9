// End-to-end: a real full disk under dists/, at each file the run writes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

constexpr long kPage = 4096;
constexpr long kFilesystemPages = 256;  // a 1 MiB tmpfs

long pages(long bytes) { return (bytes + kPage - 1) / kPage; }

long fileSize(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

// A small tmpfs mounted for the lifetime of the object.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(const std::string& where) : where_(where) {
    ::mkdir(where.c_str(), 0755);
    mounted_ = shell("mount -t tmpfs -o size=" + std::to_string(kFilesystemPages * kPage / 1024) + "k tmpfs " +
                         shellQuote(where) + " 2>/dev/null",
                     false) == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) shell("umount -l " + shellQuote(where_), false);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

using FullDiskTest = RepositoryTest;

}  // namespace

TEST_F(FullDiskTest, EachWriteNamesTheFileThatDidNotFit) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  // Descriptions that compress poorly, so that each index spans several pages.
  for (int i = 0; i < 12; ++i) {
    std::string description = "package " + std::to_string(i);
    unsigned state = 12345u + static_cast<unsigned>(i);
    for (int line = 0; line < 12; ++line) {
      description += "\n ";
      for (int word = 0; word < 10; ++word) {
        state = state * 1103515245u + 12345u;
        description += std::to_string(state % 1000003) + " ";
      }
    }
    buildDeb(repo("pool/p" + std::to_string(i) + ".deb"),
             "Package: p" + std::to_string(i) + "\nVersion: 1\nArchitecture: amd64\nDescription: " + description + "\n");
  }
  // A first run on the ordinary disk tells how much each file needs.
  ASSERT_EQ(run().exitStatus, 0);
  const std::string amd64 = repo("dists/sid/main/binary-amd64/Packages");
  const long packagesPages = pages(fileSize(amd64));
  const long gzPages = pages(fileSize(amd64 + ".gz"));
  const long bz2Pages = pages(fileSize(amd64 + ".bz2"));
  long indexPages = 0;
  for (const char* arch : {"amd64", "riscv64", "arm64", "all"}) {
    for (const char* suffix : {"", ".gz", ".bz2"}) {
      indexPages += pages(fileSize(repo(std::string("dists/sid/main/binary-") + arch + "/Packages" + suffix)));
    }
  }
  ASSERT_GE(packagesPages, 2);
  shell("rm -rf " + shellQuote(repo("dists")));

  SmallFilesystem disk(repo("dists"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused here";
  // The indexes are made side by side, so the small indexes of the other
  // architectures may take their pages before amd64's writes or after: a
  // room too small for one of amd64's files stops amd64 at that file or at
  // an earlier one. Its two copies are made side by side too: a room too
  // small for both stops whichever comes second.
  const std::string writeFailure =
      "Failed to write Packages file for amd64: write dists/sid/main/binary-amd64/Packages: no space left on device";
  const std::string gzipFailure =
      "Failed to gzip Packages file for amd64: write dists/sid/main/binary-amd64/Packages.gz: no space left on "
      "device";
  const std::string bzip2Failure = "Failed to bzip2 Packages file for amd64: command '";
  struct Case {
    const char* name;
    long freePages;
    std::vector<std::string> wantFatalOneOf;
  } cases[] = {
      {"Packages", packagesPages - 1, {writeFailure}},
      {"Packages.gz", packagesPages + gzPages - 1, {writeFailure, gzipFailure, bzip2Failure}},
      {"Packages.bz2", packagesPages + gzPages + bz2Pages - 1, {writeFailure, gzipFailure, bzip2Failure}},
      // Room for every index, but not for the Release, as long as no spool
      // is still held while the last copies are written: the spools are let
      // go as each index is written, side by side, so under load a small
      // index's copy may be the one that does not fit. Each names its file.
      {"Release",
       indexPages,
       {"Failed to generate or sign Release file: failed to write Release file: write dists/sid/Release: no space "
        "left on device",
        "Failed to write Packages file for ", "Failed to gzip Packages file for ", "Failed to bzip2 Packages file for "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(repo("dists/filler").c_str());
    writeFile(repo("dists/filler"), std::string(static_cast<size_t>((kFilesystemPages - c.freePages) * kPage), 'f'));
    ToolRun result = run();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.stderrText.find("complete!"), std::string::npos);
    const size_t fatal = result.stderrText.find(" Failed");
    ASSERT_NE(fatal, std::string::npos) << result.stderrText;
    const std::string fatalText = result.stderrText.substr(fatal + 1);
    const bool wanted = std::any_of(c.wantFatalOneOf.begin(), c.wantFatalOneOf.end(),
                                    [&](const std::string& want) { return fatalText.starts_with(want); });
    EXPECT_TRUE(wanted) << result.stderrText;
    EXPECT_NE(fatalText.find("o space left on device"), std::string::npos) << result.stderrText;
    if (fatalText.starts_with(bzip2Failure)) {
      EXPECT_NE(fatalText.find(" -c dists/sid/main/binary-amd64/Packages' failed: exit status 1\nStderr: "),
                std::string::npos)
          << result.stderrText;
      EXPECT_NE(fatalText.find("No space left on device"), std::string::npos) << result.stderrText;
    }
    // Nothing published, and the unfinished tree is gone with its pages.
    EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "filler\n");
  }
}
