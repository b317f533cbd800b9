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
// has 32 characters. Failures: "package has no Package name: PATH",
// "package has a malformed FIELD field: PATH".
[[nodiscard]] Result<void> checkControlData(const ControlData& controlData, const std::string& path);

// Whether `value` parses as a list of relations the way package clients
// parse it; an empty list passes only when `emptyAllowed`.
bool isRelationList(std::string_view value, bool emptyAllowed);
