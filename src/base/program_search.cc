/*
 * Tries the PATH entries in order and stops at the first executable file, returning it only if its
 * path is absolute. Relative candidates are resolved against one shared directory descriptor,
 * which anchoring replaces and unanchoring closes and resets.
 */
#include "base/program_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/path.h"

namespace {

// Where relative entries lead: the directory anchored, or the working
// directory. Set before any thread starts, read-only afterwards.
int searchBase = AT_FDCWD;

bool isExecutableFile(const std::string& path) {
  struct stat info;
  // Directories are ruled out first, since their execute bit means search permission and would
  // pass the next check.
  if (::fstatat(searchBase, path.c_str(), &info, 0) != 0 || S_ISDIR(info.st_mode)) return false;
  if (::faccessat(searchBase, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Some sandboxes cannot answer the question; then any execute bit will do.
  if (errno == ENOSYS || errno == EPERM) return (info.st_mode & 0111) != 0;
  return false;
}

Error lookupError(const std::string& name, std::string_view reason) {
  return Error{"exec: \"" + name + "\": " + std::string(reason)};
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* searchPath = std::getenv("PATH");
  if (searchPath != nullptr && *searchPath != '\0') {
    std::string_view entries(searchPath);
    for (;;) {
      size_t end = entries.find(':');
      std::string_view entry = entries.substr(0, end);
      std::string candidate = joinPath(entry.empty() ? "." : entry, name);
      if (isExecutableFile(candidate)) {
        if (candidate.front() == '/') return candidate;
        // The search ends here even if a later entry has an absolute match: "bin:/bin" with
        // bin/tool present never reaches /bin.
        return std::unexpected(lookupError(name, "cannot run executable found relative to current directory"));
      }
      if (end == std::string_view::npos) break;
      entries.remove_prefix(end + 1);
    }
  }
  return std::unexpected(lookupError(name, "executable file not found in $PATH"));
}

void anchorProgramSearch() {
  const int directory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  // Closes the descriptor of an earlier anchoring, but only once the new one is open, so a failed
  // open keeps the former anchor.
  unanchorProgramSearchForTesting();
  searchBase = directory;
}

void unanchorProgramSearchForTesting() {
  if (searchBase != AT_FDCWD) static_cast<void>(::close(searchBase));
  searchBase = AT_FDCWD;
}
