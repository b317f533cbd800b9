/*
 * Runs writeIndexes on real directories and checks the files it leaves, both when all goes well
 * and when a step fails. The fixture makes and opens one directory per architecture and groups
 * four packages, which both tests pass on unchanged. Failures are provoked by planting a file
 * under a name that the call must create, and the listings afterwards are compared with what
 * working in order would leave.
 */
#include "driver/index_build.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/layout.h"
#include "indexes/packages_writer.h"
#include "support/test_support.h"

using testing_support::readFile;
using testing_support::shell;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

using Names = std::vector<std::string>;

// Sorted, since readdir promises no order; a directory that cannot be opened looks the same as an
// empty one.
Names namesIn(const std::string& path) {
  Names names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

DebInfo package(const std::string& name, const std::string& arch) {
  DebInfo deb;
  deb.ControlData.set("Package", name);
  deb.ControlData.set("Architecture", arch);
  deb.Filename = "pool/" + name + ".deb";
  return deb;
}

// Four index directories below a scratch directory, in the order of
// `architectures`, and packages for every one of them.
class WriteIndexesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view arch : architectures) {
      ASSERT_EQ(shell("mkdir " + shellQuote(binPath(arch))), 0);
      auto binDir = OutputDirectory::open(binPath(arch));
      ASSERT_TRUE(binDir) << binDir.error().message;
      binDirs_.push_back(std::move(*binDir));
    }
    debs_ = {package("a", "amd64"), package("r", "riscv64"), package("m", "arm64"), package("shared", "all")};
    // The groups are handed on as pointers to DebInfo, so `debs_` is filled first and not changed
    // after this.
    groups_ = groupByArchitecture(debs_);
  }

  std::string binPath(std::string_view arch) const { return dir_ / ("binary-" + std::string(arch)); }

  TempDir dir_;
  std::vector<OutputDirectory> binDirs_;
  std::vector<DebInfo> debs_;
  DebsByArch groups_;
};

// In the sorted order that namesIn returns, as the vectors are compared element by element.
const Names kComplete = {"Packages", "Packages.bz2", "Packages.gz"};

TEST_F(WriteIndexesTest, EveryArchitectureGetsItsIndexAndBothCopies) {
  auto written = writeIndexes(binDirs_, groups_);
  ASSERT_TRUE(written) << written.error().message;
  for (std::string_view arch : architectures) {
    SCOPED_TRACE(arch);
    const std::string path = binPath(arch);
    EXPECT_EQ(namesIn(path), kComplete);
    const std::string packages = readFile(path + "/Packages");
    EXPECT_EQ(packages, buildPackagesContent(groups_.at(std::string(arch))));
    // The pipeline's status is that of cmp, which compares the decompressed copy with the index
    // byte by byte.
    EXPECT_EQ(shell("gzip -dc " + shellQuote(path + "/Packages.gz") + " | cmp -s - " + shellQuote(path + "/Packages")),
              0);
    EXPECT_EQ(
        shell("bzip2 -dc " + shellQuote(path + "/Packages.bz2") + " | cmp -s - " + shellQuote(path + "/Packages")), 0);
  }
}

TEST_F(WriteIndexesTest, FailureLeavesWhatOneArchitectureAfterAnotherWould) {
  // A file put in the way stops its index at that step; the indexes before
  // it are complete, and after it only what was put there stays.
  struct Case {
    const char* name;
    std::vector<std::string> planted;  // "ARCH/NAME"
    std::string wantError;
    // In the last case "all" (index 3) may fail before amd64 (index 0) does, yet amd64's error
    // must win; riscv64 and arm64 end empty even if they were finished by then.
    std::vector<Names> wantNames;  // per architecture, in order
  } cases[] = {
      {"index in the way", {"riscv64/Packages"},
       "Failed to write Packages file for riscv64: open " + binPath("riscv64") + "/Packages: file exists",
       {kComplete, {"Packages"}, {}, {}}},
      {"gzip copy in the way", {"arm64/Packages.gz"},
       "Failed to gzip Packages file for arm64: open " + binPath("arm64") + "/Packages.gz: file exists",
       {kComplete, kComplete, {"Packages", "Packages.gz"}, {}}},
      {"two in the way: the first is reported", {"all/Packages", "amd64/Packages.bz2"},
       "Failed to bzip2 Packages file for amd64: failed to create destination file for bzip2: open " +
           binPath("amd64") + "/Packages.bz2: file exists",
       {kComplete, {}, {}, {"Packages"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The glob stays outside the quotes so that the shell expands it. Files left by the case
    // before would otherwise be in the way of this one.
    for (std::string_view arch : architectures) shell("rm -f " + shellQuote(binPath(arch)) + "/*");
    for (const std::string& planted : c.planted) writeFile(dir_ / ("binary-" + planted), "planted");
    auto written = writeIndexes(binDirs_, groups_);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.wantError);
    for (size_t index = 0; index < architectures.size(); ++index) {
      EXPECT_EQ(namesIn(binPath(architectures[index])), c.wantNames[index]) << architectures[index];
    }
    // Taking back must spare files the call did not make: the planted all/Packages lies after the
    // failing amd64 and must still be there, unchanged.
    for (const std::string& planted : c.planted) EXPECT_EQ(readFile(dir_ / ("binary-" + planted)), "planted");
  }
}

}  // namespace
