/*
 * Runs small shell scripts through the three runners and compares whole failure messages, so a
 * change of wording in the command line, the cause or the captured standard error shows up here.
 * The scripts lie in a temporary directory, and PATH is replaced for the length of each test so
 * that the search sees only what the test set up. The same failing script is given to more than
 * one runner where their messages must agree.
 */
#include "base/external_command.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeScript;

TEST(RunCommand, FailureMessages) {
  TempDir dir;
  writeScript(dir / "bin/oops", "echo oops >&2; exit 2\n");
  writeScript(dir / "bin/quiet", "exit 1\n");
  writeScript(dir / "bin/warns", "echo 'just a warning' >&2; exit 0\n");
  // $$ is the shell's own pid: the script ends by a signal and so has no exit status to report.
  writeScript(dir / "bin/killed", "kill -9 $$\n");
  ScopedEnv path("PATH", dir / "bin");
  const std::string bin = dir / "bin/";
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string want;  // "" for success
  } cases[] = {
      {"warns", {}, ""},
      {"oops", {"-c", "a file"}, "command '" + bin + "oops -c a file' failed: exit status 2\nStderr: oops\n"},
      {"quiet", {"", "x"}, "command '" + bin + "quiet  x' failed: exit status 1"},
      {"killed", {}, "command '" + bin + "killed' failed: signal: killed"},
      {"absent", {"-c", "dists/sid/main/binary-amd64/Packages"},
       "command 'absent -c dists/sid/main/binary-amd64/Packages' failed: exec: \"absent\": executable file not "
       "found in $PATH"},
  };
  // "warns" exits with 0, so what it wrote to standard error is dropped. The empty first argument
  // of "quiet" leaves two spaces in its line, since arguments are joined without quotes, and its
  // silence leaves out the Stderr part. "absent" is never found, so its line starts with the bare
  // name instead of a path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto ran = runCommand(prepareCommand(c.program, c.arguments));
    if (c.want.empty()) {
      EXPECT_OK(ran);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message, c.want);
    }
  }
}

TEST(RunCommand, ProgramOnlyInTheCurrentDirectory) {
  TempDir dir;
  writeScript(dir / "here", "exit 0\n");
  testing_support::ScopedWorkingDirectory inside(dir.path());
  // An empty PATH element stands for the current directory. The search does find the script there
  // but refuses to run it, which gives a different cause from a program that is not found.
  ScopedEnv path("PATH", "/nonexistent::");
  auto ran = runCommand(prepareCommand("here", {"x"}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message,
            "command 'here x' failed: exec: \"here\": cannot run executable found relative to current "
            "directory");
}

TEST(RunCommandForOutput, ReturnsStandardOutputOrTheSameFailure) {
  TempDir dir;
  writeScript(dir / "bin/speaks", "printf 'sec:u\\nfpr:::A:\\n'; echo 'a warning' >&2\n");
  writeScript(dir / "bin/refuses", "echo partial; echo 'gpg: no secret key' >&2; exit 2\n");
  ScopedEnv path("PATH", dir / "bin");
  auto spoken = runCommandForOutput(prepareCommand("speaks", {}));
  ASSERT_OK(spoken);
  // Standard error has a pipe of its own, so the warning does not mix with the output.
  EXPECT_EQ(*spoken, "sec:u\nfpr:::A:\n");
  auto refused = runCommandForOutput(prepareCommand("refuses", {"--", "KEY"}));
  ASSERT_FALSE(refused);
  // The "partial" written to standard output is dropped: a failure quotes standard error only.
  EXPECT_EQ(refused.error().message,
            "command '" + dir / "bin/refuses" + " -- KEY' failed: exit status 2\nStderr: gpg: no secret key\n");
  // A caller that reads the report first tells the same failure.
  const ExternalCommand refusing = prepareCommand("refuses", {"--", "KEY"});
  // Exit status 2 is a success for this runner, which leaves the judgement to its caller.
  auto reported = runCommandForReport(refusing);
  ASSERT_OK(reported);
  EXPECT_EQ(reported->stdoutText, "partial\n");
  // Both messages come from commandFailure. The report carries what it needs: the path found, the
  // status for the cause, and the captured standard error.
  EXPECT_EQ(exitStatusFailure(refusing, *reported).message, refused.error().message);
  auto absent = runCommandForOutput(prepareCommand("absent", {}));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message,
            "command 'absent' failed: exec: \"absent\": executable file not found in $PATH");
}

TEST(RunCommandForReport, AnyExitStatusIsAReportButASignalIsNot) {
  TempDir dir;
  writeScript(dir / "bin/judges", "echo '[GNUPG:] BADSIG 1 x'; echo 'BAD signature' >&2; exit 1\n");
  writeScript(dir / "bin/killed", "echo partial; kill -9 $$\n");
  ScopedEnv path("PATH", dir / "bin");
  // runCapturing returns a child that exited before it checks for success, so status 1 arrives
  // here as data.
  auto judged = runCommandForReport(prepareCommand("judges", {}));
  ASSERT_OK(judged);
  EXPECT_EQ(judged->exitStatus, 1);
  EXPECT_EQ(judged->stdoutText, "[GNUPG:] BADSIG 1 x\n");
  EXPECT_EQ(judged->stderrText, "BAD signature\n");
  auto killed = runCommandForReport(prepareCommand("killed", {}));
  // A child ended by a signal fails WIFEXITED and goes on to the ordinary check, which makes it a
  // failure.
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message, "command '" + dir / "bin/killed" + "' failed: signal: killed");
  auto absent = runCommandForReport(prepareCommand("absent", {}));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message,
            "command 'absent' failed: exec: \"absent\": executable file not found in $PATH");
}

// Each runner holds the command to its limits, and says which command went past one.
TEST(RunCommand, LimitsEndTheRunNamingTheCommand) {
  TempDir dir;
  // PATH holds only the test's directory, so sleep needs its full path; exec puts it in the
  // shell's place.
  writeScript(dir / "bin/hangs", "echo 'about to hang' >&2; exec /bin/sleep 600\n");
  writeScript(dir / "bin/floods", "exec /usr/bin/yes\n");
  ScopedEnv path("PATH", dir / "bin");
  const std::string bin = dir / "bin/";
  ExternalCommand hangs = prepareCommand("hangs", {"-c", "x"});
  // Far below the 600 s of the sleep, so only the limit can end the run this early.
  hangs.limits.timeLimit = std::chrono::milliseconds(200);
  ExternalCommand floods = prepareCommand("floods", {});
  floods.limits.maxStdoutBytes = 1000;
  // The script wrote to standard error before hanging, yet no Stderr part is expected: past a
  // limit there is no outcome to take the text from.
  const std::string hung = "command '" + bin + "hangs -c x' failed: did not end within 200 ms";
  const std::string flooded = "command '" + bin + "floods' failed: output larger than 1000 bytes";

  auto ran = runCommand(hangs);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, hung);
  auto answered = runCommandForOutput(hangs);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, hung);
  auto reported = runCommandForReport(hangs);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message, hung);
  // Only the two runners that capture standard output are given this script, as runCommand does
  // not pipe that stream and has nothing to count.
  answered = runCommandForOutput(floods);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, flooded);
  reported = runCommandForReport(floods);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message, flooded);
}
