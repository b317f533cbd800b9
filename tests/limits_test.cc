// End-to-end: the run under process limits (ulimit -v, -u, -s, -f): fewer
// workers where threads are short, a line where a write or the memory
// fails, never an abort or a death by signal.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

constexpr const char* kComplete = "--- Repository generation complete! ---";

class LimitsTest : public RepositoryTest {
 protected:
  void SetUp() override {
    buildDeb(repo("pool/main/a/app_1_amd64.deb"), controlFor("app", "1", "amd64"));
    buildDeb(repo("pool/main/t/tool_2_all.deb"), controlFor("tool", "2", "all"));
  }

  // A run that went through: both packages listed, the Release signed.
  void expectSoundArchive(const ToolRun& result) const {
    EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
    ASSERT_FALSE(result.messages().empty());
    EXPECT_EQ(result.messages().back(), kComplete) << result.stderrText;
    const std::string amd64 = readFile(repo("dists/sid/main/binary-amd64/Packages"));
    EXPECT_NE(amd64.find("Package: app\n"), std::string::npos) << amd64;
    EXPECT_NE(amd64.find("Package: tool\n"), std::string::npos) << amd64;
    EXPECT_EQ(readFile(repo("dists/sid/InRelease")), fakeClearSigned(readFile(repo("dists/sid/Release"))));
    EXPECT_EQ(shellOutput("bzip2 -dc " + shellQuote(repo("dists/sid/main/binary-amd64/Packages.bz2"))), amd64);
  }
};

// A checker in front of the tool, or the sanitizers' shadow memory, cannot
// live under an address-space limit.
bool addressSpaceLimitsApply() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  const char* wrapper = std::getenv("MKAPTREPO_TEST_WRAPPER");
  return wrapper == nullptr || *wrapper == '\0';
#endif
}

}  // namespace

// A worker per core used to open more descriptors than a small
// RLIMIT_NOFILE allows on a machine of many cores: "pipe2: too many open
// files". The workers are as many as the descriptors leave room for.
TEST_F(LimitsTest, FewDescriptorsMeanFewerWorkers) {
  const char* wrapper = std::getenv("MKAPTREPO_TEST_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0') GTEST_SKIP() << "a checker in front of the tool holds descriptors";
  for (int i = 0; i < 40; ++i) {
    buildDeb(repo("pool/main/m/many" + std::to_string(i) + "_1_amd64.deb"),
             controlFor("many" + std::to_string(i), "1", "amd64"));
  }
  expectSoundArchive(run({}, {"prlimit", "--nofile=48", "--"}));
  // A soft limit below that is raised to the hard one, as far as it goes.
  expectSoundArchive(run({}, {"prlimit", "--nofile=20:4096", "--"}));
}

// The published copies are checked while the scan runs: those checks take
// descriptors too, and a run over a published tree must still fit in 48.
TEST_F(LimitsTest, FewDescriptorsSufficeOverAPublishedTree) {
  const char* wrapper = std::getenv("MKAPTREPO_TEST_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0') GTEST_SKIP() << "a checker in front of the tool holds descriptors";
  for (int i = 0; i < 300; ++i) {
    buildDeb(repo("pool/main/m/many" + std::to_string(i) + "_1_amd64.deb"),
             controlFor("many" + std::to_string(i), "1", "amd64"));
  }
  ASSERT_EQ(run().exitStatus, 0);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    expectSoundArchive(run({"MKAPTREPO_CACHE=off"}, {"prlimit", "--nofile=48", "--"}));
  }
}

// Too few descriptors for a run: it fails with its line, and the staging
// tree still goes, though removing it needs descriptors of its own.
TEST_F(LimitsTest, TooFewDescriptorsFailWithALineAndLeaveNothing) {
  const char* wrapper = std::getenv("MKAPTREPO_TEST_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0') GTEST_SKIP() << "a checker in front of the tool holds descriptors";
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  for (const char* limit : {"--nofile=18", "--nofile=20", "--nofile=24"}) {
    SCOPED_TRACE(limit);
    const ToolRun result = run({}, {"prlimit", limit, "--"});
    EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
    ASSERT_FALSE(result.messages().empty());
    EXPECT_NE(result.messages().back().find("too many open files"), std::string::npos) << result.stderrText;
    EXPECT_EQ(distsSnapshot(), published);
    EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "sid\n");
  }
}

// Each thread used to reserve RLIMIT_STACK (8 MiB) and a 64 MiB malloc
// arena, so that a worker per core did not fit: the run aborted.
TEST_F(LimitsTest, SmallAddressSpaceMeansFewerWorkersNotAnAbort) {
  if (!addressSpaceLimitsApply()) GTEST_SKIP() << "sanitizers or a checker reserve more than the limit";
  for (const char* limit : {"--as=134217728", "--as=67108864"}) {
    SCOPED_TRACE(limit);
    expectSoundArchive(run({}, {"prlimit", limit, "--"}));
  }
}

// The process limit counts every thread and child of the user: a run by a
// user of its own, as under cron, with room for a few of each.
TEST_F(LimitsTest, FewProcessesMeanFewerWorkersNotAnAbort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as a user with nothing else running";
  // A user no process on this machine runs as, so that the limit counts this run alone.
  const std::string user = std::to_string(3'900'000 + ::getpid() % 100'000);
  shell("chown -R " + user + ":" + user + " " + shellQuote(dir_.path()));
  // dpkg-deb alone takes up to three processes and a thread per online CPU.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (long room : {8L, 30L}) {
    const std::string limit = "--nproc=" + std::to_string(cpus + room);
    SCOPED_TRACE(limit);
    expectSoundArchive(run({}, {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "prlimit", limit,
                                "--"}));
  }
}

// ulimit -s bounds the main thread alone, which only waits: 20 KiB here,
// near the 16 KiB that the dynamic loader, the tool and the shell start
// with, and which the shell does not always get by with. The children get
// their usual stack back (bzip2 itself needs 24 KiB): the limit is the soft
// one, which each raises through a wrapper.
TEST_F(LimitsTest, SmallStackLimitIsEnough) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own start needs a larger stack";
#endif
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"bzip2", "/usr/bin/bzip2"}, {"dpkg-deb", "/usr/bin/dpkg-deb"},
      {"gpg", repo("fake-gpg/gpg")}, {"gpgv", repo("fake-gpg/gpgv")}};
  for (const auto& [name, program] : programs) {
    writeScript(repo("roomy/" + name), "exec prlimit --stack=8388608: -- " + shellQuote(program) + " \"$@\"\n");
  }
  expectSoundArchive(run({"PATH=" + repo("roomy") + ":" + std::getenv("PATH")},
                         {"prlimit", "--stack=20480:unlimited", "--"}));
}

// A write past RLIMIT_FSIZE fails with its line instead of SIGXFSZ killing
// the run; the published archive stays as it was, and nothing is left.
TEST_F(LimitsTest, FileSizeLimitFailsTheWriteWithALine) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  buildDeb(repo("pool/main/b/more_1_amd64.deb"), controlFor("more", "1", "amd64"));
  // The log goes through a pipe: a file it went to would be cut at the limit too.
  writeScript(repo("piped"), "{ \"$@\" 2>&1 >/dev/null; echo $? > " + shellQuote(repo("status")) +
                                 "; } | cat >&2\nexit $(cat " + shellQuote(repo("status")) + ")\n");
  struct Case {
    const char* limit;
    std::string line;
  } cases[] = {
      // Less than the copy of a package dpkg-deb is given.
      {"--fsize=200", "Failed to scan .deb files: write copy of pool/main/a/app_1_amd64.deb: file too large"},
      // Room for the indexes, not for the Release that lists them all.
      {"--fsize=1500",
       "Failed to generate or sign Release file: failed to write Release file: write dists/sid/Release: file too "
       "large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const ToolRun result = run({}, {repo("piped"), "prlimit", c.limit, "--"});
    EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
    ASSERT_FALSE(result.messages().empty());
    EXPECT_EQ(result.messages().back(), c.line) << result.stderrText;
    EXPECT_FALSE(exists(repo("dists/.sid.staging")));
    EXPECT_EQ(distsSnapshot(), published);
  }
}
