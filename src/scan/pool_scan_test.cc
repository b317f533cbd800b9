#include "scan/pool_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "scan/package_file.h"
#include "scan/scan_cache.h"
#include "support/test_support.h"

using testing_support::buildDeb;
using testing_support::controlFor;
using testing_support::handMadeDeb;
using testing_support::ScopedEnv;
using testing_support::shellQuote;
using testing_support::tarArchive;
using testing_support::TarMember;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::writeScript;

namespace {

// The scan's records gathered in walk order.
Result<std::vector<DebInfo>> scanDebs(const std::string& root, const ScanOptions& options = {}) {
  std::vector<DebInfo> debs;
  auto scanned = ::scanDebs(root, options, [&](DebInfo&& record) -> Result<void> {
    debs.push_back(std::move(record));
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  return debs;
}

// The scan works on paths relative to the working directory, as the tool does.
class PoolScanTest : public ::testing::Test {
 protected:
  TempDir dir_;
  testing_support::ScopedWorkingDirectory inside_{dir_.path()};
};

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(testing_support::readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kControl = controlFor("x", "1", "amd64");

// A package written at a path below the working directory exactly `length`
// bytes long, made one directory at a time: no single call could take the
// path whole. Returns the path.
std::string deepPackage(size_t length, const std::string& content) {
  std::string path = "pool";
  UniqueFd dir(::open("pool", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string tail = "/a.deb";
  while (path.size() + tail.size() < length) {
    const std::string name(std::min<size_t>(200, length - path.size() - tail.size() - 1), 'd');
    EXPECT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
    dir = UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    path += "/" + name;
  }
  UniqueFd file(::openat(dir.get(), "a.deb", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_EQ(::write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return path + tail;
}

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
  EXPECT_EQ(*(*debs)[1].ControlData.find("Description"), "test package gamma");

  struct stat package;
  ASSERT_EQ(::stat("pool/a.deb", &package), 0);
  EXPECT_EQ((*debs)[0].Size, package.st_size);
  EXPECT_EQ((*debs)[2].Size, package.st_size);
  EXPECT_EQ((*debs)[2].SHA256Sum, (*debs)[0].SHA256Sum);
  testing_support::shell("sha256sum pool/a.deb | cut -c1-64 > sum");
  EXPECT_EQ((*debs)[0].SHA256Sum + "\n", testing_support::readFile("sum"));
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

// Control archives the real dpkg-deb hands over unchanged, read from
// hand-made packages: what is taken, and what is refused.
TEST_F(PoolScanTest, ControlArchiveMembers) {
  writeFile("secret", "Package: leaked\nVersion: 1\nArchitecture: all\n");
  const std::string secret = dir_ / "secret";
  const std::string refusal = "pool/x.deb";
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    std::string wantError;    // empty: scanned
    std::string wantPackage = {};  // the Package taken, when scanned
  } cases[] = {
      {"plain control", {{"./control", kControl}, {"./postinst", "#!/bin/sh\n"}}, "", "x"},
      {"bare name", {{"control", kControl}}, "", "x"},
      {"member names with line feeds",
       {{"./control", kControl}, {"./x\n Package: leak\n Version: 1\n Architecture: all", "x"}},
       "package control archive is not plain: " + refusal + ": a member name is not plain"},
      {"symbolic link to a secret", {{"./control", "", '2', secret}},
       "package control member is not a regular file: " + refusal},
      {"symbolic link to an endless device", {{"./control", "", '2', "/dev/zero"}},
       "package control member is not a regular file: " + refusal},
      {"symbolic link to its own output", {{"./control", "", '2', "/proc/self/fd/1"}},
       "package control member is not a regular file: " + refusal},
      {"hard link", {{"./md5sums", kControl}, {"./control", "", '1', "./md5sums"}},
       "package control member is not a regular file: " + refusal},
      {"directory", {{"./control/", "", '5'}}, "package control member is not a regular file: " + refusal},
      {"device", {{"./control", "", '3'}}, "package control member is not a regular file: " + refusal},
      {"none", {{"./postinst", kControl}}, "package has no control member: " + refusal},
      {"two", {{"./control", kControl}, {"control", controlFor("y", "1", "amd64")}},
       "package has more than one control member: " + refusal},
      {"no Package", {{"./control", "Version: 1\nArchitecture: amd64\n"}},
       "package control file is invalid: " + refusal + ": line 3: missing 'Package' field"},
      {"no Architecture", {{"./control", "Package: x\nVersion: 1\n"}},
       "package control file is invalid: " + refusal + ": line 3: missing 'Architecture' field"},
      {"malformed Depends", {{"./control", kControl + "Depends: (((\n"}},
       "package control file is invalid: " + refusal + ": line 6: 'Depends' field, missing package name, or "
       "garbage where package name expected"},
      // Spellings an extracting tar writes to the same file, later ones winning.
      {"another spelling after the plain one", {{"./control", kControl}, {"/control", controlFor("y", "9", "amd64")}},
       "package has more than one control member: " + refusal},
      {"only an unusual spelling", {{"x/../control", kControl}}, "package control member has an unusual name: " + refusal},
      {"a global header naming a later member control",
       {{"pax_global_header", "16 path=control\n", 'g'}, {"junk", controlFor("y", "9", "amd64")},
        {"./control", kControl}},
       "package control archive is not plain: " + refusal + ": a member of type 'g' is neither a file nor a directory"},
      {"a long name and an extended header on one member",
       {{"././@LongLink", std::string("junk\0", 5), 'L'}, {"PaxHeader", "16 path=control\n", 'x'},
        {"x", controlFor("y", "9", "amd64")}},
       "package control archive is not plain: " + refusal + ": a member of type 'L' is neither a file nor a directory"},
      {"a line the installer reads as a continuation", {{"./control", kControl + "X-A: 1\n\vVersion: 9\n"}},
       "package control file cannot be indexed as dpkg reads it: " + refusal +
           ": line 7: a continuation line of field 'X-A' starts with white space other than a blank or a tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("pool/x.deb", handMadeDeb(c.members));
    auto debs = scanDebs("pool");
    if (c.wantError.empty()) {
      ASSERT_OK(debs);
      ASSERT_EQ(debs->size(), 1u);
      EXPECT_EQ(*(*debs)[0].ControlData.find("Package"), c.wantPackage);
    } else {
      ASSERT_FALSE(debs);
      EXPECT_EQ(debs.error().message, c.wantError);
    }
  }
}

// Each row arranges the pool and a search path, then states the failure.
TEST_F(PoolScanTest, Failures) {
  const std::string goodTar = dir_ / "good.tar";
  writeFile(goodTar, tarArchive({{"./control", kControl}}));
  const std::string realDeb = dir_ / "real.deb";
  buildDeb(realDeb, kControl);
  const std::string real = testing_support::readFile(realDeb);
  auto fake = [&](const std::string& body) {
    return [=, this] {
      writeFile("pool/a.deb", real);
      writeScript(dir_ / "fake/dpkg-deb", body);
    };
  };
  const std::string fakePath = dir_ / "fake:/usr/bin:/bin";
  std::string tooLong;  // shown cut after 300 bytes
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    std::string want;
    ControlArchiveLimits limits = {};
  } cases[] = {
      {"line feed in a name", [] { writeFile("pool/a\nb.deb", "x"); }, "",
       "package path contains a line break: pool/a\\nb.deb"},
      {"carriage return in a name", [] { writeFile("pool/a\rb.deb", "x"); }, "",
       "package path contains a line break: pool/a\\rb.deb"},
      {"escape character in a name", [] { writeFile("pool/a\x1B[31m.deb", "x"); }, "",
       "package path contains a control character: pool/a\\x1B[31m.deb"},
      {"fifo", [] { ::mkfifo("pool/a.deb", 0644); }, "", "package path is not a regular file: pool/a.deb"},
      {"link out of the pool", [&] { testing_support::makeSymlink(realDeb, "pool/a.deb"); }, "",
       "package path leads outside the pool: pool/a.deb"},
      // The pool's path is a prefix of its sibling's: only "pool/" leads in.
      {"link to a sibling whose name begins with the pool's",
       [&] {
         ::mkdir("poolside", 0755);
         writeFile("poolside/a.deb", real);
         testing_support::makeSymlink("../poolside/a.deb", "pool/a.deb");
       },
       "", "package path leads outside the pool: pool/a.deb"},
      {"dpkg-deb fails", fake("echo complaint >&2; exit 3\n"), fakePath,
       "failed to run dpkg-deb on pool/a.deb: exit status 3: complaint"},
      {"dpkg-deb killed", fake("kill -9 $$\n"), fakePath, "failed to run dpkg-deb on pool/a.deb: signal: killed"},
      {"dpkg-deb fails after a whole archive", fake("cat " + shellQuote(goodTar) + "; exit 2\n"), fakePath,
       "failed to run dpkg-deb on pool/a.deb: exit status 2"},
      {"dpkg-deb missing", fake(""), dir_ / "none",
       "failed to run dpkg-deb on pool/a.deb: exec: \"dpkg-deb\": executable file not found in $PATH"},
      {"dpkg-deb found relative to the current directory", fake(""), "fake",
       "failed to run dpkg-deb on pool/a.deb: exec: \"dpkg-deb\": cannot run executable found relative to "
       "current directory"},
      {"output without end", fake("exec yes\n"), fakePath,
       "failed to run dpkg-deb on pool/a.deb: output larger than 1 MiB", {size_t{1} << 20, 4096, std::chrono::seconds(120)}},
      {"dpkg-deb that never ends", fake("exec sleep 30\n"), fakePath,
       "failed to run dpkg-deb on pool/a.deb: timed out after 300 ms", {size_t{1} << 20, 4096,
                                                                         std::chrono::milliseconds(300)}},
      {"control larger than the limit", fake("cat " + shellQuote(goodTar) + "\n"), fakePath,
       "package control member is larger than 16 bytes: pool/a.deb", {size_t{1} << 20, 16, std::chrono::seconds(120)}},
      {"not a tar", fake("echo not a tar archive\n"), fakePath,
       "package control archive is unreadable: pool/a.deb: Unrecognized archive format"},
      {"cut inside a member", [&] { writeFile("pool/a.deb", real.substr(0, real.size() - 10)); }, "",
       "package is truncated: pool/a.deb"},
      {"cut before the data member",
       [&] {
         writeFile("pool/a.deb", testing_support::arArchive({{"debian-binary", "2.0\n"},
                                                             {"control.tar", tarArchive({{"./control", kControl}})}}));
       },
       "", "package is truncated: pool/a.deb"},
      {"a package of holes", [&] {
         writeFile("pool/a.deb", real);
         ASSERT_EQ(::truncate("pool/a.deb", int64_t{64} << 30), 0);
       },
       "", "package file is mostly holes: pool/a.deb"},
      {"a package of many small holes, then a large one", [&] {
         writeFile("pool/a.deb", real);
         UniqueFd grown(::open("pool/a.deb", O_WRONLY | O_CLOEXEC));
         for (off_t at = off_t{1} << 20; at < (off_t{1} << 20) + off_t{5000} * 8192; at += 8192) {
           ASSERT_EQ(::pwrite(grown.get(), "x", 1, at), 1);
         }
         ASSERT_EQ(::ftruncate(grown.get(), int64_t{64} << 30), 0);
       },
       "", "package file is mostly holes: pool/a.deb"},
      {"control archive past the copy's limit", [&] { writeFile("pool/a.deb", real); }, "",
       "package control archive ends past the first 100 bytes: pool/a.deb",
       {size_t{1} << 20, 4096, std::chrono::seconds(120), 100}},
      // Whole, the path of the first is too long to resolve; the second's
      // is too long for any call.
      {"a path too long to resolve",
       [&] { tooLong = deepPackage(PATH_MAX - dir_.path().size() + 10, real); }, "", "package path is too long: "},
      {"a path longer than PATH_MAX", [&] { tooLong = deepPackage(PATH_MAX + 100, real); }, "",
       "package path is too long: "},
      {"a file that changes at every read", fake("echo >> pool/a.deb; cat " + shellQuote(goodTar) + "\n"), fakePath,
       "package changed while it was read: pool/a.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::shell("rm -rf pool poolside fake");
    ::mkdir("pool", 0755);
    c.arrange();
    std::optional<ScopedEnv> path;
    if (!c.path.empty()) path.emplace("PATH", c.path);
    auto debs = scanDebs("pool", ScanOptions{0, c.limits});
    ASSERT_FALSE(debs);
    EXPECT_EQ(debs.error().message, c.want + (c.want.ends_with("too long: ") ? tooLong.substr(0, 300) + "..." : ""));
  }
}

// A package changed in place through a shared mapping keeps its identity
// (no time stamp moves while the mapped pages stay dirty): the control text
// must still come from the bytes that were digested.
TEST_F(PoolScanTest, ControlTextAndDigestsComeFromTheSameBytes) {
  writeFile("pool/x.deb", handMadeDeb({{"./control", controlFor("x", "1.0", "amd64")}}));
  const std::string original = testing_support::readFile("pool/x.deb");
  const size_t version = original.find("Version: 1.0");
  ASSERT_NE(version, std::string::npos);
  // dpkg-deb waits until the package has changed under it.
  writeScript(dir_ / "fake/dpkg-deb", "touch started\nwhile [ ! -e changed ]; do sleep 0.01; done\n"
                                      "exec /usr/bin/dpkg-deb \"$@\"\n");
  ScopedEnv path("PATH", dir_ / "fake:/usr/bin:/bin");

  // A write-back meanwhile (any process's sync) makes the next write through
  // the mapping move the times: then the change was seen, and it is tried again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    testing_support::shell("rm -f started changed");
    writeFile("pool/x.deb", original);
    UniqueFd file(::open("pool/x.deb", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    void* mapped = ::mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* bytes = static_cast<char*>(mapped);
    for (size_t page = 0; page < original.size(); page += 4096) bytes[page] = original[page];  // dirtied once, here
    struct stat before;
    ASSERT_EQ(::stat("pool/x.deb", &before), 0);

    std::thread changer([&] {
      if (!testing_support::eventually([] { return ::access("started", F_OK) == 0; })) return;
      std::string_view("Version: 6.6").copy(bytes + version, 12);
      writeFile("changed", "");
    });
    auto debs = scanDebs("pool");
    changer.join();
    struct stat after;
    ASSERT_EQ(::stat("pool/x.deb", &after), 0);
    ::munmap(mapped, original.size());
    if (identityOf(after) != identityOf(before)) continue;

    ASSERT_OK(debs);
    ASSERT_EQ(debs->size(), 1u);
    EXPECT_EQ(*(*debs)[0].ControlData.find("Version"), "1.0");
    writeFile("original.deb", original);
    testing_support::shell("sha256sum original.deb | cut -c1-64 > sum");
    EXPECT_EQ((*debs)[0].SHA256Sum + "\n", testing_support::readFile("sum"));
    return;
  }
  FAIL() << "every change moved a time stamp: nothing tested";
}

TEST_F(PoolScanTest, PackageReplacedWhileReadIsReadAgainWhole) {
  // An upload put in place between dpkg-deb's read and the digests: the
  // record must describe one file, the new one. A file renamed over the old
  // one changes the old one too (its link count, so its change time); a
  // link retargeted leaves the file read as it was, and only the path tells.
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string swap;  // run by dpkg-deb's first start
  } rows[] = {
      {"renamed into place",
       [&] {
         buildDeb(dir_ / "new.deb", controlFor("x", "2", "amd64"));
         buildDeb("pool/x.deb", controlFor("x", "1", "amd64"));
       },
       "mv " + shellQuote(dir_ / "new.deb") + " pool/x.deb"},
      // The link's targets lie in the pool under names the scan passes over.
      {"a link retargeted",
       [&] {
         buildDeb("pool/store/x-1", controlFor("x", "1", "amd64"));
         buildDeb("pool/store/x-2", controlFor("x", "2", "amd64"));
         testing_support::makeSymlink("store/x-1", "pool/x.deb");
       },
       "ln -sfn store/x-2 pool/x.deb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::shell("rm -rf pool fake " + shellQuote(dir_ / "swapped"));
    row.arrange();
    writeScript(dir_ / "fake/dpkg-deb", "if [ ! -e " + shellQuote(dir_ / "swapped") + " ]; then touch " +
                                            shellQuote(dir_ / "swapped") + "; " + row.swap +
                                            "; fi\nexec /usr/bin/dpkg-deb \"$@\"\n");
    ScopedEnv path("PATH", dir_ / "fake:/usr/bin:/bin");
    auto debs = scanDebs("pool");
    ASSERT_OK(debs);
    ASSERT_EQ(debs->size(), 1u);
    EXPECT_EQ((*debs)[0].Filename, "pool/x.deb");
    EXPECT_EQ(*(*debs)[0].ControlData.find("Version"), "2");
    testing_support::shell("sha256sum pool/x.deb | cut -c1-64 > sum");
    EXPECT_EQ((*debs)[0].SHA256Sum + "\n", testing_support::readFile("sum"));
  }
}

namespace {

// A dpkg-deb that notes how many copies of itself run at once ("counts"),
// which packages it was started on ("started"), and that can be told per
// package to be slow or to fail.
void writeCountingDpkgDeb(const std::string& dir, const std::string& perPackage) {
  writeFile(dir + "/control.tar", tarArchive({{"./control", kControl}}));
  writeScript(dir + "/dpkg-deb",
              // A copy of the package is on standard input, named by its path.
              "package=$(readlink /proc/self/fd/0 | sed 's,^/memfd:,,; s, (deleted)$,,')\n"
              "echo \"$package\" >> started\n"
              "mkdir -p running && touch running/$$\n"
              "ls running | wc -l >> counts\n"
              "status=0\n" +
                  perPackage +
                  "rm -f running/$$\n"
                  "cat " + shellQuote(dir + "/control.tar") + "\n"
                  "exit $status\n");
}

}  // namespace

TEST_F(PoolScanTest, EarlierFailureWinsAndNothingStartsAfterAFailure) {
  const std::string real = (buildDeb(dir_ / "real.deb", kControl), testing_support::readFile(dir_ / "real.deb"));
  for (const char* name : {"a", "b", "c", "d", "e"}) writeFile(std::string("pool/") + name + ".deb", real);
  writeCountingDpkgDeb(dir_ / "fake",
                       "case \"$package\" in\n"
                       "  pool/a.deb) sleep 0.5; status=3;;\n"
                       "  pool/b.deb) status=4;;\n"
                       "esac\n");
  ScopedEnv path("PATH", dir_ / "fake:/usr/bin:/bin");
  auto debs = scanDebs("pool", ScanOptions{2, {}});
  ASSERT_FALSE(debs);
  EXPECT_EQ(debs.error().message, "failed to run dpkg-deb on pool/a.deb: exit status 3");
  std::vector<std::string> started = linesOf("started");
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"pool/a.deb", "pool/b.deb"}));
}

TEST_F(PoolScanTest, WorkersBoundTheChildrenRunningAtOnce) {
  const std::string real = (buildDeb(dir_ / "real.deb", kControl), testing_support::readFile(dir_ / "real.deb"));
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) writeFile(std::string("pool/") + name + ".deb", real);
  writeCountingDpkgDeb(dir_ / "fake", "sleep 0.2\n");
  ScopedEnv path("PATH", dir_ / "fake:/usr/bin:/bin");
  for (size_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    ::unlink("counts");
    auto debs = scanDebs("pool", ScanOptions{workers, {}});
    ASSERT_OK(debs);
    ASSERT_EQ(debs->size(), 6u);
    for (size_t i = 0; i < debs->size(); ++i) {
      EXPECT_EQ((*debs)[i].Filename, std::string("pool/") + static_cast<char>('a' + i) + ".deb");
    }
    std::vector<std::string> counts = linesOf("counts");
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), std::to_string(workers));
  }
}

// A package the cache knows is served without being opened, but never from
// where its path no longer leads into the pool: a directory moved out of the
// pool keeps its files' identities, and a link may lead to it.
TEST_F(PoolScanTest, CachedPackageBehindALinkOutOfThePoolIsRefused) {
  buildDeb("pool/sub/c.deb", kControl);
  testing_support::makeSymlink("sub/c.deb", "pool/link.deb");
  // Identities are kept only of files older than a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto scanWithCache = [&] {
    auto cache = ScanCache::open(dir_ / "scan.cache", dir_.path(), std::nullopt);
    EXPECT_TRUE(cache) << cache.error().message;
    ScanOptions options;
    options.cache = cache->get();
    auto scanned = scanDebs("pool", options);
    EXPECT_TRUE((*cache)->save(true));
    return std::pair(std::move(scanned), (*cache)->served());
  };
  auto [first, firstServed] = scanWithCache();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(firstServed, 0u);
  auto [second, secondServed] = scanWithCache();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(secondServed, 2u);

  ASSERT_EQ(::rename("pool/sub", "outside"), 0);
  testing_support::makeSymlink("../outside", "pool/sub");
  auto [third, thirdServed] = scanWithCache();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "package path leads outside the pool: pool/link.deb");
}

// A file may still be written within the time stamp it has: its identity is
// recorded only when both its times are more than a second before its
// digest pass begins, else a later change within the same stamp would be
// served from the cache as the old content. The clock is set, so no row
// depends on how fast the test runs.
TEST_F(PoolScanTest, IdentityIsRecordedOnlyOfFilesWhoseTimesHaveSettled) {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kMinute = 60 * kSecond;
  struct Row {
    const char* name;
    int64_t modifiedFromChange;  // the modification time set, from the change time the setting gives
    int64_t clockFromLatest;     // the digest pass's start, from the later of the two times
    size_t wantServed;           // by the next scan
  } rows[] = {
      {"both times a minute old", 0, kMinute, 1},
      {"the later, its change, a nanosecond more than a second old", 0, kSecond + 1, 1},
      {"the later, its change, exactly a second old", 0, kSecond, 0},
      {"the later, its modification, a nanosecond more than a second old", kMinute, kSecond + 1, 1},
      {"the later, its modification, exactly a second old", kMinute, kSecond, 0},
      {"modified a minute before its change, which is recent", -kMinute, kSecond / 2, 0},
      {"changed a minute before its modification, which is recent", kMinute, kSecond / 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::shell("rm -rf pool scan.cache*");
    buildDeb("pool/x.deb", kControl);
    // Setting the modification time sets the change time to now: read it
    // back, then set the modification time relative to it.
    struct stat status;
    ASSERT_EQ(::utimensat(AT_FDCWD, "pool/x.deb", nullptr, 0), 0);
    ASSERT_EQ(::stat("pool/x.deb", &status), 0);
    const int64_t modified = identityOf(status).ctimeNs + row.modifiedFromChange;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {modified / kSecond, modified % kSecond}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "pool/x.deb", times, 0), 0);
    ASSERT_EQ(::stat("pool/x.deb", &status), 0);
    const FileIdentity identity = identityOf(status);
    ASSERT_EQ(identity.mtimeNs, modified);
    const int64_t clock = std::max(identity.mtimeNs, identity.ctimeNs) + row.clockFromLatest;

    size_t served = 0;
    for (int scan = 0; scan < 2; ++scan) {
      auto cache = ScanCache::open(dir_ / "scan.cache", dir_.path(), std::nullopt);
      ASSERT_TRUE(cache) << cache.error().message;
      ScanOptions options;
      options.cache = cache->get();
      options.wallClock = [clock] { return clock; };
      auto debs = scanDebs("pool", options);
      ASSERT_OK(debs);
      ASSERT_EQ(debs->size(), 1u);
      ASSERT_OK((*cache)->save(true));
      served = (*cache)->served();
    }
    EXPECT_EQ(served, row.wantServed);
  }
}
