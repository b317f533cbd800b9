#include "scan/control_checks.h"

#include <array>

#include "base/text.h"
#include "scan/control_parser.h"

namespace {

bool isRelationSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool endsName(char c) {
  return isRelationSpace(c) || c == '(' || c == ')' || c == ',' || c == '|' || c == '[' || c == ']' ||
         c == '<' || c == '>';
}

// One relation ("name (op version)") and the separator after it, following
// the client's own reading: a name, an optional parenthesised version with
// any operator, then "," or "|" or the end. Returns where the next one
// starts, or npos when it is malformed. Architecture lists ("[...]") and
// build profiles ("<...>") are not accepted in an index.
size_t skipRelation(std::string_view value, size_t i) {
  const size_t end = value.size();
  auto skipSpace = [&] {
    while (i < end && isRelationSpace(value[i])) ++i;
  };
  skipSpace();
  const size_t nameStart = i;
  while (i < end && !endsName(value[i])) ++i;
  if (i == nameStart || (i < end && value[i] == ')')) return std::string_view::npos;
  skipSpace();
  if (i < end && value[i] == '(') {
    ++i;
    skipSpace();
    // The client wants at least an operator's worth of text after "(".
    if (i + 3 >= end) return std::string_view::npos;
    if (value[i] == '<' || value[i] == '>') {
      const char first = value[i++];
      if (value[i] == '=' || value[i] == first) ++i;
    } else if (value[i] == '=') {
      ++i;
    }
    skipSpace();
    const size_t versionStart = i;
    const size_t close = value.find(')', i);
    if (close == std::string_view::npos || close == versionStart) return std::string_view::npos;
    i = close + 1;
  }
  skipSpace();
  if (i == end) return end;
  if (value[i] != ',' && value[i] != '|') return std::string_view::npos;
  ++i;
  skipSpace();
  return i;
}

constexpr std::array<std::string_view, 8> kRelationFields = {
    "Depends", "Pre-Depends", "Recommends", "Suggests", "Conflicts", "Breaks", "Replaces", "Enhances",
};

Result<void> malformed(const std::string& field, const std::string& path) {
  return fail("package has a malformed " + field + " field: " + path);
}

}  // namespace

bool isRelationList(std::string_view value, bool emptyAllowed) {
  if (value.empty()) return emptyAllowed;
  size_t next = 0;
  while (next < value.size()) {
    next = skipRelation(value, next);
    if (next == std::string_view::npos) return false;
  }
  return true;
}

Result<void> checkControlText(std::string_view controlText, const std::string& path) {
  // Counted before anything is built: a few bytes of text per field would
  // otherwise cost far more in parsed fields than the text itself.
  if (countFieldLines(controlText) > kMaxControlFields) {
    return fail("package control file has more than " + std::to_string(kMaxControlFields) + " fields: " + path);
  }
  while (!controlText.empty()) {
    const size_t end = controlText.find('\n');
    std::string_view line = controlText.substr(0, end);
    controlText.remove_prefix(end == std::string_view::npos ? controlText.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = line.find(':');
    // Blanks and tabs before the colon the installer skips, as the parser
    // does; any other white space there ends the installer's name early.
    std::string_view name = line.substr(0, colon);
    while (name.ends_with(' ') || name.ends_with('\t')) name.remove_suffix(1);
    const bool oddStart = trimLeftSpace(line).size() != line.size();
    const bool oddName = colon != std::string_view::npos && trimRightSpace(name).size() != name.size();
    if (oddStart || oddName) return fail("package control file has a malformed line: " + path);
  }
  return {};
}

Result<void> checkControlData(const ControlFields& controlData, const std::string& path) {
  // The computed fields and the file name add a few hundred bytes more.
  size_t stanzaBytes = 512 + path.size();
  for (const ControlField& field : controlData.fields()) stanzaBytes += field.name.size() + field.value.size() + 3;
  if (stanzaBytes > kMaxStanzaBytes) return fail("package control data is too large for an index stanza: " + path);
  bool named = false;
  for (const ControlField& field : controlData.fields()) {
    if (equalsIgnoringAsciiCase(field.name, "Package")) {
      if (field.value.empty()) return fail("package has no Package name: " + path);
      named = true;
      continue;
    }
    if (equalsIgnoringAsciiCase(field.name, "Provides")) {
      if (!isRelationList(field.value, false)) return malformed(field.name, path);
      continue;
    }
    if (equalsIgnoringAsciiCase(field.name, "Description-md5")) {
      if (!field.value.empty() && field.value.size() != 32) return malformed(field.name, path);
      continue;
    }
    for (std::string_view relationField : kRelationFields) {
      if (equalsIgnoringAsciiCase(field.name, relationField) && !isRelationList(field.value, true)) {
        return malformed(field.name, path);
      }
    }
  }
  if (!named) return fail("package has no Package name: " + path);
  return {};
}

Result<ControlFields> readControlFields(std::string_view controlText, const std::string& path) {
  if (auto lines = checkControlText(controlText, path); !lines) return std::unexpected(lines.error());
  ControlFields controlData = parseControlData(controlText);
  if (auto checked = checkControlData(controlData, path); !checked) return std::unexpected(checked.error());
  return controlData;
}
