#include <cstdlib>
#include <new>

#include "base/log.h"
#include "driver/repository_build.h"
#include "driver/run_supervisor.h"

// Arguments are ignored: every name and path the tool uses is fixed.
int main() {
  const SupervisedRun outcome = superviseRun([] {
    // Running out of memory ends the run like any failure, with a line.
    try {
      return runRepositoryBuild();
    } catch (const std::bad_alloc&) {
      logLine("Failed: out of memory");
      return 1;
    }
  });
  // A stopped run's thread may still be blocked: end without destructors
  // that could run under it.
  if (outcome.stopped) std::_Exit(outcome.exitStatus);
  return outcome.exitStatus;
}
