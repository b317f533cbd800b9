#include "indexes/index_build.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/layout.h"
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

// The stanza an index holds for package(name, arch, descriptionBytes), as
// clients read it: written out here, not by the code under test.
std::string stanzaText(const std::string& name, const std::string& arch, size_t descriptionBytes = 0) {
  std::string text = "Package: " + name + "\nArchitecture: " + arch + "\n";
  if (descriptionBytes > 0) text += "Description: long\n " + std::string(descriptionBytes, 'd') + "\n";
  return text + "Filename: pool/" + name + ".deb\nSize: 0\nMD5sum: \nSHA1: \nSHA256: \n\n";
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

const Names kComplete = {"Packages", "Packages.bz2", "Packages.gz"};

// The index step of a run below a scratch distribution directory, with no
// published tree to take copies over from.
class IndexBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(shell("mkdir " + shellQuote(distPath())), 0); }

  std::string distPath() const { return dir_ / "sid"; }
  std::string binPath(std::string_view arch) const { return distPath() + "/main/binary-" + std::string(arch); }

  // The step opened and fed as the scan feeds it, then written.
  Result<void> build(const std::vector<DebInfo>& debs, const DistLayout& layout) {
    auto distDir = OutputDirectory::open(distPath());
    if (!distDir) return std::unexpected(distDir.error());
    auto indexes = IndexBuild::open(*distDir, layout, -1);
    if (!indexes) return std::unexpected(indexes.error());
    for (const DebInfo& deb : debs) indexes->add(deb);
    return indexes->write(kBzip2TimeLimit);
  }

  DistLayout layout() const { return DistLayout{distPath(), "main", {"amd64", "riscv64", "arm64", "all"}}; }

  TempDir dir_;
};

TEST_F(IndexBuildTest, EveryArchitectureGetsItsIndexAndBothCopies) {
  ASSERT_OK(build({package("a", "amd64"), package("r", "riscv64"), package("m", "arm64"), package("shared", "all")},
                  layout()));
  const std::string shared = stanzaText("shared", "all");
  const std::pair<const char*, std::string> want[] = {{"amd64", stanzaText("a", "amd64") + shared},
                                                      {"riscv64", stanzaText("r", "riscv64") + shared},
                                                      {"arm64", stanzaText("m", "arm64") + shared},
                                                      {"all", shared}};
  for (const auto& [arch, text] : want) {
    SCOPED_TRACE(arch);
    const std::string path = binPath(arch);
    EXPECT_EQ(namesIn(path), kComplete);
    EXPECT_EQ(readFile(path + "/Packages"), text);
    EXPECT_EQ(shell("gzip -dc " + shellQuote(path + "/Packages.gz") + " | cmp -s - " + shellQuote(path + "/Packages")),
              0);
    EXPECT_EQ(
        shell("bzip2 -dc " + shellQuote(path + "/Packages.bz2") + " | cmp -s - " + shellQuote(path + "/Packages")), 0);
  }
}

TEST_F(IndexBuildTest, AllFollowsEachArchitecturesOwn) {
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
    shell("rm -rf " + shellQuote(distPath() + "/main"));
    ASSERT_OK(build(c.debs, layout()));
    for (size_t index = 0; index < architectures.size(); ++index) {
      EXPECT_EQ(packagesIn(binPath(architectures[index]) + "/Packages"), c.want[index]) << architectures[index];
      EXPECT_EQ(namesIn(binPath(architectures[index])), kComplete) << architectures[index];
    }
  }
}

TEST_F(IndexBuildTest, LargeIndexesAreTheStanzasInScanOrder) {
  // Stanzas from a few bytes to over a MiB, so that the indexes cross every
  // block and chunk boundary of the spools.
  const char* archOf[] = {"amd64", "all", "riscv64", "arm64", "i386", "all", "amd64"};
  std::vector<DebInfo> debs;
  std::map<std::string, std::string> own;  // by architecture
  for (size_t i = 0; i < 300; ++i) {
    const size_t descriptionBytes = i % 100 == 7 ? 1'100'000 : (i * 7919) % 20000;
    const char* arch = archOf[i % std::size(archOf)];
    debs.push_back(package("p" + std::to_string(i), arch, descriptionBytes));
    own[arch] += stanzaText("p" + std::to_string(i), arch, descriptionBytes);
  }
  ASSERT_OK(build(debs, layout()));
  for (std::string_view arch : architectures) {
    SCOPED_TRACE(arch);
    const std::string want = arch == "all" ? own["all"] : own[std::string(arch)] + own["all"];
    EXPECT_TRUE(readFile(binPath(arch) + "/Packages") == want);
  }
}

TEST_F(IndexBuildTest, TheFirstFailingStepIsReported) {
  // A file put in the way stops its step; the error is that of the first
  // failing step in the order of the architectures, and what was put there
  // stays. The rest goes with the staging tree.
  struct Case {
    const char* name;
    std::vector<std::string> planted;  // "ARCH/NAME"
    std::string wantError;
  } cases[] = {
      {"index in the way", {"riscv64/Packages"},
       "Failed to write Packages file for riscv64: open " + binPath("riscv64") + "/Packages: file exists"},
      {"gzip copy in the way", {"arm64/Packages.gz"},
       "Failed to gzip Packages file for arm64: open " + binPath("arm64") + "/Packages.gz: file exists"},
      {"bzip2 copy in the way", {"amd64/Packages.bz2"},
       "Failed to bzip2 Packages file for amd64: failed to create destination file for bzip2: open " +
           binPath("amd64") + "/Packages.bz2: file exists"},
      {"two copies in the way: the earlier architecture's", {"all/Packages.gz", "riscv64/Packages.bz2"},
       "Failed to bzip2 Packages file for riscv64: failed to create destination file for bzip2: open " +
           binPath("riscv64") + "/Packages.bz2: file exists"},
      {"an index and a copy in the way: no copy is made before every index is", {"all/Packages", "amd64/Packages.bz2"},
       "Failed to write Packages file for all: open " + binPath("all") + "/Packages: file exists"},
      // The stanzas of "all" go into every index: the first of them fails.
      {"a spool for all that cannot be made", {"all/.Packages.spool"},
       "Failed to write Packages file for amd64: open " + binPath("all") + "/Packages: file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell("rm -rf " + shellQuote(distPath() + "/main"));
    for (const std::string& planted : c.planted) {
      const std::string path = distPath() + "/main/binary-" + planted;
      shell("mkdir -p " + shellQuote(path.substr(0, path.rfind('/'))));
      writeFile(path, "planted");
    }
    auto written = build({package("a", "amd64"), package("r", "riscv64"), package("shared", "all")}, layout());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.wantError);
    for (const std::string& planted : c.planted) EXPECT_EQ(readFile(distPath() + "/main/binary-" + planted), "planted");
  }
}

TEST_F(IndexBuildTest, AnIndexDirectoryThatCannotBeMadeIsNamed) {
  shell("mkdir -p " + shellQuote(distPath() + "/main"));
  writeFile(binPath("arm64"), "planted");
  auto written = build({}, layout());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Failed to create directory " + binPath("arm64") + ": open " + binPath("arm64") +
                                         ": not a directory");
}

// Architectures of the settings' choosing, "all" not among them: no index of
// its own, but its packages in each of the others, after their own; what no
// index lists is said to be listed nowhere.
TEST_F(IndexBuildTest, AllGoesIntoEveryIndexListedOrNot) {
  const DistLayout lab{distPath(), "tools", {"i386", "armhf"}};
  auto distDir = OutputDirectory::open(distPath());
  ASSERT_OK(distDir);
  auto indexes = IndexBuild::open(*distDir, lab, -1);
  ASSERT_OK(indexes);
  EXPECT_TRUE(indexes->lists("i386") && indexes->lists("armhf") && indexes->lists("all"));
  EXPECT_FALSE(indexes->lists("amd64") || indexes->lists("I386"));
  for (const DebInfo& deb : {package("shared", "all"), package("old", "i386"), package("board", "armhf"),
                             package("desktop", "amd64"), package("docs", "all")}) {
    indexes->add(deb);
  }
  ASSERT_OK(indexes->write(kBzip2TimeLimit));
  const std::string shared = stanzaText("shared", "all") + stanzaText("docs", "all");
  EXPECT_EQ(readFile(distPath() + "/tools/binary-i386/Packages"), stanzaText("old", "i386") + shared);
  EXPECT_EQ(readFile(distPath() + "/tools/binary-armhf/Packages"), stanzaText("board", "armhf") + shared);
  // The spool of "all" went with its descriptor.
  EXPECT_EQ(namesIn(distPath() + "/tools/binary-i386"), kComplete);
  EXPECT_EQ(namesIn(distPath() + "/tools/binary-armhf"), kComplete);
}

}  // namespace
