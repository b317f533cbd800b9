// The Packages index of one architecture: one stanza per package.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output_directory.h"
#include "indexes/stanza_spool.h"
#include "scan/deb_info.h"

// One stanza: the package's control fields in its own order, then Filename,
// Size, MD5sum, SHA1 and SHA256 as computed by the scan, then an empty line.
// Control fields named like one of those five, SHA512 or Checksum-FileSize
// (in any letter case) are left out, so a package cannot contradict its own
// location, size or digests. Appended to `content`.
void appendStanza(std::string& content, const DebInfo& deb);

// Creates "Packages" (mode 0644) in the index directory `binDir` and copies
// into it the stanzas of each spool in turn; never through a link, never
// over an existing file. Failures: "open ...", "write ...", "close ..." with
// the file's path, and the spools' own (StanzaSpool::copyTo).
[[nodiscard]] Result<void> writePackagesFile(const OutputDirectory& binDir,
                                             std::span<const StanzaSpool* const> spools);
