// Helpers shared by the unit and end-to-end tests: result assertions,
// throwaway directories, files, fake programs and real packages.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#define EXPECT_OK(result) \
  EXPECT_TRUE((result).has_value()) << "error: " << ((result).has_value() ? "" : (result).error().message)
#define ASSERT_OK(result) \
  ASSERT_TRUE((result).has_value()) << "error: " << ((result).has_value() ? "" : (result).error().message)

namespace testing_support {

// Waits, up to a bound (30 s) that only a broken build reaches, for `done`.
template <typename Condition>
bool eventually(Condition done) {
  for (int tries = 0; tries < 1500; ++tries) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};

// Changes the working directory for the lifetime of the object.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& path);
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::string previous_;
};

// Creates parent directories as needed.
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// symlink(2), failing the test when it fails.
void makeSymlink(const std::string& target, const std::string& linkPath);

// A shell script (after "#!/bin/sh\n") made executable: a fake program.
void writeScript(const std::string& path, const std::string& body);

// Runs a command through /bin/sh; returns its exit status, fails the test
// on a non-zero one when `mustSucceed`.
int shell(const std::string& command, bool mustSucceed = true);

// Runs a command through /bin/sh and returns its standard output; fails the
// test on a non-zero exit status.
std::string shellOutput(const std::string& command);

// Makes a new passphrase-less key in the GnuPG home `home` with the demo's own
// script; returns its fingerprint.
std::string throwawayKey(const std::string& home);

// Single-quotes `text` for /bin/sh.
std::string shellQuote(const std::string& text);

// Builds a real package with dpkg-deb --build from `control` (the text of
// DEBIAN/control) and writes it to `debPath`.
void buildDeb(const std::string& debPath, const std::string& control);

// A control text for a small package.
std::string controlFor(const std::string& package, const std::string& version,
                       const std::string& arch);

// Archives written byte by byte, so tests can hold what no packaging tool
// would make: links, duplicates, odd names, cut-off members.
struct TarMember {
  std::string name;
  std::string content;
  // '0' file, '1' hard link, '2' symbolic link, '3' device, '5' directory;
  // 'g' and 'x' global and member extended headers, 'L' a long name.
  char type = '0';
  std::string linkTarget = {};  // for the two link types
};
std::string tarArchive(const std::vector<TarMember>& members);
std::string arArchive(const std::vector<std::pair<std::string, std::string>>& members);
// A package: debian-binary, an uncompressed control.tar of `controlMembers`
// and a small data.tar.
std::string handMadeDeb(const std::vector<TarMember>& controlMembers);
// The same with a data.tar of `dataMembers`; dpkg --unpack extracts a file
// only into a directory that is there already.
std::string handMadeDeb(const std::vector<TarMember>& controlMembers, const std::vector<TarMember>& dataMembers);

struct ToolRun {
  int exitStatus = -1;
  std::string stdoutText;
  std::string stderrText;
  // Standard error split into lines, each with its "YYYY/MM/DD HH:MM:SS "
  // prefix removed when present.
  std::vector<std::string> messages() const;
};

// Runs `binary` in `workDir` with `arguments`; `environment` entries
// ("NAME=value") are added with env(1), e.g. a PATH that puts fake programs
// first, after MKAPTREPO_CACHE=off (an entry of `environment` overrides it). `launcher` words come before the binary: a program that execs it
// under other limits or as another user (prlimit, setpriv).
ToolRun runTool(const std::string& binary, const std::string& workDir,
                const std::vector<std::string>& environment = {}, const std::vector<std::string>& arguments = {},
                const std::vector<std::string>& launcher = {});

// Starts `argv` (searched on PATH) as a shell starts a command: default
// signal dispositions and nothing blocked, whatever the test process has.
// `redirect` may add file actions for the standard streams.
pid_t spawnAsShellWould(const std::vector<std::string>& argv,
                        const std::function<void(posix_spawn_file_actions_t*)>& redirect = nullptr);

// Waits for the child `pid` and returns its wait status.
int waitFor(pid_t pid);

}  // namespace testing_support
