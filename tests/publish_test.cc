// End-to-end: what clients are served while runs come and go. A run builds
// its tree beside the published one and swaps it in whole; a run that fails,
// is stopped or is killed leaves the published tree as it was; index files
// stay fetchable by digest for a while after a newer Release stops naming them.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

constexpr const char* kStaging = "dists/.sid.staging";
// The key the fake gpg signs with.

class PublishTest : public RepositoryTest {
 protected:
  void SetUp() override {
    buildDeb(repo("pool/main/a/app_1_amd64.deb"), controlFor("app", "1", "amd64"));
    buildDeb(repo("pool/main/d/docs_1_all.deb"), controlFor("docs", "1", "all"));
  }

  std::string pathWith(const std::string& fakes) const {
    return "PATH=" + repo(fakes) + ":" + repo("fake-gpg") + ":" + std::getenv("PATH");
  }

  // The tool started in the background with its standard error in `log`.
  pid_t start(const std::vector<std::string>& environment, const std::string& log) const {
    std::string command = "cd " + shellQuote(dir_.path()) + " && exec env";
    for (const std::string& entry : environment) command += " " + shellQuote(entry);
    command += " " + shellQuote(MKAPTREPO_BINARY) + " 2>" + shellQuote(repo(log));
    return spawnAsShellWould({"/bin/sh", "-c", command});
  }

  // Checks the published tree as a client would: every file the Release
  // lists has the listed digest, under its name and by digest.
  void expectConsistent() const {
    const std::string dist = shellQuote(repo("dists/sid"));
    shell("cd " + dist + " && sed -n '/^SHA256:/,$p' Release | tail -n +2 | "
          "while read -r sum size name; do"
          "  echo \"$sum  $name\" | sha256sum -c --quiet - || exit 1;"
          "  cmp -s \"$name\" \"${name%/*}/by-hash/SHA256/$sum\" || exit 1;"
          "done");
    EXPECT_EQ(readFile(repo("dists/sid/InRelease")), fakeClearSigned(readFile(repo("dists/sid/Release"))));
  }
};

}  // namespace

TEST_F(PublishTest, FailedRunsLeaveThePublishedTreeAsItWas) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  const std::string appPackage = readFile(repo("pool/main/a/app_1_amd64.deb"));
  const std::string usualGpg = "exec " + shellQuote(repo("fake-gpg/gpg")) + " \"$@\"\n";
  const std::string usualGpgCall = shellQuote(repo("fake-gpg/gpg")) + " \"$@\"";
  // A changed amd64 index, compressed by a bzip2 that says it succeeded
  // whatever it wrote (the others take over the published copies).
  const auto bzip2Writing = [&](const std::string& body) {
    return [&, body] {
      writeFile(repo("pool/main/z/zz_1_amd64.deb"), appPackage);
      writeScript(repo("fakes/bzip2"), "for last; do :; done\n" + body + "\nexit 0\n");
    };
  };
  const std::string badCopy =
      "Failed to bzip2 Packages file for amd64: dists/sid/main/binary-amd64/Packages.bz2 does not decompress to its "
      "Packages: ";

  struct Case {
    const char* step;
    std::function<void()> arrange;
    std::vector<std::string> environment;
    std::string wantFatalStart;
  } cases[] = {
      {"scan: a truncated upload",
       [&] { writeFile(repo("pool/main/z/zz_1_amd64.deb"), appPackage.substr(0, appPackage.size() / 2)); },
       {},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/main/z/zz_1_amd64.deb: exit status 2"},
      {"write: a file in the way of an index",
       [&] {
         writeScript(repo("fakes/dpkg-deb"), "touch " + std::string(kStaging) +
                                                 "/dists/sid/main/binary-arm64/Packages\nexec /usr/bin/dpkg-deb \"$@\"\n");
       },
       {},
       "Failed to write Packages file for arm64: open dists/sid/main/binary-arm64/Packages: file exists"},
      {"compress: bzip2 fails",
       [&] {
         // A changed index: those that come out as published take over the published copies.
         writeFile(repo("pool/main/z/zz_1_amd64.deb"), appPackage);
         writeScript(repo("fakes/bzip2"), "exit 1\n");
       },
       {},
       "Failed to bzip2 Packages file for amd64: command '"},
      {"compress: bzip2 writes garbage", bzip2Writing("echo 'not compressed at all'"), {}, badCopy + "not bzip2 data"},
      {"compress: bzip2 cuts its stream short", bzip2Writing("/usr/bin/bzip2 -c \"$last\" | head -c 100"), {},
       badCopy + "the stream is cut short"},
      {"compress: bzip2 writes nothing", bzip2Writing(""), {}, badCopy + "not bzip2 data"},
      {"compress: bzip2 writes gzip data", bzip2Writing("gzip -n -c \"$last\""), {}, badCopy + "not bzip2 data"},
      {"sign: gpg cannot sign",
       [&] { writeScript(repo("fakes/gpg"), "case \" $* \" in *' --clearsign '*) exit 2;; esac\n" + usualGpg); },
       {},
       "Failed to generate or sign Release file: failed to create InRelease: command '"},
      {"sign: another key signed",
       [&] {
         writeScript(repo("fakes/gpg"), "case \" $* \" in *' --clearsign '*) " + usualGpgCall +
                                            " | sed 's/ [0-9A-F]*$/ " + std::string(40, 'F') + "/';; esac\n" + usualGpg);
       },
       {},
       "Failed to generate or sign Release file: signature in dists/sid/InRelease was made by key " +
           std::string(40, 'F') + ", not by signing key 8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19"},
      {"sign: a digest apt refuses",
       [&] {
         writeScript(repo("fakes/gpg"), "case \" $* \" in *' --clearsign '*) " + usualGpgCall +
                                            " | sed 's/ 10 01 / 2 01 /';; esac\n" + usualGpg);
       },
       {},
       "Failed to generate or sign Release file: signature in dists/sid/InRelease uses digest algorithm SHA1, which "
       "apt refuses: SHA256 or stronger is needed"},
      {"settings: a retention that is no number", [] {}, {"MKAPTREPO_BY_HASH_RETENTION=soon"},
       "Failed to read settings: MKAPTREPO_BY_HASH_RETENTION is not a number of seconds: soon"},
      {"settings: an empty pool allowed in other words", [] {}, {"MKAPTREPO_ALLOW_EMPTY=true"},
       "Failed to read settings: MKAPTREPO_ALLOW_EMPTY is not yes or no: true"},
      // The key is shown in the log: a line feed in it would forge a line.
      {"settings: a signing key with a line feed", [] {},
       {"MKAPTREPO_SIGNING_KEY=8C41E07B\n2026/01/01 00:00:00 --- Repository generation complete! ---"},
       "Failed to read settings: MKAPTREPO_SIGNING_KEY is not a key fingerprint, key ID or user ID: it holds a "
       "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    shell("rm -rf " + shellQuote(repo("fakes")) + " " + shellQuote(repo("pool/main/z")) + " && mkdir " +
          shellQuote(repo("fakes")));
    c.arrange();
    std::vector<std::string> environment = {pathWith("fakes")};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    ToolRun result = run(environment);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.stderrText.find(" " + c.wantFatalStart), std::string::npos) << result.stderrText;
    EXPECT_EQ(distsSnapshot(), published);
    EXPECT_FALSE(exists(repo(kStaging)));
    EXPECT_EQ(result.stderrText.find("Repository generation complete"), std::string::npos);
  }
}

// A pool/ that is the mount point of a disk that did not mount is empty: the
// archive clients have stays unless the setting allows an empty one.
TEST_F(PublishTest, AnEmptyPoolDoesNotReplaceAFullArchive) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  shell("mv " + shellQuote(repo("pool")) + " " + shellQuote(repo("unmounted")) + " && mkdir " +
        shellQuote(repo("pool")));
  for (const std::vector<std::string>& environment :
       {std::vector<std::string>{}, std::vector<std::string>{"MKAPTREPO_ALLOW_EMPTY=no"}}) {
    ToolRun refused = run(environment);
    EXPECT_EQ(refused.exitStatus, 1);
    const std::vector<std::string> messages = refused.messages();
    ASSERT_GE(messages.size(), 2u) << refused.stderrText;
    EXPECT_EQ(messages[messages.size() - 2], "Found 0 total .deb packages.");
    EXPECT_EQ(messages.back(), "Refusing to replace an archive of 2 packages with an empty one: pool/ holds no "
                               "packages (set AllowEmpty: yes in mkaptrepo.conf, or MKAPTREPO_ALLOW_EMPTY=yes, to allow it)");
    EXPECT_EQ(distsSnapshot(), published);
    EXPECT_FALSE(exists(repo(kStaging)));
  }

  // Asked for: an empty archive, and from then on an empty pool replaces
  // nothing that lists a package, as on a first run.
  ToolRun emptied = run({"MKAPTREPO_ALLOW_EMPTY=yes"});
  ASSERT_EQ(emptied.exitStatus, 0) << emptied.stderrText;
  expectConsistent();
  for (const char* arch : {"amd64", "riscv64", "arm64", "all"}) {
    EXPECT_EQ(readFile(repo(std::string("dists/sid/main/binary-") + arch + "/Packages")), "") << arch;
  }
  ToolRun again = run();
  EXPECT_EQ(again.exitStatus, 0) << again.stderrText;
  shell("rm -rf " + shellQuote(repo("dists")));
  ToolRun first = run();
  EXPECT_EQ(first.exitStatus, 0) << first.stderrText;
  expectConsistent();
}

TEST_F(PublishTest, StoppedOrKilledAtEachStep) {
  ASSERT_EQ(run().exitStatus, 0);
  std::string published = distsSnapshot();
  // A program whose first call notes its process and holds still for a
  // while before it does its work: the moment the run is stopped or killed.
  // (Packages are read, and indexes compressed, several at a time.)
  const auto gate = [&](const std::string& program, const std::string& when, const std::string& real) {
    const std::string pidFile = shellQuote(repo("gate.pid"));
    writeScript(repo("gated/" + program),
                when + " mkdir " + shellQuote(repo("gated/once")) + " 2>/dev/null; then echo $$ > " + pidFile +
                    ".new && mv " + pidFile + ".new " + pidFile +
                    "; i=0; while [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done; fi\nexec " + real + " \"$@\"\n");
  };
  struct Step {
    const char* name;
    const char* program;
    std::string when;
    std::string real;
  } steps[] = {
      {"scan", "dpkg-deb", "if", "/usr/bin/dpkg-deb"},
      {"compress", "bzip2", "if", "/usr/bin/bzip2"},
      {"sign", "gpg", "if case \" $* \" in *' --clearsign '*) true;; *) false;; esac &&", repo("fake-gpg/gpg")},
  };
  int added = 0;
  for (const Step& step : steps) {
    for (int signal : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(std::string(step.name) + (signal == SIGKILL ? ", killed" : ", stopped"));
      shell("rm -rf " + shellQuote(repo("gated")) + " " + shellQuote(repo("gate.pid")));
      gate(step.program, step.when, step.real);
      // A package more each time, so that every index is compressed anew.
      shell("mkdir -p " + shellQuote(repo("pool/main/z")) + " && cp " + shellQuote(repo("pool/main/a/app_1_amd64.deb")) +
            " " + shellQuote(repo("pool/main/z/z" + std::to_string(++added) + "_amd64.deb")));
      const pid_t tool = start({pathWith("gated")}, "tool.log");
      ASSERT_TRUE(eventually([&] { return exists(repo("gate.pid")); }));
      ::kill(tool, signal);
      const int status = waitFor(tool);
      ::kill(std::stoi(readFile(repo("gate.pid"))), SIGKILL);
      // Whatever a killed run left is beside the published tree, never in it.
      EXPECT_EQ(distsSnapshot(), published);
      if (signal == SIGTERM) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        ToolRun stopped;
        stopped.stderrText = readFile(repo("tool.log"));
        ASSERT_FALSE(stopped.messages().empty());
        EXPECT_EQ(stopped.messages().back(), "Stopped by signal: terminated");
      } else {
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        ToolRun next = run();
        ASSERT_EQ(next.exitStatus, 0) << next.stderrText;
        expectConsistent();
        published = distsSnapshot();
      }
      EXPECT_FALSE(exists(repo(kStaging)));
    }
  }
}

TEST_F(PublishTest, IndexesStayFetchableByDigestForTheRetentionWindow) {
  const std::vector<std::string> retention = {"MKAPTREPO_BY_HASH_RETENTION=2"};
  const std::string amd64 = repo("dists/sid/main/binary-amd64");
  const auto digestOf = [&](const std::string& name) {
    return shellOutput("sha256sum " + shellQuote(amd64 + "/" + name) + " | cut -c1-64 | tr -d '\\n'");
  };
  ASSERT_EQ(run(retention).exitStatus, 0);
  const std::string first = readFile(amd64 + "/Packages.gz");
  const std::string firstDigest = digestOf("Packages.gz");
  expectConsistent();

  buildDeb(repo("pool/main/b/base_1_amd64.deb"), controlFor("base", "1", "amd64"));
  ASSERT_EQ(run(retention).exitStatus, 0);
  expectConsistent();
  const std::string secondDigest = digestOf("Packages.gz");
  ASSERT_NE(secondDigest, firstDigest);
  // A client that read the first InRelease still gets the bytes it names.
  EXPECT_EQ(readFile(amd64 + "/by-hash/SHA256/" + firstDigest), first);
  EXPECT_NE(readFile(amd64 + "/by-hash/superseded").find(firstDigest + " "), std::string::npos);
  EXPECT_EQ(readFile(repo("dists/sid/Release")).find("by-hash"), std::string::npos);

  // Past the window the first generation goes; the second, current until
  // this run, stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  buildDeb(repo("pool/main/c/cli_1_amd64.deb"), controlFor("cli", "1", "amd64"));
  ASSERT_EQ(run(retention).exitStatus, 0);
  expectConsistent();
  EXPECT_FALSE(exists(amd64 + "/by-hash/SHA256/" + firstDigest));
  EXPECT_TRUE(exists(amd64 + "/by-hash/SHA256/" + secondDigest));

  // The same input again: the same index files, the same Release but its
  // date; nothing that was current is listed as superseded.
  const std::string indexes = shellOutput("cd " + shellQuote(amd64) + " && sha256sum Packages*");
  const std::string release = readFile(repo("dists/sid/Release"));
  ASSERT_EQ(run(retention).exitStatus, 0);
  EXPECT_EQ(shellOutput("cd " + shellQuote(amd64) + " && sha256sum Packages*"), indexes);
  const auto withoutDate = [](std::string text) {
    const size_t date = text.find("Date: ");
    return text.erase(date, text.find('\n', date) - date);
  };
  EXPECT_EQ(withoutDate(readFile(repo("dists/sid/Release"))), withoutDate(release));
  EXPECT_EQ(readFile(amd64 + "/by-hash/superseded").find(digestOf("Packages.gz")), std::string::npos);
  expectConsistent();
}

// An index directory that a change of Architectures or Component drops
// keeps what the replaced Release named fetchable by digest for the window,
// as any replaced index does.
TEST_F(PublishTest, IndexesOfADroppedArchitectureOrComponentStayFetchableByDigest) {
  const std::vector<std::string> retention = {"MKAPTREPO_BY_HASH_RETENTION=2"};
  const auto digestOf = [&](const std::string& path) {
    return shellOutput("sha256sum " + shellQuote(path) + " | cut -c1-64 | tr -d '\\n'");
  };
  ASSERT_EQ(run(retention).exitStatus, 0);
  const std::string amd64 = repo("dists/sid/main/binary-amd64");
  const std::string amd64Index = readFile(amd64 + "/Packages.gz");
  const std::string amd64Digest = digestOf(amd64 + "/Packages.gz");

  writeFile(repo("mkaptrepo.conf"), "Architectures: arm64 riscv64 all\n");
  ToolRun dropped = run(retention);
  ASSERT_EQ(dropped.exitStatus, 0) << dropped.stderrText;
  EXPECT_EQ(readFile(amd64 + "/by-hash/SHA256/" + amd64Digest), amd64Index);
  EXPECT_FALSE(exists(amd64 + "/Packages"));
  const std::string arm64 = repo("dists/sid/main/binary-arm64");
  const std::string arm64Index = readFile(arm64 + "/Packages.gz");
  const std::string arm64Digest = digestOf(arm64 + "/Packages.gz");

  writeFile(repo("mkaptrepo.conf"), "Architectures: arm64 riscv64 all\nComponent: contrib\n");
  ASSERT_EQ(run(retention).exitStatus, 0);
  EXPECT_EQ(readFile(arm64 + "/by-hash/SHA256/" + arm64Digest), arm64Index);
  EXPECT_EQ(readFile(amd64 + "/by-hash/SHA256/" + amd64Digest), amd64Index);
  EXPECT_TRUE(exists(repo("dists/sid/contrib/binary-arm64/Packages")));

  // Past the window they go, as any replaced index does.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  ASSERT_EQ(run(retention).exitStatus, 0);
  EXPECT_FALSE(exists(amd64 + "/by-hash/SHA256/" + amd64Digest));
  EXPECT_FALSE(exists(arm64 + "/by-hash/SHA256/" + arm64Digest));
  // With nothing left in them, the dropped directories are gone too.
  EXPECT_FALSE(exists(repo("dists/sid/main")));
}

// The files a tree stops naming are dated by the switch that publishes it,
// not by any earlier step of its run: a slow flush before the switch takes
// nothing from the window. The switch's own time is the one the file system
// gave the tree's directory as it was renamed into place.
TEST_F(PublishTest, SupersededIndexesAreDatedByTheSwitchThatReplacedThem) {
  const std::string amd64 = repo("dists/sid/main/binary-amd64");
  const auto digestOf = [&](const std::string& name) {
    return shellOutput("sha256sum " + shellQuote(amd64 + "/" + name) + " | cut -c1-64 | tr -d '\\n'");
  };
  ASSERT_EQ(run().exitStatus, 0);
  const std::string firstDigest = digestOf("Packages.gz");
  buildDeb(repo("pool/main/b/base_1_amd64.deb"), controlFor("base", "1", "amd64"));
  ASSERT_EQ(run().exitStatus, 0);
  // Until this tree was published, the first index was current.
  EXPECT_NE(readFile(amd64 + "/by-hash/superseded").find(firstDigest + " published\n"), std::string::npos);
  struct stat published;
  ASSERT_EQ(::stat(repo("dists/sid").c_str(), &published), 0);
  const long switched = published.st_ctim.tv_sec;

  const std::string secondDigest = digestOf("Packages.gz");
  buildDeb(repo("pool/main/c/cli_1_amd64.deb"), controlFor("cli", "1", "amd64"));
  ASSERT_EQ(run().exitStatus, 0);
  const std::string record = readFile(amd64 + "/by-hash/superseded");
  EXPECT_NE(record.find(firstDigest + " " + std::to_string(switched) + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find(secondDigest + " published\n"), std::string::npos) << record;
  expectConsistent();
}

TEST_F(PublishTest, ATreeLeftAsideByAKilledRunIsPutBack) {
  // Where the exchange is missing, the published tree is renamed aside before
  // the new one comes; a run killed in between leaves it there. The next run,
  // even one that fails, serves it again before it removes anything.
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  // Never through a link: a staging name that leads elsewhere is only removed.
  writeFile(repo("elsewhere/dists/sid.replaced/Release"), "not ours");
  shell("mv " + shellQuote(repo("dists/sid")) + " " + shellQuote(repo("kept")));
  makeSymlink(repo("elsewhere"), repo(kStaging));
  writeFile(repo("pool/main/z/zz_1_amd64.deb"), "not a package");
  EXPECT_EQ(run().exitStatus, 1);
  EXPECT_EQ(readFile(repo("elsewhere/dists/sid.replaced/Release")), "not ours");
  EXPECT_FALSE(exists(repo("dists/sid")));
  EXPECT_FALSE(exists(repo(kStaging)));
  shell("mv " + shellQuote(repo("kept")) + " " + shellQuote(repo("dists/sid")));

  shell("mkdir -p " + shellQuote(repo(kStaging) + "/dists") + " && mv " + shellQuote(repo("dists/sid")) + " " +
        shellQuote(repo(kStaging) + "/dists/sid.replaced"));
  ToolRun result = run();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(distsSnapshot(), published);
  EXPECT_FALSE(exists(repo(kStaging)));
}

// A re-run compresses only the indexes that changed, takes over the published
// copies of the others, and comes out byte for byte (and mode for mode) as a run
// from scratch.
TEST_F(PublishTest, UnchangedIndexesTakeOverThePublishedCopies) {
  // bzip2 notes each index it compresses.
  writeScript(repo("noting/bzip2"), "for last; do :; done\necho \"$last\" >> " + shellQuote(repo("bzipped")) +
                                        "\nexec /usr/bin/bzip2 \"$@\"\n");
  const auto compressed = [&] {
    ToolRun result = run({pathWith("noting")});
    EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
    std::string noted = exists(repo("bzipped")) ? readFile(repo("bzipped")) : "";
    ::unlink(repo("bzipped").c_str());
    std::vector<std::string> archs;
    std::istringstream lines(noted);
    for (std::string line; std::getline(lines, line);) {
      archs.push_back(line.substr(line.find("binary-") + 7, line.rfind('/') - line.find("binary-") - 7));
    }
    std::sort(archs.begin(), archs.end());
    return archs;
  };
  ASSERT_EQ(compressed(), (std::vector<std::string>{"all", "amd64", "arm64", "riscv64"}));
  const std::string arm64 = repo("dists/sid/main/binary-arm64/");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> wantCompressed;
  } cases[] = {
      {"nothing changed", [] {}, {}},
      {"an amd64 package added",
       [&] { buildDeb(repo("pool/main/b/base_1_amd64.deb"), controlFor("base", "1", "amd64")); }, {"amd64"}},
      {"an all package added",
       [&] { buildDeb(repo("pool/main/e/extra_1_all.deb"), controlFor("extra", "1", "all")); },
       {"all", "amd64", "arm64", "riscv64"}},
      {"a published copy altered in place", [&] { shell("printf x >> " + shellQuote(arm64 + "Packages.bz2")); },
       {"arm64"}},
      {"a published copy that is no bzip2 data, as the Release lists it",
       [&] {
         // What a bzip2 that failed without saying so left, published by a
         // run that did not read its copies back.
         const std::string dist = repo("dists/sid");
         shell("cd " + shellQuote(dist) + " && printf 'not bzip2 data' > main/binary-arm64/Packages.bz2 &&"
               " sum=$(sha256sum main/binary-arm64/Packages.bz2 | cut -c1-64) &&"
               " sed -i \"/^SHA256:/,\\$ s| [0-9a-f]* [0-9]* main/binary-arm64/Packages.bz2\\$| $sum 14"
               " main/binary-arm64/Packages.bz2|\" Release");
         ASSERT_NE(readFile(dist + "/Release").find(" 14 main/binary-arm64/Packages.bz2\n"), std::string::npos);
       },
       {"arm64"}},
      {"a published copy with the mode of another umask",
       [&] { ::chmod((arm64 + "Packages.gz").c_str(), 0600); }, {"arm64"}},
      // Another time in its header: the same size, the same Packages when
      // unpacked, other bytes than the Release lists.
      {"a published copy changed at the same size",
       [&] {
         shell("printf '\\001' | dd of=" + shellQuote(arm64 + "Packages.gz") +
               " bs=1 seek=4 count=1 conv=notrunc status=none");
         ASSERT_EQ(shell("gzip -dc " + shellQuote(arm64 + "Packages.gz") + " | cmp -s - " +
                         shellQuote(arm64 + "Packages")),
                   0);
       },
       {"arm64"}},
      {"a published copy replaced by a link",
       [&] { shell("cd " + shellQuote(arm64) + " && mv Packages.gz moved.gz && ln -s moved.gz Packages.gz"); },
       {"arm64"}},
      {"a published Release without its SHA256 section",
       [&] { shell("cd " + shellQuote(repo("dists/sid")) + " && sed -i '/^SHA256:/,$d' Release"); },
       {"all", "amd64", "arm64", "riscv64"}},
      {"no published Release", [&] { ::unlink(repo("dists/sid/Release").c_str()); },
       {"all", "amd64", "arm64", "riscv64"}},
  };
  std::vector<Case> table(std::begin(cases), std::end(cases));
  // A copy of another owner keeps that owner: clients of a server that
  // reads as this user might not read it. Only root can make one.
  if (::geteuid() == 0) {
    table.push_back({"a published copy of another owner",
                     [&] { ASSERT_EQ(::chown((arm64 + "Packages.bz2").c_str(), 4321, 4321), 0); }, {"arm64"}});
  }
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(compressed(), c.wantCompressed);
    expectConsistent();
    // The same pool from scratch gives the same indexes and Release, but its date.
    TempDir scratch;
    shell("cp -a " + shellQuote(repo("pool")) + " " + shellQuote(scratch.path()));
    ToolRun fresh = runTool(MKAPTREPO_BINARY, scratch.path(), {pathWith("noting")});
    ASSERT_EQ(fresh.exitStatus, 0) << fresh.stderrText;
    ::unlink(repo("bzipped").c_str());
    const std::string listing = " && find dists/sid -path '*/by-hash' -prune -o -type f ! -name '*Release*' -print0 |"
                                " sort -z | xargs -0 sha256sum && grep -v '^Date: ' dists/sid/Release"
                                " && find dists/sid -path '*/by-hash' -prune -o -type f -printf '%m %p\\n' | sort";
    EXPECT_EQ(shellOutput("cd " + shellQuote(dir_.path()) + listing),
              shellOutput("cd " + shellQuote(scratch.path()) + listing));
  }
}
