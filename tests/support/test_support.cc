/*
 * Gives the tests scratch directories, temporary changes to the process's environment and working
 * directory, shell commands, package files and runs of the tool. Commands are single strings
 * handed to the shell, with paths and arguments passed through shellQuote; runTool sends the
 * tool's two output streams into a TempDir and reads them back before that directory goes.
 * Packages come either from dpkg-deb or byte by byte from the tar and ar writers, which can also
 * produce archives dpkg-deb would not. Failed steps are recorded as non-fatal test failures, so a
 * helper still returns and its caller carries on.
 */
#include "support/test_support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace testing_support {

// mkdtemp replaces the six X in place, so `pattern` itself ends up as the directory's name. An
// empty TMPDIR counts as unset; otherwise the directory would be made directly under the root.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/mkaptrepo-test-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests take write and search rights away; give them back before removing.
  std::string command = "chmod -R u+rwx " + shellQuote(path_) + " 2>/dev/null; rm -rf " + shellQuote(path_);
  if (std::system(command.c_str()) != 0) {
    // Nothing more to do: a leftover directory under $TMPDIR harms no test.
  }
}

// The old value is copied before setenv, which may invalidate the pointer from getenv. `hadValue_`
// keeps a variable that was set but empty apart from one that was not set, which the destructor
// must unset again.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    hadValue_ = true;
    oldValue_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) {
    ::setenv(name_.c_str(), oldValue_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// With a null buffer getcwd allocates the result, hence the free. The directory belongs to the
// whole process, so nested guards must end in reverse order.
ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path) {
  char* previous = ::getcwd(nullptr, 0);
  previous_ = previous != nullptr ? previous : "/";
  free(previous);
  if (::chdir(path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << path;
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  if (::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
}

// Missing parent directories are created first. The chmod comes last because the umask limits the
// mode of a new file and an existing file would keep its old one.
void writeFile(const std::string& path, const std::string& content, int mode) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Uses lstat, so a symlink counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

void makeSymlink(const std::string& target, const std::string& linkPath) {
  EXPECT_EQ(::symlink(target.c_str(), linkPath.c_str()), 0) << linkPath << " -> " << target;
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body, 0755);
}

// Inside single quotes only the quote itself is special: it closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. Empty text gives '', which still counts as
// one argument.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Death by a signal is folded into the exit status the way shells do it: SIGTERM, 15, gives 143.
int shell(const std::string& command, bool mustSucceed) {
  int status = std::system(command.c_str());
  int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (mustSucceed) {
    EXPECT_EQ(exitStatus, 0) << "command failed: " << command;
  }
  return exitStatus;
}

std::string shellOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start: " << command;
    return "";
  }
  std::string output;
  char chunk[4096];
  // Appending by count keeps NUL bytes, and reading up to the end before pclose keeps the command
  // from blocking on a full pipe.
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "command failed: " << command;
  return output;
}

std::string throwawayKey(const std::string& home) {
  std::string fingerprint = shellOutput("'" MKAPTREPO_SOURCE_DIR "/demo/throwaway-key.sh' " + shellQuote(home));
  if (fingerprint.ends_with('\n')) fingerprint.pop_back();
  return fingerprint;
}

// The payload names `debPath`, so packages built at different paths differ in content even with
// the same control text.
void buildDeb(const std::string& debPath, const std::string& control) {
  TempDir staging;
  writeFile(staging / "DEBIAN/control", control);
  writeFile(staging / "usr/share/doc/placeholder", "payload of " + debPath + "\n");
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(debPath).parent_path(), ignored);
  shell("dpkg-deb --root-owner-group --nocheck --build " + shellQuote(staging.path()) + " " +
        shellQuote(debPath) + " >/dev/null 2>&1");
}

std::string controlFor(const std::string& package, const std::string& version,
                       const std::string& arch) {
  return "Package: " + package + "\nVersion: " + version + "\nArchitecture: " + arch +
         "\nMaintainer: Test <test@example.org>\nDescription: test package " + package + "\n";
}

std::string tarArchive(const std::vector<TarMember>& members) {
  std::string archive;
  for (const TarMember& member : members) {
    std::string header(512, '\0');
    // Overwrites as many bytes as `text` has, which keeps the header at 512 bytes as long as the
    // text fits behind `offset`.
    auto put = [&](size_t offset, const std::string& text) { header.replace(offset, text.size(), text); };
    // `width` includes the closing NUL, which the zero-filled header already supplies: 0644 in a
    // field of 8 becomes "0000644".
    auto octal = [](uint64_t value, int width) {
      char field[32];
      std::snprintf(field, sizeof field, "%0*llo", width - 1, static_cast<unsigned long long>(value));
      return std::string(field);
    };
    put(0, member.name.substr(0, 100));
    put(100, octal(member.type == '5' ? 0755 : 0644, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    // Other types, such as directories and links, get size 0 and their `content` is left out; a
    // size without data behind it would make readers take the next header for content.
    const bool hasContent = member.type == '0' || member.type == 'g' || member.type == 'x' || member.type == 'L';
    put(124, octal(hasContent ? member.content.size() : 0, 12));
    put(136, octal(0, 12));
    // The checksum is defined over the header with its own field blank, so the blanks go in before
    // summing and the result replaces them after the other fields are set.
    put(148, std::string(8, ' '));
    header[156] = member.type;
    put(157, member.linkTarget.substr(0, 100));
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    put(265, "root");
    put(297, "root");
    unsigned sum = 0;
    // Bytes are summed as unsigned, so non-ASCII names count the same on every platform. The
    // largest sum, 512 * 255, still fits six octal digits.
    for (unsigned char c : header) sum += c;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    put(148, std::string(checksum, 6) + std::string("\0 ", 2));
    archive += header;
    if (hasContent) {
      archive += member.content;
      // Pads to a full block: 8 bytes of content get 504 zeros, and the outer remainder turns 512
      // into 0 for content that already fills its blocks.
      archive += std::string((512 - member.content.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  return archive + std::string(1024, '\0');
}

std::string arArchive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string archive = "!<arch>\n";
  for (const auto& [name, content] : members) {
    char header[61];
    // The fields add up to 60 bytes, and the 61st holds snprintf's NUL, which is not copied. A
    // name may have at most 15 characters, since its slash must fit the 16-byte field too.
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "0", "0", "0",
                  "100644", content.size());
    archive += std::string(header, 60) + content;
    // Members start at even offsets; this padding byte is not counted in the size field.
    if (content.size() % 2 != 0) archive += '\n';
  }
  return archive;
}

std::string handMadeDeb(const std::vector<TarMember>& controlMembers) {
  return handMadeDeb(controlMembers, {{"./usr/share/doc/x", "payload\n"}});
}

// The member order is part of the package format: version, control, data. Both tar archives are
// stored uncompressed.
std::string handMadeDeb(const std::vector<TarMember>& controlMembers, const std::vector<TarMember>& dataMembers) {
  return arArchive({{"debian-binary", "2.0\n"},
                    {"control.tar", tarArchive(controlMembers)},
                    {"data.tar", tarArchive(dataMembers)}});
}

// Drops a leading timestamp so tests can compare the text alone: "2024/01/02 03:04:05 done"
// becomes "done". Lines without one stay as they are.
std::vector<std::string> ToolRun::messages() const {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(stderrText);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, kPrefix, ""));
  return lines;
}

ToolRun runTool(const std::string& binary, const std::string& workDir,
                const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                const std::vector<std::string>& launcher) {
  TempDir capture;
  // No run of a test shares the user's scan cache, which is on by default:
  // a test that is about a cache names its own, later on the line.
  std::string command = "cd " + shellQuote(workDir) + " && env MKAPTREPO_CACHE=off";
  // Quoting a whole NAME=value is fine because env, not the shell, interprets it. When a name is
  // repeated, the later entry wins.
  for (const std::string& entry : environment) command += " " + shellQuote(entry);
  for (const std::string& word : launcher) command += " " + shellQuote(word);
  // A checker such as valgrind may be put in front of the tool.
  if (const char* wrapper = std::getenv("MKAPTREPO_TEST_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
    // Left unquoted so that the shell splits a wrapper with options into words.
    command += std::string(" ") + wrapper;
  }
  command += " " + shellQuote(binary);
  for (const std::string& argument : arguments) command += " " + shellQuote(argument);
  command += " >" + shellQuote(capture / "out") + " 2>" + shellQuote(capture / "err");
  ToolRun run;
  // A failing exit is a result for the test to judge, not a failure here.
  run.exitStatus = shell(command, false);
  run.stdoutText = readFile(capture / "out");
  run.stderrText = readFile(capture / "err");
  return run;
}

// Blocked and ignored signals survive an exec, so the child gets an empty mask and default actions
// for the four listed signals, whatever the test process has set. The caller must reap the
// returned pid, for instance with waitFor.
pid_t spawnAsShellWould(const std::vector<std::string>& argv,
                        const std::function<void(posix_spawn_file_actions_t*)>& redirect) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (redirect) redirect(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // The mask was copied into the attributes above, so the same set can be reused for the default
  // actions.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives; a wait
// interrupted by a signal is simply repeated.
int waitFor(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace testing_support
