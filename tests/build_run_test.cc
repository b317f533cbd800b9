// End-to-end: the built tool in a throwaway repository with real packages.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace testing_support;

namespace {

const std::string kBinary = MKAPTREPO_BINARY;

class BuildRunTest : public ::testing::Test {
 protected:
  std::string repo(const std::string& relative) const { return dir_ / relative; }

  ToolRun run(const std::vector<std::string>& environment = {}) {
    return runTool(kBinary, dir_.path(), environment);
  }

  // A PATH whose first entry holds fake programs.
  std::string fakePath() const { return "PATH=" + dir_ / "fake" + ":" + std::getenv("PATH"); }

  TempDir dir_;
};

}  // namespace

TEST_F(BuildRunTest, ScansAndLogsEveryStage) {
  buildDeb(repo("pool/main/h/hello_1.0_amd64.deb"), controlFor("hello", "1.0", "amd64"));
  buildDeb(repo("pool/main/d/data_2.0_all.deb"), controlFor("data", "2.0", "all"));
  buildDeb(repo("pool/main/o/other_1_i386.deb"), controlFor("other", "1", "i386"));
  writeFile(repo("dists/sid/stale"), "from an earlier run");
  writeFile(repo("dists/stable/Release"), "another distribution");

  ToolRun result = run();
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "");
  EXPECT_EQ(result.messages(),
            (std::vector<std::string>{
                "--- Starting Debian repository generation in C++ ---",
                "Cleaning up old dists directory: dists/sid",
                "Creating new directory structure...",
                "Scanning for .deb files in pool/ \xE0\xAA\x9C\xE0\xAB\x81",
                "  -> Processing pool/main/d/data_2.0_all.deb",
                "  -> Processing pool/main/h/hello_1.0_amd64.deb",
                "  -> Processing pool/main/o/other_1_i386.deb",
                "Found 3 total .deb packages.",
                "--- Repository generation complete! ---",
            }));
  EXPECT_FALSE(exists(repo("dists/sid/stale")));
  EXPECT_EQ(readFile(repo("dists/stable/Release")), "another distribution");
  for (const char* arch : {"amd64", "riscv64", "arm64", "all"}) {
    EXPECT_TRUE(exists(repo(std::string("dists/sid/main/binary-") + arch)));
  }
}

TEST_F(BuildRunTest, FatalStops) {
  writeScript(repo("fake-exit/dpkg-deb"), "echo 'dpkg-deb: error: not a debian format archive' >&2; exit 2\n");
  writeScript(repo("fake-signal/dpkg-deb"), "kill -SEGV $$\n");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> environment;
    std::string wantLast;
    bool wantsProcessingLine;
  } cases[] = {
      {"missing pool", [] {}, {}, "Failed to scan .deb files: lstat pool: no such file or directory", false},
      {"dpkg-deb exits",
       [&] { writeFile(repo("pool/bad.deb"), "not an archive"); },
       {"PATH=" + dir_ / "fake-exit"},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: exit status 2",
       true},
      {"dpkg-deb killed",
       [] {},
       {"PATH=" + dir_ / "fake-signal"},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: signal: segmentation fault",
       true},
      {"dpkg-deb missing",
       [] {},
       {"PATH=" + dir_ / "nowhere"},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: exec: \"dpkg-deb\": executable "
       "file not found in $PATH",
       true},
      {"real dpkg-deb on a broken package",
       [] {},
       {},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: exit status 2",
       true},
      {"line break in a name",
       [&] {
         ::unlink(repo("pool/bad.deb").c_str());
         writeFile(repo("pool/x\ny.deb"), "x");
       },
       {},
       "Failed to scan .deb files: package path contains a line break: pool/x\\ny.deb",
       false},
      {"fifo",
       [&] {
         ::unlink(repo("pool/x\ny.deb").c_str());
         ASSERT_EQ(::mkfifo(repo("pool/pipe.deb").c_str(), 0644), 0);
       },
       {},
       "Failed to scan .deb files: package path is not a regular file: pool/pipe.deb",
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ToolRun result = run(c.environment);
    EXPECT_EQ(result.exitStatus, 1);
    std::vector<std::string> messages = result.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.wantLast);
    bool processed = messages.size() >= 2 && messages[messages.size() - 2].starts_with("  -> Processing");
    EXPECT_EQ(processed, c.wantsProcessingLine);
    EXPECT_EQ(result.stderrText.find("complete!"), std::string::npos);
  }
}

TEST_F(BuildRunTest, DirectoryCreationFailureNamesTheIndexDirectory) {
  writeFile(repo("dists"), "a file where a directory belongs");
  ToolRun result = run();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.messages().back(),
            "Failed to create directory dists/sid/main/binary-amd64: mkdir dists: not a directory");
}
