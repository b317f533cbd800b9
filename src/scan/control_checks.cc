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

Result<void> malformed(const std::string& field) { return fail("clients cannot parse its '" + field + "' field"); }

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

Result<void> checkControlData(const ControlFields& controlData, const std::string& path) {
  // The computed fields and the file name add a few hundred bytes more.
  size_t stanzaBytes = 512 + path.size();
  for (const ControlField& field : controlData.fields()) stanzaBytes += field.name.size() + field.value.size() + 3;
  if (stanzaBytes > kMaxStanzaBytes) return fail("its stanza would be larger than clients take");
  for (const ControlField& field : controlData.fields()) {
    if (equalsIgnoringAsciiCase(field.name, "Provides")) {
      if (!isRelationList(field.value, false)) return malformed(field.name);
      continue;
    }
    if (equalsIgnoringAsciiCase(field.name, "Description-md5")) {
      if (!field.value.empty() && field.value.size() != 32) {
        return fail("its '" + field.name + "' field is not 32 characters long");
      }
      continue;
    }
    for (std::string_view relationField : kRelationFields) {
      if (equalsIgnoringAsciiCase(field.name, relationField) && !isRelationList(field.value, true)) {
        return malformed(field.name);
      }
    }
  }
  return {};
}

Result<ControlFields> readControlFields(std::string_view controlText, const std::string& path) {
  auto controlData = parseControlFile(controlText);
  if (!controlData) {
    const ControlProblem& problem = controlData.error();
    return fail(std::string(problem.kind == ControlRefusal::kInvalid ? kInvalidPrefix : kUnindexablePrefix) + path +
                ": " + problem.reason);
  }
  if (auto checked = checkControlData(*controlData, path); !checked) {
    return fail(std::string(kUnindexablePrefix) + path + ": " + checked.error().message);
  }
  return std::move(*controlData);
}
