// Small text helpers shared by the stages.
#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// Field names of package metadata compare in any ASCII letter case.
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The number `text` is, in decimal, every byte of it; none for anything
// else (nothing, blanks, a "+", trailing text, a value out of range). A "-"
// is taken only for a signed type.
template <typename Integer>
std::optional<Integer> wholeNumber(std::string_view text) {
  Integer value{};
  const char* end = text.data() + text.size();
  const auto [parsedTo, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || parsedTo != end || text.empty()) return std::nullopt;
  return value;
}

inline bool isControlCharacter(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Whether `text` holds a C1 control character (U+0080 to U+009F) in UTF-8 at
// `at`: 0xC2 and a byte from 0x80 to 0x9F, which terminals act on too.
inline bool isC1ControlAt(std::string_view text, size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0x80;
}

// Control characters shown as escapes ("\n", "\r", "\x1B", "\xC2\x85"), so
// that a message that quotes `text` stays one line and is safe on a terminal.
inline std::string escapeControlCharacters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (isC1ControlAt(text, at)) {
      char code[16];
      const int length = std::snprintf(code, sizeof code, "\\xC2\\x%02X", static_cast<unsigned char>(text[at + 1]));
      escaped.append(code, length > 0 ? static_cast<size_t>(length) : 0);
      ++at;
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (isControlCharacter(c)) {
      char code[8];
      const int length = std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(c));
      escaped.append(code, length > 0 ? static_cast<size_t>(length) : 0);
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// "16 MiB", or "1000 bytes" for a size that is not a whole number of MiB.
inline std::string sizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// "120 s", or "1500 ms" for a span that is not a whole number of seconds.
inline std::string durationText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}
