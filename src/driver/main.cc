#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/log.h"
#include "base/program_search.h"
#include "base/text.h"
#include "base/thread_limits.h"
#include "driver/command_line.h"
#include "driver/dist_tree.h"
#include "driver/repository_build.h"
#include "driver/run_supervisor.h"

namespace {

// gpg runs inside the staging directory: a GnuPG home named relative to the
// repository must still lead to the same place. Done before any thread starts.
void anchorGnupgHome() {
  const char* home = std::getenv("GNUPGHOME");
  if (home == nullptr || *home == '\0' || *home == '/') return;
  const auto repository = realPath(".");
  if (!repository) return;
  const std::string absolute = *repository + "/" + home;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread exists yet.
  ::setenv("GNUPGHOME", absolute.c_str(), 1);
}

// -C DIR: the run is the run started in DIR.
bool enterDirectories(const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    if (::chdir(directory.c_str()) != 0) {
      logFailure("Failed to enter the repository directory: " +
                 osError("chdir", escapeControlCharacters(directory), errno).message);
      return false;
    }
  }
  return true;
}

// For --help and --version: a text that cannot be written fails.
int printOut(const std::string& text) {
  if (auto written = writeAll(STDOUT_FILENO, text, "standard output"); !written) {
    logFailure(written.error().message);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is the program's name, when there is one at all.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto commandLine = parseCommandLine(arguments);
  if (!commandLine) {
    // Refused before anything is touched: nothing is locked or created.
    if (!writeAll(STDERR_FILENO, commandLineRefusal(commandLine.error()), "standard error")) {
      // Nowhere left to say it; the status still does.
    }
    return 2;
  }
  if (commandLine->action == CommandLine::Action::help) return printOut(usageText());
  if (commandLine->action == CommandLine::Action::version) return printOut(versionText());
  if (commandLine->quiet) setLowestLogLevel(LogLevel::warning);
  // Before anything that reads the working directory, the anchors below included.
  if (!enterDirectories(commandLine->directories)) return 1;
  // Before the first thread: every thread's stack is sized by the tool, not
  // by RLIMIT_STACK.
  fitThreadsToLimits();
  anchorGnupgHome();
  // bzip2 and gpg run inside the staging directory too: a relative PATH
  // entry still names a directory of the repository for them.
  anchorProgramSearch();
  // Where a stop signal and the run agree on whether the new tree is published.
  PublishGate gate;
  SupervisedRun outcome;
  // What the watch allocates before the run's thread starts may fail too.
  outcome.exitStatus = runReportingExhaustion([&] {
    outcome = superviseRun([&] { return runReportingExhaustion([&] { return runRepositoryBuild(gate); }); },
                           [&] { return gate.stop(); });
    return outcome.exitStatus;
  });
  // A stopped run's thread may still be blocked: end without destructors
  // that could run under it.
  if (outcome.stopped) std::_Exit(outcome.exitStatus);
  return outcome.exitStatus;
}
