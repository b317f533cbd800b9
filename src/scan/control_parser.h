// Reads the control file of a binary package as the package installer
// (dpkg) reads it, and says why when it would not, or when no index could
// say what it read.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "scan/control_data.h"

enum class ControlRefusal {
  kInvalid,      // the installer refuses the file as well
  kUnindexable,  // the installer takes it, but a stanza cannot say what it read so that clients read the same
};

struct ControlProblem {
  ControlRefusal kind;
  std::string reason;  // "line 3: duplicate value for 'Version' field"
};

// The grammar: lines end at LF; leading empty lines are skipped; a field
// is a name (bytes up to white space or a colon), optional white space, a
// colon and the value; a line that starts with white space continues the
// value, which is the rest of the first line and every continuation line,
// trailing white space removed from its end only; a continuation of white
// space alone is refused; one empty line ends the paragraph and only empty
// lines may follow; the text ends with a line feed. Names are unique in any
// letter case; a user-defined name has at least two bytes.
//
// The fields: the installer's own ones (Package, Version, Architecture,
// Essential, Multi-Arch, the relation fields, ...) are checked as it checks
// them and come back in its spelling ("package" gives "Package"), empty
// ones left out; Status and the other fields of its database are refused;
// the archive fields it drops (Filename, Size, MD5sum, MSDOS-Filename) are
// dropped. User-defined fields keep their spelling. Values are the file's
// bytes. Package, Version and Architecture must be there.
//
// Unindexable: a NUL or ^Z byte, a carriage return left in a value, a
// continuation line that starts with other white space than a blank or a
// tab, a signed epoch, Conffiles and the obsolete fields the installer
// folds into others (Revision, Recommended, Optional, Class, ...), more
// than kMaxControlFields fields.
[[nodiscard]] std::expected<ControlFields, ControlProblem> parseControlFile(std::string_view text);

// Fields in one control text. Debian's own packages have at most about 30;
// a thousand leaves room for any real one and bounds what a text can cost.
inline constexpr size_t kMaxControlFields = 1000;
