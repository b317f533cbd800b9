/*
 * Finds dpkg-deb and examines the file its links lead to; a failed lookup is stored for program()
 * to report, while a failed examination only leaves the identity empty.
 */
#include "scan/dpkg_deb.h"

#include <sys/stat.h>

#include "base/file_identity.h"
#include "base/file_io.h"
#include "base/program_search.h"

DpkgDeb DpkgDeb::find() {
  Result<std::string> program = lookPath("dpkg-deb");
  std::optional<ProgramIdentity> identity;
  if (program) {
    auto resolved = realPath(*program);
    struct stat status;
    if (resolved && ::stat(resolved->c_str(), &status) == 0) {
      identity = ProgramIdentity{*resolved, static_cast<int64_t>(status.st_size), identityOf(status).mtimeNs};
    }
  }
  if (!program) return DpkgDeb({}, program.error(), std::nullopt);
  return DpkgDeb(std::move(*program), std::nullopt, std::move(identity));
}
