#include "driver/repository_build.h"

// Arguments are ignored: every name and path the tool uses is fixed.
int main() { return runRepositoryBuild(); }
