// End-to-end: every program the run starts is bounded in time and in what
// is kept of its output, and the wait for the repository lock is bounded
// and names the holder. Each failure leaves the published archive as it was.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

class BoundsTest : public RepositoryTest {
 protected:
  void SetUp() override {
    buildDeb(repo("pool/main/a/app_1_amd64.deb"), controlFor("app", "1", "amd64"));
    buildDeb(repo("pool/main/d/doc_1_all.deb"), controlFor("doc", "1", "all"));
  }

  // The usual fakes behind the directory `fakes`, which shadows some of them.
  std::string pathWith(const std::string& fakes) const {
    return "PATH=" + repo(fakes) + ":" + repo("fake-gpg") + ":" + std::getenv("PATH");
  }

  // A guard only: a run that a bound fails to end fails the test instead of
  // holding the suite.
  ToolRun guardedRun(const std::vector<std::string>& environment) {
    writeScript(repo("guarded"), "exec timeout 120 " + shellQuote(MKAPTREPO_BINARY) + "\n");
    std::vector<std::string> full = {"PATH=" + repo("fake-gpg") + ":" + std::getenv("PATH")};
    full.insert(full.end(), environment.begin(), environment.end());
    return runTool(repo("guarded"), dir_.path(), full);
  }

  // What a failed run must leave: the archive published before it, and no
  // staging or check directory beside it.
  void expectArchiveAsBefore(const std::string& published) const {
    EXPECT_EQ(distsSnapshot(), published);
    EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "sid\n");
  }
};

std::string pathOf(const std::string& program) { return shellOutput("printf %s \"$(command -v " + program + ")\""); }

// The processes whose command line holds `text`, by pid.
std::vector<std::string> processesNaming(const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string commandLine = readFile("/proc/" + pid + "/cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    if (commandLine.find(text) != std::string::npos) found.push_back(pid + ": " + commandLine);
  }
  return found;
}

const std::string kKey = "8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19";
const std::string kSignFailed = "Failed to generate or sign Release file: ";

}  // namespace

// A program that never ends, at each step that starts one, with its bound
// set to one second: the run fails with the command that did not end. So
// does one whose answer on its standard output does not end.
TEST_F(BoundsTest, ProgramsPastTheirBoundsFailTheRun) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  // A package since, so that the amd64 index changes and is compressed anew.
  buildDeb(repo("pool/main/t/tool_1_amd64.deb"), controlFor("tool", "1", "amd64"));

  // Not exec'd: the shell, which names the test's directory, stays with its child.
  const std::string hang = "sleep 600\n";
  const std::string usualGpg = "exec " + shellQuote(repo("fake-gpg/gpg")) + " \"$@\"\n";
  writeScript(repo("hanging-dpkg-deb/dpkg-deb"), hang);
  writeScript(repo("hanging-bzip2/bzip2"), hang);
  writeScript(repo("hanging-signing/gpg"), "case \" $* \" in *' --clearsign '*) " + hang + "exit;; esac\n" + usualGpg);
  writeScript(repo("hanging-export/gpg"), "case \" $* \" in *' --export '*) " + hang + "exit;; esac\n" + usualGpg);
  writeScript(repo("hanging-gpgv/gpgv"), hang);
  writeScript(repo("chatty-signing/gpg"), "case \" $* \" in *' --clearsign '*) exec yes '[GNUPG:] NOISE';; esac\n" +
                                              usualGpg);
  writeScript(repo("endless-export/gpg"), "case \" $* \" in *' --export '*) exec cat /dev/zero;; esac\n" + usualGpg);
  const std::string gpgvArguments =
      " --homedir dists/.sid.verify --ignore-time-conflict --status-fd 1 --keyring dists/.sid.verify/signing-key.gpg"
      " --output dists/.sid.verify/InRelease.text dists/sid/InRelease";
  struct Case {
    const char* name;
    std::string fakes;
    std::string setting;
    std::string wantTail;  // the fatal line and what follows it
  } cases[] = {
      {"dpkg-deb", "hanging-dpkg-deb", "MKAPTREPO_DPKG_DEB_TIMEOUT=1",
       "Failed to scan .deb files: failed to run dpkg-deb on pool/main/a/app_1_amd64.deb: timed out after 1 s\n"},
      {"bzip2", "hanging-bzip2", "MKAPTREPO_BZIP2_TIMEOUT=1",
       "Failed to bzip2 Packages file for amd64: command '" + repo("hanging-bzip2/bzip2") +
           " -c dists/sid/main/binary-amd64/Packages' failed: did not end within 1 s\n"},
      {"gpg signing", "hanging-signing", "MKAPTREPO_GPG_TIMEOUT=1",
       kSignFailed + "failed to create InRelease: command '" + repo("hanging-signing/gpg") +
           " --batch --pinentry-mode error --status-fd 1 --default-key " + kKey +
           " --clearsign -o dists/sid/InRelease dists/sid/Release' failed: did not end within 1 s\n"},
      {"gpg key export", "hanging-export", "MKAPTREPO_GPG_TIMEOUT=1",
       kSignFailed + "failed to export signing key " + kKey + ": command '" + repo("hanging-export/gpg") +
           " --batch --export -- " + kKey + "' failed: did not end within 1 s\n"},
      {"gpgv", "hanging-gpgv", "MKAPTREPO_GPG_TIMEOUT=1",
       kSignFailed + "failed to verify dists/sid/InRelease: command '" + repo("hanging-gpgv/gpgv") + gpgvArguments +
           "' failed: did not end within 1 s\n"},
      {"gpg status output", "chatty-signing", "MKAPTREPO_GPG_TIMEOUT=60",
       kSignFailed + "failed to create InRelease: command '" + repo("chatty-signing/gpg") +
           " --batch --pinentry-mode error --status-fd 1 --default-key " + kKey +
           " --clearsign -o dists/sid/InRelease dists/sid/Release' failed: output larger than 1 MiB\n"},
      {"gpg key export output", "endless-export", "MKAPTREPO_GPG_TIMEOUT=60",
       kSignFailed + "failed to export signing key " + kKey + ": command '" + repo("endless-export/gpg") +
           " --batch --export -- " + kKey + "' failed: output larger than 16 MiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun result = guardedRun({pathWith(c.fakes), c.setting});
    EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
    EXPECT_TRUE(result.stderrText.ends_with(" " + c.wantTail)) << result.stderrText;
    expectArchiveAsBefore(published);
    // Each program the bound ended went with its process group (its shell
    // names the directory; the 600 s outlast the wait).
    EXPECT_TRUE(eventually([&] { return processesNaming(dir_.path()).empty(); }))
        << ::testing::PrintToString(processesNaming(dir_.path()));
  }
}

// The settings file sets the bounds as the variables do.
TEST_F(BoundsTest, TheSettingsFileSetsTheBounds) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  buildDeb(repo("pool/main/t/tool_1_amd64.deb"), controlFor("tool", "1", "amd64"));
  writeScript(repo("hanging-bzip2/bzip2"), "sleep 600\n");
  writeFile(repo("mkaptrepo.conf"), "Bzip2Timeout: 1\n");
  ToolRun result = guardedRun({pathWith("hanging-bzip2")});
  EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
  EXPECT_TRUE(result.stderrText.ends_with(" Failed to bzip2 Packages file for amd64: command '" +
                                          repo("hanging-bzip2/bzip2") +
                                          " -c dists/sid/main/binary-amd64/Packages' failed: did not end within 1 s\n"))
      << result.stderrText;
  expectArchiveAsBefore(published);
  EXPECT_TRUE(eventually([&] { return processesNaming(dir_.path()).empty(); }));
}

// A gpg that says 200 MB on its standard error, then fails: what it said is
// read to its end and kept only in part, so the run fails with its line and
// stays small.
TEST_F(BoundsTest, FloodedStandardErrorIsCutAndTheRunStaysSmall) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  writeScript(repo("flooding/gpg"),
              "case \" $* \" in *' --clearsign '*)\n"
              "  yes 'gpg: noise' | head -c 200000000 >&2; exit 2;;\nesac\n"
              "exec " + shellQuote(repo("fake-gpg/gpg")) + " \"$@\"\n");
  constexpr long kSmallKiB = 100 * 1024;  // the flood is twice that
  rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &before), 0);
  ASSERT_LT(before.ru_maxrss, kSmallKiB);

  ToolRun result = guardedRun({pathWith("flooding")});
  rusage after {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &after), 0);
  EXPECT_EQ(result.exitStatus, 1);
  std::string kept;
  while (kept.size() < 65536) kept += "gpg: noise\n";
  kept.resize(65536);
  EXPECT_TRUE(result.stderrText.ends_with(
      " " + kSignFailed + "failed to create InRelease: command '" + repo("flooding/gpg") +
      " --batch --pinentry-mode error --status-fd 1 --default-key " + kKey +
      " --clearsign -o dists/sid/InRelease dists/sid/Release' failed: exit status 2\nStderr: " + kept +
      "[... 199934464 more bytes]\n"))
      << result.stderrText.substr(0, 2000);
  // The largest process the run was, or started.
  EXPECT_LT(after.ru_maxrss, kSmallKiB);
  expectArchiveAsBefore(published);
}

// The real gpg with its agent stopped, as a wedged agent or a smartcard
// waiting for a touch leaves it: every gpg run waits on the agent until its
// bound ends it, and none is left behind.
TEST_F(BoundsTest, RealGpgWithAStoppedAgentFailsTheRun) {
  const std::string home = repo("gnupg");
  const std::string key = throwawayKey(home);
  ASSERT_EQ(key.size(), 40u);
  const std::vector<std::string> environment = {"PATH=" + std::string(std::getenv("PATH")), "GNUPGHOME=" + home,
                                                "MKAPTREPO_SIGNING_KEY=" + key, "MKAPTREPO_GPG_TIMEOUT=2"};
  ToolRun first = guardedRun(environment);
  ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
  const std::string published = distsSnapshot();

  const std::string agentHere = "GNUPGHOME=" + shellQuote(home) + " gpg-connect-agent";
  const std::string answer = shellOutput(agentHere + " 'getinfo pid' /bye");
  ASSERT_TRUE(answer.starts_with("D ")) << answer;
  const pid_t agent = std::stoi(answer.substr(2));
  ASSERT_EQ(::kill(agent, SIGSTOP), 0);
  ToolRun stopped = guardedRun(environment);
  // No gpg run of the tool's is left, though the agent it waits on still is.
  const bool noneLeft = eventually([&] { return processesNaming(key).empty(); });
  const std::vector<std::string> left = processesNaming(key);
  ASSERT_EQ(::kill(agent, SIGCONT), 0);
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");

  EXPECT_EQ(stopped.exitStatus, 1) << stopped.stderrText;
  const std::vector<std::string> messages = stopped.messages();
  const std::string gpg = pathOf("gpg");
  // The key is looked up before the scan, and that lookup waits on the
  // agent too: it ends at its bound.
  const std::string wantLine = "Failed to check the signing key: failed to look up signing key " + key +
                               ": command '" + gpg + " --batch --status-fd 1 --with-colons --list-secret-keys -- " +
                               key + "' failed: did not end within 2 s";
  EXPECT_NE(std::find(messages.begin(), messages.end(), wantLine), messages.end()) << stopped.stderrText;
  EXPECT_TRUE(noneLeft);
  EXPECT_EQ(left, std::vector<std::string>{});
  expectArchiveAsBefore(published);
}

// A bad bound is refused before the run touches anything, the lock file
// included.
TEST_F(BoundsTest, BadBoundIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string setting;
    std::string wantLine;
  } cases[] = {
      {"MKAPTREPO_GPG_TIMEOUT=0", "MKAPTREPO_GPG_TIMEOUT is not a whole number of seconds from 1 to 1000000000: 0"},
      {"MKAPTREPO_BZIP2_TIMEOUT=10m", "MKAPTREPO_BZIP2_TIMEOUT is not a whole number of seconds from 1 to 1000000000: 10m"},
      {"MKAPTREPO_DPKG_DEB_TIMEOUT=1.5",
       "MKAPTREPO_DPKG_DEB_TIMEOUT is not a whole number of seconds from 1 to 1000000000: 1.5"},
      {"MKAPTREPO_LOCK_WAIT=-1\x1b[2J",
       "MKAPTREPO_LOCK_WAIT is not a whole number of seconds from 0 to 1000000000: -1\\x1B[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ToolRun result = run({c.setting});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.messages(), (std::vector<std::string>{"--- Starting Debian repository generation in C++ ---",
                                                            "Failed to read settings: " + c.wantLine}));
    EXPECT_FALSE(exists(repo(".mkaptrepo.lock")));
    EXPECT_FALSE(exists(repo("dists")));
  }
}

// Another run holds the lock, held still inside its scan: a run that may
// not wait fails at once naming it, one that may wait a second fails after
// that second, and one that may wait longer goes on once the holder is done.
TEST_F(BoundsTest, LockWaitIsBoundedAndNamesTheHolder) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  writeScript(repo("gate/dpkg-deb"),
              "if [ -n \"$GATE\" ]; then\n"
              "  touch \"$GATE.started\"; while [ ! -e \"$GATE.open\" ]; do sleep 0.05; done\n"
              "fi\nexec /usr/bin/dpkg-deb \"$@\"\n");
  const std::string command = "cd " + shellQuote(dir_.path()) + " && exec env " +
                              shellQuote(pathWith("gate")) + " GATE=" + shellQuote(repo("gate/first")) + " " +
                              shellQuote(MKAPTREPO_BINARY) + " >/dev/null 2>" + shellQuote(repo("holder.log"));
  const pid_t holder = spawnAsShellWould({"/bin/sh", "-c", command});
  ASSERT_TRUE(eventually([&] { return exists(repo("gate/first.started")); }));
  const std::string dists = shellOutput("ls -A " + shellQuote(repo("dists")));
  const std::string held = ".mkaptrepo.lock is held by process " + std::to_string(holder);
  const std::string banner = "--- Starting Debian repository generation in C++ ---";
  const std::string waiting = "Waiting for the repository lock .mkaptrepo.lock, held by process " +
                              std::to_string(holder) + ", for at most ";

  ToolRun atOnce = guardedRun({pathWith("gate"), "MKAPTREPO_LOCK_WAIT=0"});
  EXPECT_EQ(atOnce.exitStatus, 1);
  EXPECT_EQ(atOnce.messages(), (std::vector<std::string>{banner, "Failed to lock the repository: " + held}));
  ToolRun afterASecond = guardedRun({pathWith("gate"), "MKAPTREPO_LOCK_WAIT=1"});
  EXPECT_EQ(afterASecond.exitStatus, 1);
  EXPECT_EQ(afterASecond.messages(),
            (std::vector<std::string>{banner, waiting + "1 s",
                                      "Failed to lock the repository: .mkaptrepo.lock is still held by process " +
                                          std::to_string(holder) + " after 1 s"}));
  // Nothing of theirs: the published archive and the holder's work as they were.
  EXPECT_EQ(distsSnapshot(), published);
  EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), dists);

  const std::string laterCommand = "cd " + shellQuote(dir_.path()) + " && exec env " + shellQuote(pathWith("gate")) +
                                   " MKAPTREPO_LOCK_WAIT=100 " + shellQuote(MKAPTREPO_BINARY) + " >/dev/null 2>" +
                                   shellQuote(repo("later.log"));
  const pid_t later = spawnAsShellWould({"/bin/sh", "-c", laterCommand});
  const auto laterMessages = [&] {
    ToolRun logged;
    logged.stderrText = readFile(repo("later.log"));
    return logged.messages();
  };
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> messages = laterMessages();
    return std::find(messages.begin(), messages.end(), waiting + "100 s") != messages.end();
  }));
  writeFile(repo("gate/first.open"), "");
  EXPECT_EQ(waitFor(holder), 0) << readFile(repo("holder.log"));
  EXPECT_EQ(waitFor(later), 0) << readFile(repo("later.log"));
  const std::vector<std::string> messages = laterMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "--- Repository generation complete! ---");
  EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "sid\n");
}
