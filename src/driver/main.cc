#include <cstdlib>
#include <optional>
#include <string>

#include "base/file_io.h"
#include "base/program_search.h"
#include "base/thread_limits.h"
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

}  // namespace

// Arguments are ignored: every name and path the tool uses is fixed.
int main() {
  // Before the first thread: every thread's stack is sized by the tool, not
  // by RLIMIT_STACK.
  fitThreadsToLimits();
  anchorGnupgHome();
  // bzip2 and gpg run inside the staging directory too: a relative PATH
  // entry still names a directory of the repository for them.
  anchorProgramSearch();
  SupervisedRun outcome;
  // What the watch allocates before the run's thread starts may fail too.
  outcome.exitStatus = runReportingExhaustion([&] {
    outcome = superviseRun([] { return runReportingExhaustion(runRepositoryBuild); }, discardStagingOnStop);
    return outcome.exitStatus;
  });
  // A stopped run's thread may still be blocked: end without destructors
  // that could run under it.
  if (outcome.stopped) std::_Exit(outcome.exitStatus);
  return outcome.exitStatus;
}
