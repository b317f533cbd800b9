// End-to-end: the switch from the published tree to the new one, where
// tests cannot otherwise reach it. A preloaded shim (support/publish_shim.cc)
// takes the rename flags away, as a file system without them does, or stops
// the run at an exact step either side of the switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/apt_client.h"
#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

// The environment that preloads the shim in `mode`, noting what it does in
// `log`. A sanitized tool wants its runtime first among the libraries; the
// shim is built without it and may come before.
std::vector<std::string> shimmed(const std::string& mode, const std::string& log) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" PUBLISH_SHIM, "PUBLISH_SHIM=" + mode, "PUBLISH_SHIM_LOG=" + log,
          "ASAN_OPTIONS=" + std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0"};
}

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Lines apt prints for warnings and errors.
bool aptComplains(const std::string& output) {
  return output.find("\nW:") != std::string::npos || output.find("\nE:") != std::string::npos ||
         output.find("\nErr:") != std::string::npos || output.starts_with("W:") || output.starts_with("E:");
}

}  // namespace

// Without the exchange, the first tree is renamed into place and each later
// one replaces the published tree by two renames; clients get a whole,
// signed archive each time, and nothing of the switch is left behind.
TEST(PublishSwitchTest, WithoutTheExchangeEachTreeIsPublishedWhole) {
  if (::system("command -v apt-get >/dev/null 2>&1") != 0) GTEST_SKIP() << "apt-get is not installed";
  TempDir root;
  const std::string repo = root / "repo";
  const std::string home = root / "gnupg";
  const std::string key = throwawayKey(home);
  shell("gpg --homedir " + shellQuote(home) + " --export " + key + " > " + shellQuote(root / "key.gpg") +
        " 2>/dev/null");
  const std::vector<std::string> signing = {"GNUPGHOME=" + home, "MKAPTREPO_SIGNING_KEY=" + key};
  const std::string log = root / "shim.log";
  AptClient client(root, "client", "amd64", "file:" + repo, root / "key.gpg");
  // What is left in dists beside the published tree, and anywhere below the
  // repository under the name the published tree waits under mid-switch.
  const auto leftovers = [&] {
    return shellOutput("cd " + shellQuote(repo) + " && ls -A dists && find . -name 'sid.replaced*'");
  };

  buildDeb(repo + "/pool/main/a/app_1_amd64.deb", controlFor("app", "1", "amd64"));
  buildDeb(repo + "/pool/main/d/docs_1_all.deb", controlFor("docs", "1", "all"));
  ToolRun first = runTool(MKAPTREPO_BINARY, repo, signing + shimmed("no-rename-flags", log));
  ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
  EXPECT_EQ(readFile(log), "renameat2 sid exchange: ENOENT\nrenameat2 sid noreplace: EINVAL\n");
  EXPECT_EQ(leftovers(), "sid\n");
  Command update = client.run("apt-get update");
  EXPECT_EQ(update.exitStatus, 0) << update.output;
  EXPECT_FALSE(aptComplains(update.output)) << update.output;
  EXPECT_NE(client.run("apt-cache policy app").output.find("Candidate: 1\n"), std::string::npos);

  for (const std::string version : {"2", "3"}) {
    SCOPED_TRACE("version " + version);
    ::unlink(log.c_str());
    buildDeb(repo + "/pool/main/a/app_" + version + "_amd64.deb", controlFor("app", version, "amd64"));
    ToolRun next = runTool(MKAPTREPO_BINARY, repo, signing + shimmed("no-rename-flags", log));
    ASSERT_EQ(next.exitStatus, 0) << next.stderrText;
    EXPECT_EQ(readFile(log), "renameat2 sid exchange: EINVAL\n");
    EXPECT_EQ(leftovers(), "sid\n");
    Command again = client.run("apt-get update");
    EXPECT_EQ(again.exitStatus, 0) << again.output;
    EXPECT_FALSE(aptComplains(again.output)) << again.output;
    Command policy = client.run("apt-cache policy app docs");
    EXPECT_NE(policy.output.find("Candidate: " + version + "\n"), std::string::npos) << policy.output;
    EXPECT_NE(policy.output.find("Candidate: 1\n"), std::string::npos) << policy.output;
  }
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent", false);
}

class PublishStopTest : public RepositoryTest {};

// A stop signal just before the switch leaves the published tree as it was
// and says the run was stopped; one just after it finds the new tree served
// already, so the run finishes and says it is complete. Either way nothing
// of the run is left.
TEST_F(PublishStopTest, AStopEitherSideOfTheSwitchIsReportedAsWhatHappened) {
  buildDeb(repo("pool/main/a/app_1_amd64.deb"), controlFor("app", "1", "amd64"));
  ASSERT_EQ(run().exitStatus, 0);
  struct Case {
    const char* mode;
    int exitStatus;
    const char* lastLine;
    bool published;
  } cases[] = {
      {"stop-at-flush", 1, "Stopped by signal: terminated", false},
      {"stop-after-exchange", 0, "--- Repository generation complete! ---", true},
  };
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string before = distsSnapshot();
    const std::string package = "z" + std::to_string(++added);
    buildDeb(repo("pool/main/z/" + package + "_1_amd64.deb"), controlFor(package, "1", "amd64"));
    const std::string log = repo("shim-" + std::string(c.mode) + ".log");
    ToolRun stopped = run(shimmed(c.mode, log));
    EXPECT_EQ(stopped.exitStatus, c.exitStatus) << stopped.stderrText;
    EXPECT_FALSE(readFile(log).empty()) << "the shim did not stop the run";
    const std::vector<std::string> lines = stopped.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine) << stopped.stderrText;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.starts_with("Stopped by signal");
              }),
              c.published ? 0 : 1)
        << stopped.stderrText;
    const std::string packages = readFile(repo("dists/sid/main/binary-amd64/Packages"));
    EXPECT_EQ(packages.find("Package: " + package + "\n") != std::string::npos, c.published) << packages;
    if (!c.published) {
      EXPECT_EQ(distsSnapshot(), before);
    }
    EXPECT_EQ(readFile(repo("dists/sid/InRelease")), fakeClearSigned(readFile(repo("dists/sid/Release"))));
    EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "sid\n");
  }
}
