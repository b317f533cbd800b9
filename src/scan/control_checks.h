// The control fields a package must get right before it may be listed:
// those without which, or with which, a package client rejects the whole
// index that holds the stanza (and so every other package in it).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "scan/control_data.h"

// What clients need of the fields the installer takes, names compared in
// any letter case as clients do: relation fields (Depends, Pre-Depends,
// Recommends, Suggests, Conflicts, Breaks, Replaces, Enhances) and a
// non-empty Provides in the relation syntax clients parse; a
// Description-md5 that, if set, has 32 characters; a stanza of at most
// kMaxStanzaBytes (`path` counts in it: the index names the file). Fails
// with the reason alone: "clients cannot parse its 'Depends' field",
// "its 'Description-md5' field is not 32 characters long", "its stanza
// would be larger than clients take".
[[nodiscard]] Result<void> checkControlData(const ControlFields& controlData, const std::string& path);

// The whole judgment of one package's control text: read by the grammar
// dpkg applies to a binary package's control file, then checked for what
// clients need of a stanza. Field names are looked up in any letter case.
// Failures, one line each: "package control file is invalid: PATH: REASON"
// (dpkg refuses it as well) and "package control file cannot be indexed as
// dpkg reads it: PATH: REASON" (dpkg takes it, but no index can say what
// dpkg read in a form clients read alike). REASON names the line where
// there is one ("line 3: duplicate value for 'Version' field").
[[nodiscard]] Result<ControlFields> readControlFields(std::string_view controlText, const std::string& path);

inline constexpr std::string_view kInvalidPrefix = "package control file is invalid: ";
inline constexpr std::string_view kUnindexablePrefix = "package control file cannot be indexed as dpkg reads it: ";

// The largest stanza clients take: a larger one makes them reject the index.
inline constexpr size_t kMaxStanzaBytes = 1'000'000;

// Whether `value` parses as a list of relations the way package clients
// parse it; an empty list passes only when `emptyAllowed`.
bool isRelationList(std::string_view value, bool emptyAllowed);
