#include <new>

#include "base/log.h"
#include "driver/repository_build.h"

// Arguments are ignored: every name and path the tool uses is fixed.
int main() {
  // Running out of memory ends the run like any failure, with a line.
  try {
    return runRepositoryBuild();
  } catch (const std::bad_alloc&) {
    logLine("Failed: out of memory");
    return 1;
  }
}
