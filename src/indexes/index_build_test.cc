#include "indexes/index_build.h"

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

// No bzip2 run here comes near it.
constexpr std::chrono::milliseconds kBzip2TimeLimit{600'000};

using Names = std::vector<std::string>;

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

DebInfo package(const std::string& name, const char* arch, size_t descriptionBytes = 0) {
  DebInfo deb;
  deb.ControlData.set("Package", name);
  if (arch != nullptr) deb.ControlData.set("Architecture", arch);
  if (descriptionBytes > 0) deb.ControlData.set("Description", "long\n " + std::string(descriptionBytes, 'd'));
  deb.Filename = "pool/" + name + ".deb";
  return deb;
}

// The "Package" values of an index, in its order.
Names packagesIn(const std::string& packagesPath) {
  Names names;
  const std::string content = readFile(packagesPath);
  for (size_t at = content.find("Package: "); at != std::string::npos; at = content.find("\nPackage: ", at)) {
    at = content.find(' ', at) + 1;
    names.push_back(content.substr(at, content.find('\n', at) - at));
  }
  return names;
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
  }

  std::string binPath(std::string_view arch) const { return dir_ / ("binary-" + std::string(arch)); }

  // The spools as the scan fills them.
  IndexSpools spoolsOf(const std::vector<DebInfo>& debs) {
    IndexSpools spools = IndexSpools::open(binDirs_, DistLayout{});
    for (const DebInfo& deb : debs) spools.add(deb);
    return spools;
  }

  TempDir dir_;
  std::vector<OutputDirectory> binDirs_;
  std::vector<DebInfo> debs_;
};

const Names kComplete = {"Packages", "Packages.bz2", "Packages.gz"};

TEST_F(WriteIndexesTest, EveryArchitectureGetsItsIndexAndBothCopies) {
  auto written = writeIndexes(binDirs_, spoolsOf(debs_), kBzip2TimeLimit);
  ASSERT_TRUE(written) << written.error().message;
  const DebInfo& shared = debs_[3];
  const std::vector<std::vector<const DebInfo*>> want = {
      {&debs_[0], &shared}, {&debs_[1], &shared}, {&debs_[2], &shared}, {&shared}};
  for (size_t index = 0; index < architectures.size(); ++index) {
    SCOPED_TRACE(architectures[index]);
    const std::string path = binPath(architectures[index]);
    EXPECT_EQ(namesIn(path), kComplete);
    const std::string packages = readFile(path + "/Packages");
    EXPECT_EQ(packages, buildPackagesContent(want[index]));
    EXPECT_EQ(shell("gzip -dc " + shellQuote(path + "/Packages.gz") + " | cmp -s - " + shellQuote(path + "/Packages")),
              0);
    EXPECT_EQ(
        shell("bzip2 -dc " + shellQuote(path + "/Packages.bz2") + " | cmp -s - " + shellQuote(path + "/Packages")), 0);
  }
}

TEST_F(WriteIndexesTest, AllFollowsEachArchitecturesOwn) {
  struct Case {
    const char* name;
    std::vector<DebInfo> debs;
    std::vector<Names> want;  // per architecture, in order
  } cases[] = {
      {"mixed",
       {package("alpha", "amd64"), package("beta", "all"), package("gamma", "arm64"), package("delta", "amd64"),
        package("epsilon", "all"), package("zeta", "i386"), package("eta", nullptr), package("theta", "AMD64")},
       {{"alpha", "delta", "beta", "epsilon"}, {"beta", "epsilon"}, {"gamma", "beta", "epsilon"}, {"beta", "epsilon"}}},
      {"no packages", {}, {{}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view arch : architectures) shell("rm -f " + shellQuote(binPath(arch)) + "/*");
    auto written = writeIndexes(binDirs_, spoolsOf(c.debs), kBzip2TimeLimit);
    ASSERT_TRUE(written) << written.error().message;
    for (size_t index = 0; index < architectures.size(); ++index) {
      EXPECT_EQ(packagesIn(binPath(architectures[index]) + "/Packages"), c.want[index]) << architectures[index];
      EXPECT_EQ(namesIn(binPath(architectures[index])), kComplete) << architectures[index];
    }
  }
}

TEST_F(WriteIndexesTest, LargeIndexesAreTheStanzasInScanOrder) {
  // Stanzas from a few bytes to over a MiB, so that the indexes cross every
  // block and chunk boundary of the spools; compared byte for byte with the
  // stanzas formatted in memory.
  const char* archOf[] = {"amd64", "all", "riscv64", "arm64", "i386", "all", "amd64"};
  std::vector<DebInfo> debs;
  for (size_t i = 0; i < 300; ++i) {
    const size_t descriptionBytes = i % 100 == 7 ? 1'100'000 : (i * 7919) % 20000;
    debs.push_back(package("p" + std::to_string(i), archOf[i % std::size(archOf)], descriptionBytes));
  }
  auto written = writeIndexes(binDirs_, spoolsOf(debs), kBzip2TimeLimit);
  ASSERT_TRUE(written) << written.error().message;
  for (std::string_view arch : architectures) {
    SCOPED_TRACE(arch);
    std::vector<const DebInfo*> want;
    for (const DebInfo& deb : debs) {
      if (*deb.ControlData.find("Architecture") == arch) want.push_back(&deb);
    }
    for (const DebInfo& deb : debs) {
      if (arch != "all" && *deb.ControlData.find("Architecture") == "all") want.push_back(&deb);
    }
    EXPECT_TRUE(readFile(binPath(arch) + "/Packages") == buildPackagesContent(want));
  }
}

TEST_F(WriteIndexesTest, FailureLeavesWhatOneArchitectureAfterAnotherWould) {
  // A file put in the way stops its index at that step; the indexes before
  // it are complete, and after it only what was put there stays.
  struct Case {
    const char* name;
    std::vector<std::string> planted;  // "ARCH/NAME"
    std::string wantError;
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
      // The stanzas of "all" go into every index: the first of them fails.
      {"a spool for all that cannot be made", {"all/.Packages.spool"},
       "Failed to write Packages file for amd64: open " + binPath("all") + "/Packages: file exists",
       {{"Packages"}, {}, {}, {".Packages.spool"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view arch : architectures) shell("rm -f " + shellQuote(binPath(arch)) + "/* " + shellQuote(binPath(arch)) + "/.??*");
    for (const std::string& planted : c.planted) writeFile(dir_ / ("binary-" + planted), "planted");
    auto written = writeIndexes(binDirs_, spoolsOf(debs_), kBzip2TimeLimit);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.wantError);
    for (size_t index = 0; index < architectures.size(); ++index) {
      EXPECT_EQ(namesIn(binPath(architectures[index])), c.wantNames[index]) << architectures[index];
    }
    for (const std::string& planted : c.planted) EXPECT_EQ(readFile(dir_ / ("binary-" + planted)), "planted");
  }
}

// Architectures of the settings' choosing, "all" not among them: no index of
// its own, but its packages in each of the others, after their own; what no
// index lists is said to be listed nowhere.
TEST(WriteIndexesOfALayout, AllGoesIntoEveryIndexListedOrNot) {
  TempDir dir;
  const DistLayout layout{"dists/lab", "tools", {"i386", "armhf"}};
  std::vector<OutputDirectory> binDirs;
  for (const std::string& arch : layout.Architectures) {
    ASSERT_EQ(shell("mkdir -p " + shellQuote(dir / ("binary-" + arch))), 0);
    auto binDir = OutputDirectory::open(dir / ("binary-" + arch));
    ASSERT_TRUE(binDir) << binDir.error().message;
    binDirs.push_back(std::move(*binDir));
  }
  IndexSpools spools = IndexSpools::open(binDirs, layout);
  EXPECT_TRUE(spools.lists("i386") && spools.lists("armhf") && spools.lists("all"));
  EXPECT_FALSE(spools.lists("amd64") || spools.lists("I386"));
  for (const DebInfo& deb : {package("shared", "all"), package("old", "i386"), package("board", "armhf"),
                             package("desktop", "amd64"), package("docs", "all")}) {
    spools.add(deb);
  }
  auto written = writeIndexes(binDirs, std::move(spools), kBzip2TimeLimit);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(packagesIn(dir / "binary-i386/Packages"), (Names{"old", "shared", "docs"}));
  EXPECT_EQ(packagesIn(dir / "binary-armhf/Packages"), (Names{"board", "shared", "docs"}));
  // The spool of "all" went with its descriptor.
  EXPECT_EQ(namesIn(dir / "binary-i386"), kComplete);
  EXPECT_EQ(namesIn(dir / "binary-armhf"), kComplete);
}

}  // namespace
