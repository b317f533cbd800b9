#include "scan/pool_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::buildDeb;
using testing_support::controlFor;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::writeScript;

namespace {

// The scan works on paths relative to the working directory, as the tool does.
class PoolScanTest : public ::testing::Test {
 protected:
  TempDir dir_;
  testing_support::ScopedWorkingDirectory inside_{dir_.path()};
};

}  // namespace

TEST_F(PoolScanTest, RecordsInWalkOrderWithDigestsOfTheFile) {
  buildDeb("pool/b/c.deb", controlFor("gamma", "3", "arm64"));
  buildDeb("pool/a.deb", controlFor("alpha", "1", "amd64"));
  writeFile("pool/notes.txt", "not a package");
  writeFile("pool/upper.DEB", "not selected");
  ::mkdir("pool/dir.deb", 0755);
  // A link is digested through, and its Size is that of what it points to.
  testing_support::makeSymlink("a.deb", "pool/z-link.deb");

  auto debs = scanDebs("pool");
  ASSERT_OK(debs);
  ASSERT_EQ(debs->size(), 3u);
  EXPECT_EQ((*debs)[0].Filename, "pool/a.deb");
  EXPECT_EQ((*debs)[1].Filename, "pool/b/c.deb");
  EXPECT_EQ((*debs)[2].Filename, "pool/z-link.deb");
  EXPECT_EQ(*(*debs)[1].ControlData.find("Package"), "gamma");

  struct stat package;
  ASSERT_EQ(::stat("pool/a.deb", &package), 0);
  EXPECT_EQ((*debs)[0].Size, package.st_size);
  EXPECT_EQ((*debs)[2].Size, package.st_size);
  EXPECT_EQ((*debs)[2].SHA256Sum, (*debs)[0].SHA256Sum);
  EXPECT_EQ((*debs)[0].MD5Sum.size(), 32u);
  EXPECT_EQ((*debs)[0].SHA1Sum.size(), 40u);
}

TEST_F(PoolScanTest, RootWithoutPackages) {
  auto missing = scanDebs("pool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "lstat pool: no such file or directory");

  writeFile("pool", "a plain file");
  auto plain = scanDebs("pool");
  ASSERT_OK(plain);
  EXPECT_TRUE(plain->empty());
}

TEST_F(PoolScanTest, UnsafePathsStopTheScan) {
  writeFile("pool/a\nb.deb", "x");
  auto lineBreak = scanDebs("pool");
  ASSERT_FALSE(lineBreak);
  EXPECT_EQ(lineBreak.error().message, "package path contains a line break: pool/a\\nb.deb");
  ::unlink("pool/a\nb.deb");

  writeFile("pool/a\rb.deb", "x");
  auto carriageReturn = scanDebs("pool");
  ASSERT_FALSE(carriageReturn);
  EXPECT_EQ(carriageReturn.error().message, "package path contains a line break: pool/a\\rb.deb");
  ::unlink("pool/a\rb.deb");

  ASSERT_EQ(::mkfifo("pool/fifo.deb", 0644), 0);
  auto fifo = scanDebs("pool");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "package path is not a regular file: pool/fifo.deb");
}

TEST_F(PoolScanTest, DpkgDebRunsInTheCLocale) {
  // A translated report would otherwise become bogus fields.
  writeScript("fake/dpkg-deb",
              "if [ \"$LC_ALL\" = C ]; then echo ' new Debian package, version 2.0.';"
              " echo ' size 856 bytes: control archive=408 bytes.';"
              "else echo ' neues Debian-Paket, Version 2.0.'; echo ' Größe 856 Byte: control-Archiv= 408 Byte.'; fi\n"
              "echo ' Package: translated'\n");
  writeFile("pool/a.deb", "x");
  ScopedEnv path("PATH", dir_ / "fake");
  ScopedEnv language("LANGUAGE", "de");
  auto debs = scanDebs("pool");
  ASSERT_OK(debs);
  ASSERT_EQ(debs->size(), 1u);
  ASSERT_EQ((*debs)[0].ControlData.fields().size(), 1u);
  EXPECT_EQ((*debs)[0].ControlData.fields()[0].name, "Package");
}

TEST_F(PoolScanTest, DpkgDebFailures) {
  writeFile("pool/a.deb", "x");
  writeScript("exits/dpkg-deb", "echo complaint >&2; exit 3\n");
  writeScript("killed/dpkg-deb", "kill -9 $$\n");
  writeScript("empty/dpkg-deb", "exit 0\n");
  struct Case {
    std::string path;
    std::string want;  // "" when the scan succeeds
  } cases[] = {
      {dir_ / "exits", "failed to run dpkg-deb on pool/a.deb: exit status 3"},
      {dir_ / "killed", "failed to run dpkg-deb on pool/a.deb: signal: killed"},
      {dir_ / "none", "failed to run dpkg-deb on pool/a.deb: exec: \"dpkg-deb\": executable file not found in $PATH"},
      {":" + dir_ / "none", "failed to run dpkg-deb on pool/a.deb: exec: \"dpkg-deb\": executable file not found in $PATH"},
      {"empty", "failed to run dpkg-deb on pool/a.deb: exec: \"dpkg-deb\": cannot run executable found relative to current directory"},
      {dir_ / "empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path);
    auto debs = scanDebs("pool");
    if (c.want.empty()) {
      ASSERT_OK(debs);
      ASSERT_EQ(debs->size(), 1u);
      EXPECT_TRUE((*debs)[0].ControlData.empty());
    } else {
      ASSERT_FALSE(debs);
      EXPECT_EQ(debs.error().message, c.want);
    }
  }
}

namespace {

// A dpkg-deb that notes how many copies of itself run at once ("counts"),
// which packages it was started on ("started"), and that can be told per
// package to be slow or to fail.
void writeCountingDpkgDeb(const std::string& dir, const std::string& perPackage) {
  writeScript(dir + "/dpkg-deb",
              "echo \"$2\" >> started\n"
              "mkdir -p running && touch running/$$\n"
              "ls running | wc -l >> counts\n"
              "status=0\n" +
                  perPackage +
                  "rm -f running/$$\n"
                  "echo ' Package: x'\n"
                  "exit $status\n");
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(testing_support::readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST_F(PoolScanTest, EarlierFailureWinsAndNothingStartsAfterAFailure) {
  for (const char* name : {"a", "b", "c", "d", "e"}) writeFile(std::string("pool/") + name + ".deb", name);
  writeCountingDpkgDeb(dir_ / "fake",
                       "case \"$2\" in\n"
                       "  pool/a.deb) sleep 0.5; status=3;;\n"
                       "  pool/b.deb) status=4;;\n"
                       "esac\n");
  ScopedEnv path("PATH", dir_ / "fake:/usr/bin:/bin");
  auto debs = scanDebs("pool", 2);
  ASSERT_FALSE(debs);
  EXPECT_EQ(debs.error().message, "failed to run dpkg-deb on pool/a.deb: exit status 3");
  std::vector<std::string> started = linesOf("started");
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"pool/a.deb", "pool/b.deb"}));
}

TEST_F(PoolScanTest, WorkersBoundTheChildrenRunningAtOnce) {
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) writeFile(std::string("pool/") + name + ".deb", name);
  writeCountingDpkgDeb(dir_ / "fake", "sleep 0.2\n");
  ScopedEnv path("PATH", dir_ / "fake:/usr/bin:/bin");
  for (size_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    ::unlink("counts");
    auto debs = scanDebs("pool", workers);
    ASSERT_OK(debs);
    ASSERT_EQ(debs->size(), 6u);
    for (size_t i = 0; i < debs->size(); ++i) {
      EXPECT_EQ((*debs)[i].Filename, std::string("pool/") + static_cast<char>('a' + i) + ".deb");
    }
    std::vector<std::string> counts = linesOf("counts");
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), std::to_string(workers));
  }
}
