#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_registry.h"
#include "base/file_io.h"
#include "support/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Ignores a signal for the lifetime of the object, as a parent may have
// arranged before starting the tool.
class ScopedIgnoredSignal {
 public:
  explicit ScopedIgnoredSignal(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(signal_, &ignore, &previous_);
  }
  ~ScopedIgnoredSignal() { ::sigaction(signal_, &previous_, nullptr); }
  ScopedIgnoredSignal(const ScopedIgnoredSignal&) = delete;
  ScopedIgnoredSignal& operator=(const ScopedIgnoredSignal&) = delete;

 private:
  int signal_;
  struct sigaction previous_ {};
};

ProcessRequest shellRequest(const std::string& script) {
  ProcessRequest request;
  request.path = "/bin/sh";
  request.argv = {"sh", "-c", script};
  request.stdoutTo = Redirect::pipe();
  request.stderrTo = Redirect::pipe();
  return request;
}

// The children of this process that have not ended: "PID STATE" for each
// entry of /proc whose parent is this process and that is no zombie.
std::vector<std::string> runningChildren() {
  std::vector<std::string> running;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "PID (NAME) STATE PPID ...": the name may hold blanks and parentheses.
    const std::string stat = testing_support::readFile("/proc/" + pid + "/stat");
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 4 >= stat.size()) continue;
    const char state = stat[nameEnd + 2];
    const std::string parent = stat.substr(nameEnd + 4, stat.find(' ', nameEnd + 4) - (nameEnd + 4));
    if (parent == self && state != 'Z') running.push_back(pid + " " + state);
  }
  return running;
}

// Gone, or a zombie that nothing runs in any more.
bool hasEnded(const std::string& pid) {
  const std::string stat = testing_support::readFile("/proc/" + pid + "/stat");
  const size_t nameEnd = stat.rfind(')');
  return nameEnd == std::string::npos || stat.compare(nameEnd + 2, 1, "Z") == 0;
}

}  // namespace

TEST(RunProcess, OutcomesOfChildren) {
  struct Case {
    const char* script;
    const char* wantCause;  // "" for success
    const char* wantStdout;
    const char* wantStderr;
    bool sigpipeIgnored = false;  // in this process, while the child runs
  } cases[] = {
      {"true", "", "", ""},
      {"echo out; echo warn >&2", "", "out\n", "warn\n"},
      {"echo oops >&2; exit 2", "exit status 2", "", "oops\n"},
      {"kill -9 $$", "signal: killed", "", ""},
      {"kill -TERM $$", "signal: terminated", "", ""},
      // Standard input is /dev/null: a reader meets end of file at once.
      {"cat; echo done", "", "done\n", ""},
      // A signal ignored here is back at its default in the child.
      {"kill -PIPE $$", "signal: broken pipe", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::optional<ScopedIgnoredSignal> ignored;
    if (c.sigpipeIgnored) ignored.emplace(SIGPIPE);
    auto outcome = runProcess(shellRequest(c.script));
    ASSERT_OK(outcome);
    auto succeeded = checkSucceeded(outcome);
    if (*c.wantCause == '\0') {
      EXPECT_OK(succeeded);
    } else {
      ASSERT_FALSE(succeeded);
      EXPECT_EQ(succeeded.error().message, c.wantCause);
    }
    EXPECT_EQ(outcome->stdoutText, c.wantStdout);
    EXPECT_EQ(outcome->stderrText, c.wantStderr);
  }
}

TEST(RunProcess, DrainsMegabytesOnBothStreams) {
  RunLimits roomy;
  roomy.maxStdoutBytes = size_t{8} << 20;
  roomy.keptStderrBytes = size_t{8} << 20;
  auto outcome = runProcess(shellRequest(
      "head -c 3000000 /dev/zero; head -c 5000000 /dev/zero >&2; head -c 1000 /dev/zero; exit 1"), roomy);
  ASSERT_OK(outcome);
  EXPECT_EQ(outcome->stdoutText.size(), 3001000u);
  EXPECT_EQ(outcome->stderrText.size(), 5000000u);
  EXPECT_EQ(waitStatusText(outcome->waitStatus), "exit status 1");
}

// A child that never ends, in each way it can hold the run: running,
// stopped (as a gpg-agent under SIGSTOP leaves gpg), with its pipes closed,
// or gone with a grandchild that holds them. The whole process group is
// killed at the bound, the grandchild with it.
TEST(RunProcess, ChildPastItsTimeLimitIsKilledWithItsGroup) {
  TempDir dir;
  const std::string pidFile = testing_support::shellQuote(dir / "pid");
  const std::string notePid = "echo $! > " + pidFile + "; ";
  const std::string cases[] = {
      "sleep 600 & " + notePid + "wait",
      "sleep 600 & " + notePid + "kill -STOP $$",
      "sleep 600 >/dev/null 2>&1 & " + notePid + "exec >&- 2>&-; wait",
      "sleep 600 & " + notePid + "exit 0",
  };
  RunLimits brief;
  brief.timeLimit = std::chrono::milliseconds(300);
  for (const std::string& script : cases) {
    SCOPED_TRACE(script);
    ::unlink((dir / "pid").c_str());
    auto outcome = runProcess(shellRequest(script), brief);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "did not end within 300 ms");
    std::string sleeper = testing_support::readFile(dir / "pid");
    sleeper = sleeper.substr(0, sleeper.find('\n'));
    ASSERT_FALSE(sleeper.empty());
    EXPECT_TRUE(testing_support::eventually([&] { return hasEnded(sleeper); })) << sleeper;
    EXPECT_TRUE(runningChildren().empty());
  }
  // A whole number of seconds reads as seconds.
  brief.timeLimit = std::chrono::seconds(1);
  auto outcome = runProcess(shellRequest("sleep 600"), brief);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "did not end within 1 s");
}

// Standard error is only shown: its start is kept, and the rest is read to
// its end (the child exits on its own, with its status) and only counted.
TEST(RunProcess, FloodedStandardErrorKeepsItsStartAndIsReadToTheEnd) {
  auto outcome = runProcess(shellRequest("echo first >&2; head -c 50000000 /dev/zero >&2; echo last; exit 3"));
  ASSERT_OK(outcome);
  EXPECT_EQ(waitStatusText(outcome->waitStatus), "exit status 3");
  EXPECT_EQ(outcome->stdoutText, "last\n");
  const std::string kept = "first\n" + std::string(65536 - 6, '\0');
  EXPECT_EQ(outcome->stderrText, kept + "[... 49934470 more bytes]");

  RunLimits small;
  small.keptStderrBytes = 4;
  outcome = runProcess(shellRequest("printf 'abcdefgh' >&2"), small);
  ASSERT_OK(outcome);
  EXPECT_EQ(outcome->stderrText, "abcd[... 4 more bytes]");
  // Exactly the bound is no cut.
  outcome = runProcess(shellRequest("printf 'abcd' >&2"), small);
  ASSERT_OK(outcome);
  EXPECT_EQ(outcome->stderrText, "abcd");
}

// Standard output is an answer: past its bound the child is killed at once
// (`yes` never ends by itself), rather than half an answer taken.
TEST(RunProcess, StandardOutputPastItsBoundEndsTheRun) {
  struct Case {
    const char* script;
    size_t bound;
    const char* want;  // "" for success
  } cases[] = {
      {"yes", size_t{1} << 20, "output larger than 1 MiB"},
      {"head -c 1048576 /dev/zero", size_t{1} << 20, ""},
      {"head -c 1048577 /dev/zero", size_t{1} << 20, "output larger than 1 MiB"},
      {"printf 'abcd'; sleep 600", 3, "output larger than 3 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunLimits limits;
    limits.maxStdoutBytes = c.bound;
    // Reached only when the bound fails to stop the child.
    limits.timeLimit = std::chrono::seconds(60);
    auto outcome = runProcess(shellRequest(c.script), limits);
    if (*c.want == '\0') {
      ASSERT_OK(outcome);
      EXPECT_EQ(outcome->stdoutText.size(), c.bound);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.want);
    }
    EXPECT_TRUE(runningChildren().empty());
  }
}

TEST(RunProcess, WaitsForGrandchildHoldingThePipe) {
  auto outcome = runProcess(shellRequest("(sleep 0.3; echo late >&2) & exit 0"));
  ASSERT_OK(outcome);
  EXPECT_EQ(outcome->stderrText, "late\n");
}

TEST(RunProcess, ChildSeesOnlyStandardDescriptors) {
  TempDir dir;
  // Without close-on-exec, as a descriptor the tool inherited would be: only
  // the spawn's own closing keeps it from the child.
  UniqueFd held(::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(held.valid());
  ProcessRequest request;
  request.path = "/bin/ls";
  request.argv = {"ls", "/proc/self/fd"};
  request.stdoutTo = Redirect::pipe();
  auto outcome = runProcess(request);
  ASSERT_OK(outcome);
  // 3 is the directory ls itself opens to list.
  EXPECT_EQ(outcome->stdoutText, "0\n1\n2\n3\n");
}

TEST(RunProcess, WritesIntoCallersFileAndSeesEnvironment) {
  TempDir dir;
  auto out = openFile(dir / "out", O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_OK(out);
  ScopedEnv inherited("MKAPTREPO_TEST_VALUE", "inherited");
  ProcessRequest request;
  request.path = "/bin/sh";
  request.argv = {"sh", "-c", "echo \"$0 $MKAPTREPO_TEST_VALUE $LC_ALL\""};
  request.envOverrides = {"LC_ALL=C"};
  request.stdoutTo = Redirect::descriptor(out->get());
  auto outcome = runProcess(request);
  ASSERT_OK(outcome);
  EXPECT_EQ(testing_support::readFile(dir / "out"), "sh inherited C\n");
}

TEST(RunProcess, StartFailureNamesThePath) {
  TempDir dir;
  writeFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  writeFile(dir / "garbage", "\x01\x02\x03\x04 not a program", 0755);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "not-executable", "fork/exec " + dir / "not-executable" + ": permission denied"},
      {dir / "missing", "fork/exec " + dir / "missing" + ": no such file or directory"},
      {dir / "garbage", "fork/exec " + dir / "garbage" + ": exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessRequest request;
    request.path = c.path;
    request.argv = {"prog"};
    request.stderrTo = Redirect::pipe();
    auto outcome = runProcess(request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.want);
    // The verdict passes the run's own failure on unchanged.
    auto succeeded = checkSucceeded(outcome);
    ASSERT_FALSE(succeeded);
    EXPECT_EQ(succeeded.error().message, c.want);
  }
}

TEST(RunProcess, FailedSpawnSetupStartsNoChild) {
  TempDir dir;
  ProcessRequest request;
  request.path = "/bin/sh";
  request.argv = {"sh", "-c", "touch \"$0\"", dir / "started"};
  // No descriptor has this number: the file action that would place it on
  // standard output is refused.
  request.stdoutTo = Redirect::descriptor(std::numeric_limits<int>::max());
  auto outcome = runProcess(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "posix_spawn_file_actions_adddup2: bad file descriptor");
  EXPECT_FALSE(testing_support::exists(dir / "started"));
}

// Something else reaps the child when SIGCHLD is ignored, as a parent may
// leave it: the run fails instead of taking a status it never read.
TEST(RunProcess, ChildReapedElsewhereIsAFailure) {
  ScopedIgnoredSignal ignored(SIGCHLD);
  auto outcome = runProcess(shellRequest("echo out; exit 3"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "waitpid: no child processes");
}

// Our end of a piped output is the read end; a stream that is no pipe has
// none. Standard input from a descriptor of the caller's reads what the
// caller writes there.
TEST(StartProcess, PipesBothWays) {
  int inputEnds[2];
  ASSERT_EQ(::pipe2(inputEnds, O_CLOEXEC), 0);
  UniqueFd inputRead(inputEnds[0]);
  UniqueFd input(inputEnds[1]);
  ProcessRequest request;
  request.path = "/bin/sh";
  request.argv = {"sh", "-c", "read line; echo \"got $line\"; echo warn >&2"};
  request.stdinFrom = Redirect::descriptor(inputRead.get());
  request.stdoutTo = Redirect::pipe();
  auto child = startProcess(request);
  ASSERT_OK(child);
  inputRead.reset();
  EXPECT_EQ(child->pipeFd(STDERR_FILENO), -1);
  EXPECT_EQ(child->pipeFd(STDIN_FILENO), -1);
  ASSERT_EQ(::write(input.get(), "hello\n", 6), 6);
  input.reset();
  std::string output;
  std::array<char, 64> chunk;
  ssize_t n;
  while ((n = ::read(child->pipeFd(STDOUT_FILENO), chunk.data(), chunk.size())) > 0) {
    output.append(chunk.data(), static_cast<size_t>(n));
  }
  auto status = child->wait();
  ASSERT_OK(status);
  EXPECT_TRUE(exitedSuccessfully(*status));
  EXPECT_EQ(output, "got hello\n");
}

namespace {

// A stop that begins between a child's start and its listing: the hook holds
// the spawn there until the stop has begun, seen as the end of a child listed
// before (the stop kills those once it has begun), and the stop then waits
// for the spawn to end. The child must be killed before the stop returns,
// and nothing starts after it. The child, cat, reads a pipe held open here:
// one that the stop missed ends only when that is closed, with status 0, so
// a wrong stop fails the test instead of hanging it.
[[noreturn]] void stopBetweenStartAndListing() {
  ProcessRequest sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.argv = {"sleep", "600"};
  sleeper.stdoutTo = Redirect::pipe();
  auto listed = startProcess(sleeper);
  if (!listed) std::_Exit(3);
  std::thread stopper;
  bool endedWhenStopReturned = false;
  setSpawnedHookForTesting([&](pid_t pid) {
    stopper = std::thread([&endedWhenStopReturned, pid] {
      stopAllChildren();
      siginfo_t info = {};
      endedWhenStopReturned =
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    });
    char byte;
    ssize_t n;
    do {
      n = ::read(listed->pipeFd(STDOUT_FILENO), &byte, 1);
    } while (n > 0 || (n < 0 && errno == EINTR));
  });
  int readerEnds[2];
  if (::pipe2(readerEnds, O_CLOEXEC) != 0) std::_Exit(3);
  UniqueFd readerInput(readerEnds[0]);
  UniqueFd readerFeed(readerEnds[1]);
  ProcessRequest reader;
  reader.path = "/bin/cat";
  reader.argv = {"cat"};
  reader.stdinFrom = Redirect::descriptor(readerInput.get());
  auto child = startProcess(reader);
  setSpawnedHookForTesting(nullptr);
  if (!child) {
    std::cerr << child.error().message << std::endl;
    std::_Exit(1);
  }
  readerInput.reset();
  readerFeed.reset();
  stopper.join();
  auto status = child->wait();
  std::string failures;
  if (!endedWhenStopReturned) failures += "the child still ran when the stop returned\n";
  if (!status || waitStatusText(*status) != "signal: killed") {
    failures += "the child ended by: " + (status ? waitStatusText(*status) : status.error().message) + "\n";
  }
  ProcessRequest late;
  late.path = "/bin/true";
  late.argv = {"true"};
  auto refused = startProcess(late);
  if (refused || refused.error().message != "the run was stopped") failures += "a child was started after the stop\n";
  std::cerr << failures << std::flush;
  std::_Exit(failures.empty() ? 0 : 1);
}

}  // namespace

TEST(StopAllChildren, KillsAChildWhoseSpawnWasUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopBetweenStartAndListing(), ::testing::ExitedWithCode(0), "");
}

// Threads start children one after another while the stop comes, so it
// meets starts under way: each child, whenever it was started, has ended by
// the time stopAllChildren returns, and nothing starts after it. In a process
// of its own, since a stop is for good; a few rounds, since a round may meet
// no start under way.
TEST(StopAllChildren, EndsChildrenStartedAsTheStopComes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EXIT(
        {
          constexpr int kThreads = 6;
          std::atomic<int> started = 0;
          std::atomic<int> finished = 0;
          std::atomic<bool> checked = false;
          std::mutex failureMutex;
          std::string failures;
          std::vector<std::thread> spawners;
          spawners.reserve(kThreads);
          for (int thread = 0; thread < kThreads; ++thread) {
            spawners.emplace_back([&] {
              ProcessRequest sleeper;
              sleeper.path = "/bin/sleep";
              sleeper.argv = {"sleep", "600"};
              // A few children alive per thread, the oldest ended and reaped
              // as each new one comes, so the starts go on.
              std::deque<StartedProcess> alive;
              while (!checked) {
                auto child = startProcess(sleeper);
                if (!child) {
                  std::lock_guard lock(failureMutex);
                  if (child.error().message != "the run was stopped") failures += child.error().message + "\n";
                  break;
                }
                ++started;
                alive.push_back(std::move(*child));
                if (alive.size() > 3) alive.pop_front();
              }
              ++finished;
              // Dropped only after the check: dropping kills them, which
              // would hide a child that the stop left running.
              while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              alive.clear();
            });
          }
          // A stop that missed a child waits for it for ever: the guard
          // fails the test then, and ends what the stop left running.
          std::atomic<bool> stopReturned = false;
          std::thread([&] {
            for (int tries = 0; tries < 6000 && !stopReturned; ++tries) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (stopReturned) return;
            for (const std::string& child : runningChildren()) {
              std::cerr << "stop still waiting for: " << child << std::endl;
              ::kill(std::stoi(child), SIGKILL);
            }
            std::_Exit(2);
          }).detach();
          while (started < 10 * kThreads && finished == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          stopAllChildren();
          stopReturned = true;
          const std::vector<std::string> running = runningChildren();
          checked = true;
          for (std::thread& spawner : spawners) spawner.join();
          ProcessRequest late;
          late.path = "/bin/true";
          late.argv = {"true"};
          auto refused = startProcess(late);
          if (refused) failures += "a child was started after the stop\n";
          for (const std::string& child : running) failures += "still running: " + child + "\n";
          std::cerr << failures << std::flush;
          std::_Exit(running.empty() && failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
