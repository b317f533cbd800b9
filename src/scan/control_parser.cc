#include "scan/control_parser.h"

#include <array>

namespace {

// The UTF-8 forms of the Unicode White_Space characters above ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that `text` starts (or ends) with, 0 if none.
size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}


// Yields the lines of `data`: split at "\n", one "\r" before it dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view data) : rest_(data) {}

  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      line = rest_;
      rest_ = {};
    } else {
      line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
};

size_t indentation(std::string_view line) {
  size_t count = 0;
  while (count < line.size() && (line[count] == ' ' || line[count] == '\t')) ++count;
  return count;
}

}  // namespace

std::string_view trimLeftSpace(std::string_view text) {
  while (size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  return text;
}

std::string_view trimRightSpace(std::string_view text) {
  while (size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

std::string_view trimSpace(std::string_view text) { return trimRightSpace(trimLeftSpace(text)); }

namespace {

// Reads `data` line by line as the parser does, calling `onField(name,
// value)` for each field line and `onContinuation(text)` for each non-empty
// continuation, so that counting and parsing can never disagree.
template <typename OnField, typename OnContinuation>
void readControlLines(std::string_view data, OnField&& onField, OnContinuation&& onContinuation) {
  LineReader lines(data);
  bool fieldSeen = false;
  size_t baseIndentation = 0;
  std::string_view line;
  while (lines.next(line)) {
    size_t lineIndentation = indentation(line);
    if (fieldSeen && lineIndentation > baseIndentation) {
      std::string_view continuation = trimRightSpace(line.substr(baseIndentation));
      // An empty continuation would put a blank line, a stanza break, into the index.
      if (!continuation.empty()) onContinuation(continuation);
      continue;
    }
    std::string_view trimmed = trimSpace(line);
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) continue;
    if (!fieldSeen) baseIndentation = lineIndentation;
    fieldSeen = true;
    onField(trimSpace(trimmed.substr(0, colon)), trimSpace(trimmed.substr(colon + 1)));
  }
}

}  // namespace

ControlFields parseControlData(std::string_view data) {
  ControlFields controlData;
  readControlLines(
      data,
      [&](std::string_view name, std::string_view value) { controlData.set(std::string(name), std::string(value)); },
      [&](std::string_view continuation) { controlData.appendToLatest(continuation); });
  return controlData;
}

size_t countFieldLines(std::string_view data) {
  size_t count = 0;
  readControlLines(
      data, [&](std::string_view, std::string_view) { ++count; }, [](std::string_view) {});
  return count;
}
