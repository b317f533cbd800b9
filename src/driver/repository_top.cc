/*
 * Looks up the pool directory relative to the working directory and turns each way this can fail
 * into a message that names the resolved top.
 */
#include "driver/repository_top.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/file_io.h"
#include "base/path.h"
#include "base/text.h"

Result<void> checkRepositoryTop(std::string_view poolRoot) {
  const std::string pool(poolRoot);
  // The absolute path tells the operator which directory it was.
  auto top = realPath(".");
  const std::string shownTop = escapeControlCharacters(top ? *top : std::string("."));
  const std::string shownPool = joinPath(shownTop, pool);
  const std::string advice = ": run mkaptrepo at the top of the repository, or name it with -C DIR";
  struct stat status;
  if (::stat(pool.c_str(), &status) != 0) {
    // Kept at once, since building the messages below may change errno.
    const int error = errno;
    // stat follows links, so a dangling one gives ENOENT too.
    if (error == ENOENT || error == ENOTDIR) return fail("No " + pool + "/ directory in " + shownTop + advice);
    return std::unexpected(osError("stat", shownPool, error));
  }
  if (!S_ISDIR(status.st_mode)) return fail(shownPool + " is not a directory" + advice);
  return {};
}
