// End-to-end: the run under faults: two runs at once, stop signals, a closed
// log reader, links planted under dists/sid, a pool that is itself a link.
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

class FaultsTest : public RepositoryTest {
 protected:
  void SetUp() override { buildDeb(repo("pool/main/a/app_1_amd64.deb"), controlFor("app", "1", "amd64")); }

  // Starts the tool in the repository, as a shell's foreground command would:
  // default signal dispositions, nothing blocked. Its standard error goes to
  // `stderrFd`, or to the file `stderrName` in the repository.
  pid_t start(const std::vector<std::string>& environment, const std::string& stderrName, int stderrFd = -1) {
    std::string command = "cd " + shellQuote(dir_.path()) + " && exec env PATH=" +
                          shellQuote(repo("fake-gpg") + ":" + std::getenv("PATH"));
    for (const std::string& entry : environment) command += " " + shellQuote(entry);
    command += " " + shellQuote(MKAPTREPO_BINARY) + " >/dev/null";
    if (stderrFd < 0) command += " 2>" + shellQuote(repo(stderrName));
    return spawnAsShellWould({"/bin/sh", "-c", command}, [&](posix_spawn_file_actions_t* actions) {
      if (stderrFd >= 0) posix_spawn_file_actions_adddup2(actions, stderrFd, STDERR_FILENO);
    });
  }

  // The messages of a log file, as ToolRun::messages gives them.
  std::vector<std::string> messagesIn(const std::string& name) const {
    ToolRun logged;
    logged.stderrText = readFile(repo(name));
    return logged.messages();
  }

  bool logHolds(const std::string& name, const std::string& message) const {
    ToolRun logged;
    logged.stderrText = readFile(repo(name));
    return logHolds(logged, message);
  }

  static bool logHolds(const ToolRun& run, const std::string& message) {
    const std::vector<std::string> messages = run.messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
};

// Gone, or a zombie that nothing runs in any more.
bool hasEnded(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t nameEnd = content.rfind(')');
  return !stat || nameEnd == std::string::npos || content.compare(nameEnd + 2, 1, "Z") == 0;
}

// The line of a run that waits for the lock held by the run `holder`.
std::string waitingFor(pid_t holder) {
  return "Waiting for the repository lock .mkaptrepo.lock, held by process " + std::to_string(holder) +
         ", for at most 3600 s";
}

bool waitedForTheLock(const std::vector<std::string>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("Waiting for the repository lock");
  });
}

}  // namespace

TEST_F(FaultsTest, RunsInOneRepositoryTakeTurns) {
  const std::string home = repo("gnupg");
  const std::string key = throwawayKey(home);
  ASSERT_EQ(key.size(), 40u);
  // The first run holds still inside its scan until the test opens the gate.
  writeScript(repo("gate/dpkg-deb"),
              "if [ -n \"$GATE\" ]; then\n"
              "  touch \"$GATE.started\"; while [ ! -e \"$GATE.open\" ]; do sleep 0.05; done\n"
              "fi\nexec /usr/bin/dpkg-deb \"$@\"\n");
  const std::vector<std::string> environment = {"PATH=" + repo("gate") + ":" + std::getenv("PATH"),
                                                "GNUPGHOME=" + home, "MKAPTREPO_SIGNING_KEY=" + key};
  std::vector<std::string> gated = environment;
  gated.push_back("GATE=" + repo("gate/first"));

  const pid_t first = start(gated, "first.log");
  ASSERT_TRUE(eventually([&] { return exists(repo("gate/first.started")); }));
  const pid_t second = start(environment, "second.log");
  const pid_t third = start(environment, "third.log");
  const std::string kWaiting = waitingFor(first);
  ASSERT_TRUE(eventually([&] { return logHolds("second.log", kWaiting) && logHolds("third.log", kWaiting); }));
  // A run stopped while it waits for the lock ends at once.
  ::kill(third, SIGTERM);
  const int thirdStatus = waitFor(third);
  writeFile(repo("gate/first.open"), "");
  const int firstStatus = waitFor(first);
  const int secondStatus = waitFor(second);
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");

  EXPECT_EQ(firstStatus, 0) << readFile(repo("first.log"));
  EXPECT_EQ(secondStatus, 0) << readFile(repo("second.log"));
  EXPECT_FALSE(waitedForTheLock(messagesIn("first.log")));
  const std::vector<std::string> secondMessages = messagesIn("second.log");
  ASSERT_GE(secondMessages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(secondMessages.begin(), secondMessages.begin() + 3),
            (std::vector<std::string>{"--- Starting Debian repository generation in C++ ---", kWaiting,
                                      "Cleaning up old dists directory: dists/sid"}));
  EXPECT_EQ(thirdStatus, 1 << 8);
  EXPECT_EQ(messagesIn("third.log"),
            (std::vector<std::string>{"--- Starting Debian repository generation in C++ ---", kWaiting,
                                      "Stopped by signal: terminated"}));

  // What is left is one run's whole work: the Release matches both signatures.
  verifySignatures(home, key);
}

// Anyone who can read the repository could lock its top directory; only
// those who can write it may keep a run waiting. As root, a child that has
// become another user holds every lock it can get before the run.
TEST_F(FaultsTest, LockTakenByAnotherUserDoesNotHoldTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(run().exitStatus, 0);  // the lock file exists from here on
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string top = dir_.path();
  const std::string lockFile = repo(".mkaptrepo.lock");

  int report[2];
  int release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    // Only async-signal-safe calls from here on. Each mark says what was got:
    // the top directory flocked; the lock file opened for reading, flocked,
    // read-locked; opened for writing, write-locked.
    char got[7] = {'-', '-', '-', '-', '-', '-', '\n'};
    ::close(report[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int topFd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    if (topFd >= 0 && ::flock(topFd, LOCK_EX | LOCK_NB) == 0) got[0] = 'D';
    const int readFd = ::open(lockFile.c_str(), O_RDONLY);
    if (readFd >= 0) {
      got[1] = 'r';
      if (::flock(readFd, LOCK_EX | LOCK_NB) == 0) got[2] = 'f';
      struct flock shared = {};
      shared.l_type = F_RDLCK;
      if (::fcntl(readFd, F_OFD_SETLK, &shared) == 0) got[3] = 'l';
    }
    const int writeFd = ::open(lockFile.c_str(), O_WRONLY);
    if (writeFd >= 0) {
      got[4] = 'w';
      struct flock exclusive = {};
      exclusive.l_type = F_WRLCK;
      if (::fcntl(writeFd, F_OFD_SETLK, &exclusive) == 0) got[5] = 'L';
    }
    if (::write(report[1], got, sizeof got) != static_cast<ssize_t>(sizeof got)) ::_exit(3);
    char ignored;
    while (::read(release[0], &ignored, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  char got[7] = {};
  const ssize_t reported = ::read(report[0], got, sizeof got);
  ::close(report[0]);

  // Only a guard: a run kept waiting would otherwise hold the suite for ever.
  writeScript(repo("guarded"), "exec timeout 300 " + shellQuote(MKAPTREPO_BINARY) + "\n");
  ToolRun second = runTool(repo("guarded"), dir_.path(), {"PATH=" + repo("fake-gpg") + ":" + std::getenv("PATH")});
  ::close(release[1]);
  EXPECT_EQ(waitFor(stranger), 0);

  ASSERT_EQ(reported, static_cast<ssize_t>(sizeof got));
  // The old lock, the top directory, was the stranger's to take; the lock
  // file is not even its to open.
  EXPECT_EQ(std::string(got, sizeof got), "D-----\n");
  EXPECT_EQ(second.exitStatus, 0) << second.stderrText;
  EXPECT_FALSE(waitedForTheLock(second.messages())) << second.stderrText;
}

TEST_F(FaultsTest, StopSignalsEndEveryChildThenTheRun) {
  // A dpkg-deb that never ends, with a child of its own, both noted, and
  // what it passes on (read by grep: the shell blocks everything while it
  // waits for a child): nothing blocked, nothing ignored, though the tool
  // blocks the stop signals and ignores SIGPIPE.
  writeScript(repo("slow/dpkg-deb"), "grep -E '^Sig(Blk|Ign):' /proc/self/status > " + shellQuote(repo("signals")) +
                                         "\necho $$ >> " + shellQuote(repo("pids")) + "\nsleep 600 &\necho $! >> " +
                                         shellQuote(repo("pids")) + "\ntouch " + shellQuote(repo("started")) +
                                         "\nwait\n");
  struct Case {
    int signal;
    std::string line;
  } cases[] = {
      {SIGINT, "Stopped by signal: interrupt"},
      {SIGTERM, "Stopped by signal: terminated"},
      {SIGHUP, "Stopped by signal: hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ::unlink(repo("pids").c_str());
    ::unlink(repo("started").c_str());
    const pid_t tool = start({"PATH=" + repo("slow") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH")},
                             "tool.log");
    ASSERT_TRUE(eventually([&] { return exists(repo("started")); }));
    ::kill(tool, c.signal);
    const int status = waitFor(tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::vector<std::string> messages = messagesIn("tool.log");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.line) << readFile(repo("tool.log"));
    // The killed dpkg-deb is the stop's doing, not a package's fault.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) { return message.starts_with("Failed"); }),
              0)
        << readFile(repo("tool.log"));
    std::istringstream pids(readFile(repo("pids")));
    int children = 0;
    for (std::string pid; pids >> pid; ++children) {
      SCOPED_TRACE("child " + pid);
      EXPECT_TRUE(eventually([&] { return hasEnded(pid); }));
    }
    EXPECT_EQ(children, 2);
    // Signals 1 to 31 only: glibc's spawn leaves its own two internal
    // signals (32, 33) ignored in every child, whatever the caller asks.
    std::istringstream signals(readFile(repo("signals")));
    std::string blockedName, blocked, ignoredName, ignored;
    signals >> blockedName >> blocked >> ignoredName >> ignored;
    EXPECT_EQ(blockedName + blocked, "SigBlk:0000000000000000");
    EXPECT_EQ(ignoredName, "SigIgn:");
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7FFFFFFFull, 0u) << ignored;
  }
}

// Every signal whose default would end the process takes the stop path, as
// SIGTERM does: caught while bzip2 runs, a moment no scan-time test reaches.
TEST_F(FaultsTest, SignalsThatWouldEndTheProcessStopTheRunCleanly) {
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  // A new package, so that the indexes change and bzip2 runs again.
  buildDeb(repo("pool/main/b/more_1_amd64.deb"), controlFor("more", "1", "amd64"));
  writeScript(repo("slow-bzip2/bzip2"), "echo $$ >> " + shellQuote(repo("pids")) + "\nsleep 600 &\necho $! >> " +
                                            shellQuote(repo("pids")) + "\ntouch " + shellQuote(repo("started")) +
                                            "\nwait\n");
  struct Case {
    int signal;
    std::string line;
  } cases[] = {
      {SIGQUIT, "Stopped by signal: quit"},
      {SIGUSR1, "Stopped by signal: user defined signal 1"},
      {SIGALRM, "Stopped by signal: alarm clock"},
      {SIGXCPU, "Stopped by signal: CPU time limit exceeded"},
      {SIGRTMIN + 1, "Stopped by signal: signal " + std::to_string(SIGRTMIN + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ::unlink(repo("pids").c_str());
    ::unlink(repo("started").c_str());
    const pid_t tool = start({"PATH=" + repo("slow-bzip2") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH")},
                             "tool.log");
    ASSERT_TRUE(eventually([&] { return exists(repo("started")); }));
    ::kill(tool, c.signal);
    const int status = waitFor(tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << readFile(repo("tool.log"));
    const std::vector<std::string> messages = messagesIn("tool.log");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.line) << readFile(repo("tool.log"));
    // Every bzip2 started, and what each started, has ended: none is orphaned.
    std::istringstream pids(readFile(repo("pids")));
    int children = 0;
    for (std::string pid; pids >> pid; ++children) {
      SCOPED_TRACE("child " + pid);
      EXPECT_TRUE(eventually([&] { return hasEnded(pid); }));
    }
    EXPECT_GE(children, 2);
    EXPECT_FALSE(exists(repo("dists/.sid.staging")));
    EXPECT_EQ(distsSnapshot(), published);
  }
}

// A stop signal ignored when the run starts (as under nohup) stays ignored:
// the run goes on to its end.
TEST_F(FaultsTest, StopSignalIgnoredAtTheStartStaysIgnored) {
  writeScript(repo("held/dpkg-deb"), "touch " + shellQuote(repo("started")) + "\nwhile [ ! -e " +
                                         shellQuote(repo("go")) + " ]; do sleep 0.05; done\n"
                                         "exec /usr/bin/dpkg-deb \"$@\"\n");
  const std::string command = "cd " + shellQuote(dir_.path()) + " && trap '' HUP && exec env PATH=" +
                              shellQuote(repo("held") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH")) + " " +
                              shellQuote(MKAPTREPO_BINARY) + " >/dev/null 2>" + shellQuote(repo("tool.log"));
  const pid_t tool = spawnAsShellWould({"/bin/sh", "-c", command});
  ASSERT_TRUE(eventually([&] { return exists(repo("started")); }));
  ::kill(tool, SIGHUP);
  writeFile(repo("go"), "");
  const int status = waitFor(tool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(repo("tool.log"));
  const std::vector<std::string> messages = messagesIn("tool.log");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "--- Repository generation complete! ---");
}

TEST_F(FaultsTest, ChildStatusesAreSeenWhenStartedWithChildSignalsIgnored) {
  // Ignored SIGCHLD survives exec; children must still be waited for, so a
  // program's failure is reported as such and its success as success.
  writeScript(repo("fake-exit/dpkg-deb"), "echo 'dpkg-deb: error: not a debian format archive' >&2; exit 2\n");
  const auto runIgnoringChildSignals = [&](const std::string& path) {
    const std::string command = "cd " + shellQuote(dir_.path()) + " && trap '' CHLD && exec env PATH=" +
                                shellQuote(path) + " " + shellQuote(MKAPTREPO_BINARY) + " >/dev/null 2>" +
                                shellQuote(repo("tool.log"));
    return waitFor(spawnAsShellWould({"/bin/sh", "-c", command}));
  };
  const std::string usualPath = repo("fake-gpg") + ":" + std::getenv("PATH");
  int status = runIgnoringChildSignals(usualPath);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(repo("tool.log"));
  EXPECT_EQ(messagesIn("tool.log").back(), "--- Repository generation complete! ---");

  status = runIgnoringChildSignals(repo("fake-exit") + ":" + usualPath);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(messagesIn("tool.log").back(),
            "Failed to scan .deb files: failed to run dpkg-deb on pool/main/a/app_1_amd64.deb: exit status 2: "
            "dpkg-deb: error: not a debian format archive");
}

TEST_F(FaultsTest, ClosedLogReaderDropsLinesAndTheRunGoesOn) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const pid_t tool = start({}, "", ends[1]);
  ::close(ends[1]);
  EXPECT_EQ(waitFor(tool), 0);
  EXPECT_EQ(readFile(repo("dists/sid/InRelease")), fakeClearSigned(readFile(repo("dists/sid/Release"))));
  EXPECT_TRUE(exists(repo("dists/sid/Release.gpg")));
}

TEST_F(FaultsTest, NothingIsWrittenThroughALinkPlantedMidRun) {
  writeFile(repo("victim"), "kept");
  const std::string victim = shellQuote(repo("victim"));
  // The indexes are made side by side, so a plant lands at one of two
  // moments that every run has: during the scan (after the directories are
  // made, before any index), or once bzip2 has compressed all four indexes
  // (before the Release). A mark directory makes it happen once. Each plant
  // goes into the tree being built, which is dists/sid inside the staging
  // directory: bzip2 runs there already.
  struct Case {
    const char* name;
    bool duringScan;
    std::string plant;
    std::string wantLast;
  } cases[] = {
      {"link where an index is to come", true, "ln -s " + victim + " dists/sid/main/binary-riscv64/Packages",
       "Failed to write Packages file for riscv64: open dists/sid/main/binary-riscv64/Packages: file exists"},
      {"link where the Release is to come", false, "ln -s " + victim + " dists/sid/Release",
       "Failed to generate or sign Release file: failed to write Release file: open dists/sid/Release: file "
       "exists"},
      {"link where InRelease is to come", false, "ln -s " + victim + " dists/sid/InRelease",
       "Failed to generate or sign Release file: failed to create InRelease: output file exists already: "
       "dists/sid/InRelease"},
      {"dists/sid swapped for a tree holding a link", true,
       "mv dists/sid dists/old && mkdir -p dists/sid/main/binary-amd64 && ln -s " + victim +
           " dists/sid/main/binary-amd64/Packages",
       "Failed to bzip2 Packages file for amd64: dists/sid/main/binary-amd64 was replaced during the run"},
      {"dists/sid swapped once every index is written", false, "mv dists/sid dists/old && mkdir dists/sid",
       "Failed to generate or sign Release file: dists/sid was replaced during the run"},
  };
  const std::string marks = shellQuote(repo("marks"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell("rm -rf " + shellQuote(repo("dists")) + " " + shellQuote(repo("planting")) + " " + marks + " " +
          marks + ".once && mkdir " + marks);
    const std::string plantOnce = "mkdir " + marks + ".once 2>/dev/null && { " + c.plant + "; } >&2\n";
    if (c.duringScan) {
      writeScript(repo("planting/dpkg-deb"),
                  "/usr/bin/dpkg-deb \"$@\" || exit\ncd dists/.sid.staging || exit\n" + plantOnce + "exit 0\n");
    } else {
      // Each run marks its index's directory; the one that makes the fourth mark plants.
      writeScript(repo("planting/bzip2"), "/usr/bin/bzip2 \"$@\" || exit\nmark=${2%/*}\nmkdir " + marks +
                                              "/\"${mark##*/}\"\n[ \"$(ls " + marks + " | wc -l)\" = 4 ] && " +
                                              plantOnce + "exit 0\n");
    }
    ToolRun result = run({"PATH=" + repo("planting") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH")});
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(result.messages().empty());
    EXPECT_EQ(result.messages().back(), c.wantLast) << result.stderrText;
    EXPECT_EQ(readFile(repo("victim")), "kept");
    EXPECT_TRUE(exists(repo("marks.once")));
    // Nothing was published, and the staging directory went with what was planted in it.
    EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "");
  }
}

TEST_F(FaultsTest, PoolThatIsALinkIsEntered) {
  // The packages live elsewhere; pool links there. Links below it are not entered.
  shell("mv " + shellQuote(repo("pool")) + " " + shellQuote(repo("store")));
  buildDeb(repo("other/b_1_amd64.deb"), controlFor("b", "1", "amd64"));
  makeSymlink(repo("other"), repo("store/other"));
  makeSymlink("store", repo("pool"));
  ToolRun result = run();
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_NE(result.stderrText.find(" Found 1 total .deb packages.\n"), std::string::npos) << result.stderrText;
  const std::string packages = readFile(repo("dists/sid/main/binary-amd64/Packages"));
  EXPECT_NE(packages.find("\nFilename: pool/main/a/app_1_amd64.deb\n"), std::string::npos) << packages;

  // A pool link that leads nowhere stops the run instead of emptying the archive.
  ::unlink(repo("pool").c_str());
  makeSymlink("nowhere", repo("pool"));
  ToolRun dangling = run();
  EXPECT_EQ(dangling.exitStatus, 1);
  ASSERT_FALSE(dangling.messages().empty());
  EXPECT_TRUE(dangling.messages().back().starts_with("No pool/ directory in /")) << dangling.stderrText;
}
