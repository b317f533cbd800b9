// Turns the text of a package's control file into its control fields.
#pragma once

#include <cstddef>
#include <string_view>

#include "scan/control_data.h"

// Never fails. Every line that holds a colon is a field, split at its first colon, name
// and value trimmed of Unicode white space; the last of two equal names
// wins. A line indented deeper than the first field line continues the
// latest field: it is appended to the value after a line feed, with the
// base indentation removed and trailing white space trimmed. Lines may be
// ended by "\n" or "\r\n" and may be of any length.
ControlFields parseControlData(std::string_view data);

// The number of field lines parseControlData reads in `data`, a name given
// twice counted twice; nothing is built, so it bounds the parse beforehand.
size_t countFieldLines(std::string_view data);

// Unicode White_Space trimming on UTF-8 text; invalid bytes stop it.
std::string_view trimSpace(std::string_view text);
std::string_view trimLeftSpace(std::string_view text);
std::string_view trimRightSpace(std::string_view text);
