// The control fields a package must get right before it may be listed:
// those without which, or with which, a package client rejects the whole
// index that holds the stanza (and so every other package in it).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "scan/control_data.h"

// Checks, with field names compared in any letter case as clients do:
// a non-empty Package; relation fields (Depends, Pre-Depends, Recommends,
// Suggests, Conflicts, Breaks, Replaces, Enhances) and a non-empty Provides
// in the relation syntax clients parse; a Description-md5 that, if set,
// has 32 characters; a stanza of at most kMaxStanzaBytes. Failures:
// "package has no Package name: PATH", "package has a malformed FIELD field:
// PATH", "package control data is too large for an index stanza: PATH".
[[nodiscard]] Result<void> checkControlData(const ControlFields& controlData, const std::string& path);

// Refuses, before any field is built, a text of more than kMaxControlFields
// field lines: "package control file has more than 1000 fields: PATH".
// Then lines a package installer reads otherwise than the control parser
// does: one that starts with white space other than a blank or a tab (the
// installer continues the field above, the parser would start a new one),
// and a field name that ends in white space other than blanks and tabs
// before its colon (trimmed here, part of the name or an error there; the
// installer skips blanks and tabs there, as the parser does). Failure:
// "package control file has a malformed line: PATH".
[[nodiscard]] Result<void> checkControlText(std::string_view controlText, const std::string& path);

// The whole judgment of one package's control text: read by the grammar
// dpkg applies to a binary package's control file, then checked for what
// clients need of a stanza. Field names are looked up in any letter case.
// Failures, one line each: "package control file is invalid: PATH: REASON"
// (dpkg refuses it as well) and "package control file cannot be indexed as
// dpkg reads it: PATH: REASON" (dpkg takes it, but no index can say what
// dpkg read in a form clients read alike). REASON names the line where
// there is one ("line 3: duplicate field 'Version'").
[[nodiscard]] Result<ControlFields> readControlFields(std::string_view controlText, const std::string& path);

// The largest stanza clients take: a larger one makes them reject the index.
inline constexpr size_t kMaxStanzaBytes = 1'000'000;

// Field lines in one control text. Debian's own packages have at most about
// 30; a thousand leaves room for any real one, and bounds what parsing a
// text can cost (millions of short fields in a few MiB of text took
// hundreds of MiB).
inline constexpr size_t kMaxControlFields = 1000;

// Whether `value` parses as a list of relations the way package clients
// parse it; an empty list passes only when `emptyAllowed`.
bool isRelationList(std::string_view value, bool emptyAllowed);
