// Benchmark floor: one `dpkg-deb --ctrl-tarfile` per package below a
// directory, as many at once as this process has cores, each started
// without a shell and writing to /dev/null: the least a cold scan that asks
// dpkg-deb for every package's control archive can take.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/program_search.h"
#include "base/tree_walk.h"
#include "base/unique_fd.h"

extern char** environ;

namespace {

// One line on standard error: nothing is left to report a failure to.
void report(const std::string& line) { (void)std::fprintf(stderr, "%s\n", line.c_str()); }

size_t availableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  int count = CPU_COUNT(&cores);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

// File actions owned for the scope that spawns with them.
class SpawnActions {
 public:
  SpawnActions() { initialised_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (initialised_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool initialised() const { return initialised_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool initialised_ = false;
};

// Waits for one child; a failed one is reported by its package's path.
Result<void> reapOne(std::set<std::pair<pid_t, std::string>>& running) {
  int status = 0;
  pid_t pid;
  do {
    pid = ::waitpid(-1, &status, 0);
  } while (pid < 0 && errno == EINTR);
  if (pid < 0) {
    int waitError = errno;
    running.clear();  // nothing left to wait for
    return fail("waitpid: " + systemErrorText(waitError));
  }
  auto child = running.lower_bound({pid, std::string()});
  if (child == running.end() || child->first != pid) return {};
  std::string path = child->second;
  running.erase(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("dpkg-deb failed on " + path);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    report("usage: dpkg_deb_floor DIR");
    return 2;
  }
  std::vector<std::string> packages;
  auto walked = walkTree(argv[1], [&](const std::string& path, const EntryInfo* info,
                                      const Error* incoming) -> Result<void> {
    if (incoming != nullptr) return std::unexpected(*incoming);
    if (S_ISREG(info->mode) && path.ends_with(".deb")) packages.push_back(path);
    return {};
  });
  if (!walked) {
    report(walked.error().message);
    return 1;
  }
  auto program = lookPath("dpkg-deb");
  if (!program) {
    report(program.error().message);
    return 1;
  }
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) {
    report("open /dev/null: " + systemErrorText(errno));
    return 1;
  }
  SpawnActions actions;
  if (!actions.initialised() ||
      ::posix_spawn_file_actions_adddup2(actions.get(), devNull.get(), STDIN_FILENO) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), devNull.get(), STDOUT_FILENO) != 0) {
    report("posix_spawn_file_actions: cannot set up the children's descriptors");
    return 1;
  }

  const size_t width = availableCores();
  std::set<std::pair<pid_t, std::string>> running;
  Result<void> outcome;
  for (const std::string& path : packages) {
    if (running.size() == width) {
      outcome = reapOne(running);
      if (!outcome) break;
    }
    std::string ctrlTarfile = "--ctrl-tarfile";
    std::string name = "dpkg-deb";
    std::string package = path;
    char* childArgv[] = {name.data(), ctrlTarfile.data(), package.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program->c_str(), actions.get(), nullptr, childArgv, environ);
    if (spawned != 0) {
      outcome = fail("posix_spawn " + *program + ": " + systemErrorText(spawned));
      break;
    }
    running.insert({pid, path});
  }
  // Every child is reaped, whatever failed first.
  while (!running.empty()) {
    auto reaped = reapOne(running);
    if (!reaped && outcome) outcome = reaped;
  }
  if (!outcome) {
    report(outcome.error().message);
    return 1;
  }
  report(std::to_string(packages.size()) + " packages, " + std::to_string(width) + " at a time");
  return 0;
}
