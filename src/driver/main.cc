#include <cstdlib>

#include "driver/repository_build.h"
#include "driver/run_supervisor.h"

// Arguments are ignored: every name and path the tool uses is fixed.
int main() {
  const SupervisedRun outcome = superviseRun(runRepositoryBuild);
  // A stopped run's thread may still be blocked: end without destructors
  // that could run under it.
  if (outcome.stopped) std::_Exit(outcome.exitStatus);
  return outcome.exitStatus;
}
