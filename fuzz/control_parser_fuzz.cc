// Fuzz target: parseControlFile on any bytes, against a second reader of
// the same grammar written here line by line. What the parser takes, the
// second reader must take too, with the same value under each name; and
// what it returns must be writable as a stanza that clients read back
// alike: no line feed or colon in a name, no carriage return in a value,
// and every line of a value after its first starting with a blank or a tab
// and holding more than white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/control_parser.h"

namespace {

bool isWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The grammar alone, by lines: nullopt when it refuses the text; else the
// fields by lower-case name (a name given twice is refused).
std::optional<std::map<std::string, std::string>> secondReader(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i == lines.size()) return std::nullopt;
  std::map<std::string, std::string> fields;
  while (i < lines.size() && !lines[i].empty()) {
    const std::string_view line = lines[i++];
    size_t nameEnd = 0;
    while (nameEnd < line.size() && !isWhite(line[nameEnd]) && line[nameEnd] != ':') ++nameEnd;
    if (nameEnd == 0 || line.front() == '-') return std::nullopt;
    size_t colon = nameEnd;
    while (colon < line.size() && isWhite(line[colon])) ++colon;
    if (colon == line.size() || line[colon] != ':') return std::nullopt;
    size_t valueStart = colon + 1;
    while (valueStart < line.size() && isWhite(line[valueStart])) ++valueStart;
    std::string value(line.substr(valueStart));
    while (i < lines.size() && !lines[i].empty() && isWhite(lines[i].front())) {
      const std::string_view continuation = lines[i++];
      bool blank = true;
      for (char c : continuation) blank = blank && isWhite(c);
      if (blank) return std::nullopt;
      value += '\n';
      value += continuation;
    }
    while (!value.empty() && isWhite(value.back())) value.pop_back();
    if (!fields.emplace(lowered(line.substr(0, nameEnd)), value).second) return std::nullopt;
  }
  for (; i < lines.size(); ++i) {
    if (!lines[i].empty()) return std::nullopt;
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseControlFile(text);
  if (!parsed) {
    if (parsed.error().reason.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const auto expected = secondReader(text);
  if (!expected) std::abort();
  for (const ControlField& field : parsed->fields()) {
    const auto other = expected->find(lowered(field.name));
    if (other == expected->end() || other->second != field.value) std::abort();
    if (field.name.find_first_of(":\n") != std::string::npos) std::abort();
    if (field.value.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) std::abort();
    for (size_t lineEnd = field.value.find('\n'); lineEnd != std::string::npos;
         lineEnd = field.value.find('\n', lineEnd + 1)) {
      const size_t next = lineEnd + 1;
      if (next == field.value.size() || (field.value[next] != ' ' && field.value[next] != '\t')) std::abort();
    }
  }
  return 0;
}
