#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::writeScript;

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
  request.captureStdout = true;
  request.captureStderr = true;
  return request;
}

}  // namespace

TEST(LookPath, SearchRules) {
  TempDir dir;
  writeScript(dir / "bin/tool", "exit 0\n");
  writeFile(dir / "plain/tool", "not executable", 0644);
  writeScript(dir / "later/tool", "exit 0\n");
  ::mkdir((dir / "isdir").c_str(), 0755);
  ::mkdir((dir / "isdir/tool").c_str(), 0755);

  {
    // Directories and files without an execute bit do not qualify; the
    // candidate is cleaned lexically.
    ScopedEnv path("PATH", dir / "isdir:" + dir.path() + "/plain/:" + dir.path() + "//bin/../later");
    auto found = lookPath("tool");
    ASSERT_OK(found);
    EXPECT_EQ(*found, dir / "later/tool");
  }
  {
    ScopedEnv path("PATH", "/nonexistent");
    auto missing = lookPath("tool");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "exec: \"tool\": executable file not found in $PATH");
  }
  for (const char* empty : {"", ":"}) {
    // An empty PATH finds nothing; an empty entry means the current directory.
    ScopedEnv path("PATH", empty);
    auto lookup = lookPath("sh");
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().message, "exec: \"sh\": executable file not found in $PATH");
  }
  {
    testing_support::ScopedWorkingDirectory inside(dir.path());
    ScopedEnv path("PATH", "bin:/bin");
    auto relative = lookPath("tool");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message,
              "exec: \"tool\": cannot run executable found relative to current directory");
  }
  auto withSlash = lookPath("./does/not/exist");
  ASSERT_OK(withSlash);
  EXPECT_EQ(*withSlash, "./does/not/exist");
}

TEST(WaitStatusText, ExitAndSignals) {
  EXPECT_EQ(waitStatusText(2 << 8), "exit status 2");
  EXPECT_EQ(waitStatusText(SIGKILL), "signal: killed");
  EXPECT_EQ(waitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(signalDescription(1), "hangup");
  EXPECT_EQ(signalDescription(31), "bad system call");
  EXPECT_EQ(signalDescription(34), "signal 34");
  EXPECT_TRUE(exitedSuccessfully(0));
  EXPECT_FALSE(exitedSuccessfully(1 << 8));
}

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
  auto outcome = runProcess(shellRequest(
      "head -c 3000000 /dev/zero; head -c 5000000 /dev/zero >&2; head -c 1000 /dev/zero; exit 1"));
  ASSERT_OK(outcome);
  EXPECT_EQ(outcome->stdoutText.size(), 3001000u);
  EXPECT_EQ(outcome->stderrText.size(), 5000000u);
  EXPECT_EQ(waitStatusText(outcome->waitStatus), "exit status 1");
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
  request.captureStdout = true;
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
  request.stdoutFd = out->get();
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
    request.captureStderr = true;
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
  request.stdoutFd = std::numeric_limits<int>::max();
  auto outcome = runProcess(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "posix_spawn_file_actions_adddup2: bad file descriptor");
  EXPECT_FALSE(testing_support::exists(dir / "started"));
}
