/*
 * Judges single field values with no state kept between calls; the problem functions return the
 * reason as text, or nullopt when the value is taken. The relation list check walks its text once
 * with one index, hands each name, architecture and version it cuts out to the check for that
 * kind, and puts its own context in front of what that check says. Letters and digits are tested
 * by byte range, so the locale has no say and bytes above 0x7F count as neither.
 */
#include "scan/control_values.h"

#include <climits>

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiDigit(c) || isAsciiAlpha(c); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string notAllowed(char c, std::string_view allowed) {
  return "character '" + std::string(1, c) + "' not allowed (only letters, digits and characters '" +
         std::string(allowed) + "')";
}

// Where an epoch's digits end, read as strtol reads them (an optional
// sign, then digits); `value` its number, saturated past INT_MAX.
size_t epochEnd(std::string_view text, long long& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digitsStart = i;
  value = 0;
  while (i < text.size() && isAsciiDigit(text[i])) {
    // Digits stop being added once the value has passed INT_MAX, so a long run cannot overflow
    // long long, while i still moves to the end of the digits. 99999999999 stays at 9999999999
    // after ten digits, which is enough to be found too big.
    if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
    ++i;
  }
  // A sign with no digit after it gives 0 too, so "+:1" counts as an empty epoch.
  if (i == digitsStart) return 0;
  if (negative) value = -value;
  return i;
}

// The parts are views that are read before the call returns, so temporary strings and single local
// characters may be passed.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

bool isSpaceAt(std::string_view text, size_t i) { return i < text.size() && isControlSpace(text[i]); }

}  // namespace

std::optional<std::string> packageNameProblem(std::string_view name) {
  constexpr std::string_view kAlsoAllowed = "-+._";
  if (name.empty()) return "may not be empty string";
  if (!isAsciiAlnum(name.front())) return "must start with an alphanumeric character";
  for (char c : name) {
    if (!isAsciiAlnum(c) && kAlsoAllowed.find(c) == std::string_view::npos) return notAllowed(c, kAlsoAllowed);
  }
  return std::nullopt;
}

std::optional<std::string> architectureNameProblem(std::string_view name) {
  if (name.empty()) return "may not be empty string";
  if (!isAsciiAlnum(name.front())) return "must start with an alphanumeric";
  for (char c : name.substr(1)) {
    if (!isAsciiAlnum(c) && c != '-') return notAllowed(c, "-");
  }
  return std::nullopt;
}

std::optional<std::string> versionProblem(std::string_view version) {
  size_t start = 0;
  while (start < version.size() && isBlank(version[start])) ++start;
  // Only blanks and tabs are skipped at either end. Other white space, such as a line feed, stays
  // in the text and is refused by the checks below.
  std::string_view text = version.substr(start);
  if (text.empty()) return "version string is empty";
  size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) ++end;
  size_t after = end;
  while (after < text.size() && isBlank(text[after])) ++after;
  if (after < text.size()) return "version string has embedded spaces";
  text = text.substr(0, end);

  // The first colon ends the epoch and later ones belong to the upstream part: "1:2:3" is epoch 1
  // and upstream "2:3".
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    long long epoch = 0;
    const size_t digitsEnd = epochEnd(text, epoch);
    if (digitsEnd == 0) return "epoch in version is empty";
    if (digitsEnd != colon) return "epoch in version is not number";
    if (epoch < 0) return "epoch in version is negative";
    if (epoch > INT_MAX) return "epoch in version is too big";
    if (colon + 1 == text.size()) return "nothing after colon in version number";
    text.remove_prefix(colon + 1);
  }
  std::string_view upstream = text;
  std::string_view revision;
  // The last hyphen splits, so "1.0-1-2" is upstream "1.0-1" and revision "2". That is why the
  // upstream set below holds a hyphen and the revision set does not.
  if (const size_t hyphen = text.rfind('-'); hyphen != std::string_view::npos) {
    upstream = text.substr(0, hyphen);
    revision = text.substr(hyphen + 1);
    if (revision.empty()) return "revision number is empty";
  }
  if (upstream.empty()) return "version number is empty";
  if (!isAsciiDigit(upstream.front())) return "version number does not start with digit";
  for (char c : upstream) {
    if (!isAsciiAlnum(c) && std::string_view(".-+~:").find(c) == std::string_view::npos) {
      return "invalid character in version number";
    }
  }
  for (char c : revision) {
    if (!isAsciiAlnum(c) && std::string_view(".+~").find(c) == std::string_view::npos) {
      return "invalid character in revision number";
    }
  }
  return std::nullopt;
}

bool hasSignedEpoch(std::string_view version) {
  while (!version.empty() && isBlank(version.front())) version.remove_prefix(1);
  // Without a colon a leading sign belongs to no epoch, as in "-1".
  return version.find(':') != std::string_view::npos && !version.empty() &&
         (version.front() == '+' || version.front() == '-');
}

std::optional<std::string> relationListProblem(std::string_view value, std::string_view field) {
  const std::string fieldText = "'" + std::string(field) + "' field";
  // Compared byte for byte, so the field must come in its canonical spelling; "provides" would be
  // allowed alternatives.
  const bool alternativesAllowed =
      field != "Conflicts" && field != "Breaks" && field != "Provides" && field != "Replaces";
  // The loop below demands a name at once and would refuse an empty list.
  if (value.empty()) return std::nullopt;
  size_t p = 0;
  auto skipSpace = [&] {
    while (isSpaceAt(value, p)) ++p;
  };
  // Past the end this gives NUL, which matches none of the punctuation tested for, so lookahead
  // needs no bounds check of its own.
  auto at = [&](size_t i) { return i < value.size() ? value[i] : '\0'; };
  for (;;) {
    // One round reads one alternative, and the outer loop one comma-separated group. Each round
    // expects p on the first byte of a name, so white space is skipped after every separator.
    for (;;) {
      const size_t nameStart = p;
      while (p < value.size() && !isControlSpace(value[p]) && value[p] != ':' && value[p] != '(' &&
             value[p] != ',' && value[p] != '|') {
        ++p;
      }
      const std::string name(value.substr(nameStart, p - nameStart));
      if (name.empty()) return joined({fieldText, ", missing package name, or garbage where package name expected"});
      if (auto problem = packageNameProblem(name)) {
        return joined({fieldText, ", invalid package name '", name, "': ", *problem});
      }
      const std::string reference = joined({fieldText, ", reference to '", name, "'"});
      if (at(p) == ':') {
        const size_t archStart = ++p;
        while (p < value.size() && !isControlSpace(value[p]) && value[p] != '(' && value[p] != ',' &&
               value[p] != '|') {
          ++p;
        }
        const std::string arch(value.substr(archStart, p - archStart));
        if (arch.empty()) return joined({fieldText, ", missing architecture name, or garbage where architecture name expected"});
        if (auto problem = architectureNameProblem(arch)) {
          return joined({reference, ": invalid architecture name '", arch, "': ", *problem});
        }
      }
      skipSpace();
      if (at(p) == '(') {
        ++p;
        skipSpace();
        const char first = at(p);
        if (first == '<' || first == '>') {
          const char second = at(++p);
          // Takes "<<", "<=", ">>" and ">=". A lone "<" or ">" passes as well, with p left on the
          // byte after it, while "<>" and "><" are refused.
          if (second == '=' || second == first) {
            ++p;
          } else if (second == '<' || second == '>') {
            return joined({reference, ": bad version relationship ", std::string_view(&first, 1), std::string_view(&second, 1)});
          }
        } else if (first == '=') {
          ++p;
        }
        skipSpace();
        // The version ends at white space, so in "(>= 1 2)" it is "1" and the 2 is then found
        // where the closing parenthesis belongs.
        const size_t versionStart = p;
        while (p < value.size() && value[p] != ')' && value[p] != '(' && !isControlSpace(value[p])) ++p;
        const std::string version(value.substr(versionStart, p - versionStart));
        skipSpace();
        if (p == value.size()) return joined({reference, ": version unterminated"});
        if (value[p] != ')') {
          return joined({reference, ": version contains '", value.substr(p, 1), "' instead of ')'"});
        }
        // Judged only after the closing parenthesis is found, so "(>= x1" is reported as
        // unterminated and not as a bad version.
        if (auto problem = versionProblem(version)) return joined({reference, ": version '", version, "': ", *problem});
        ++p;
        skipSpace();
      }
      if (p == value.size() || value[p] == ',') break;
      if (value[p] != '|') return joined({fieldText, ", syntax error after reference to package '", name, "'"});
      if (!alternativesAllowed) return joined({"alternatives ('|') not allowed in ", fieldText});
      ++p;
      skipSpace();
    }
    if (p == value.size()) return std::nullopt;
    // After a comma another name must follow, so "a," fails in the next round.
    ++p;
    skipSpace();
  }
}

std::optional<std::string> wordProblem(std::string_view value, std::initializer_list<std::string_view> words,
                                       bool otherWords) {
  for (std::string_view word : words) {
    // The first word that starts the value decides, even when otherWords is set: "extras" starts
    // with "extra" and is refused for its trailing s, while "local" matches no word and is taken.
    if (!startsWithIgnoringCase(value, word)) continue;
    size_t end = word.size();
    while (isSpaceAt(value, end)) ++end;
    if (end < value.size()) return "has trailing junk";
    return std::nullopt;
  }
  if (otherWords) return std::nullopt;
  return "has invalid value '" + std::string(value.substr(0, 50)) + "'";
}
