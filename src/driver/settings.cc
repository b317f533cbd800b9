/*
 * Reads the repository's settings file into a RepositorySettings, or refuses it at the first
 * problem found, as a rule with the file's name and the line. readSettings opens and reads the
 * file and passes its text to parseSettings, where a SettingsParser gathers the lines of a field
 * and applies it once the next field, a blank line or the end shows it complete. The kFields table
 * ties a field's name to its shape, and the shape decides between applyLine and applyList. A rule
 * that involves two fields is checked after the last line. Names and values are views into the
 * text until they are copied into the settings.
 */
#include "driver/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "base/external_command.h"
#include "base/file_io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "release/release_signing.h"

namespace {

// The longest retention the by-hash carry takes (by_hash.cc bounds the
// variable the same way): far from overflowing `now - retention`.
constexpr int64_t kLongestByHashRetention = int64_t{1} << 40;
// Date plus ValidFor must stay a four-digit year, as Release dates are
// written; a century is more than any archive asks of its clients.
constexpr int64_t kLongestValidForDays = 36500;
// 3153600000 seconds, which no longer fits in 32 bits; hence int64_t in all the arithmetic on
// durations.
constexpr int64_t kLongestValidFor = kLongestValidForDays * 86400;

// One value for each row of kFields. A new field needs a value here, a row there with the array's
// size raised, and a case in applyLine or a branch in applyList.
enum class Field {
  kOrigin,
  kLabel,
  kSuite,
  kCodename,
  kDescription,
  kComponent,
  kArchitectures,
  kSignWith,
  kValidFor,
  kSignedBy,
  kNotAutomatic,
  kButAutomaticUpgrades,
  kByHashRetention,
  kCache,
  kAllowEmpty,
  kDpkgDebTimeout,
  kBzip2Timeout,
  kGpgTimeout,
  kLockWait,
  kPublish,
  kEndpoint,
  kRegion,
  kPathStyle,
  kCABundle,
  kUploads,
};

// Decides in parse() whether continuation lines are allowed, and in apply() whether the value is
// taken whole or split into words.
enum class Shape {
  kLine,  // one line
  kList,  // words, over the first line and any continuation lines
};

struct FieldRule {
  std::string_view name;
  Field field;
  Shape shape;
};

// Rows are found by name, so their order carries no meaning, but a row's index identifies its
// field while parsing: FieldText::rule and the `given` flags of parse() both use it.
constexpr std::array<FieldRule, 25> kFields = {{
    {"Origin", Field::kOrigin, Shape::kLine},
    {"Label", Field::kLabel, Shape::kLine},
    {"Suite", Field::kSuite, Shape::kLine},
    {"Codename", Field::kCodename, Shape::kLine},
    {"Description", Field::kDescription, Shape::kLine},
    {"Component", Field::kComponent, Shape::kLine},
    {"Architectures", Field::kArchitectures, Shape::kList},
    {"SignWith", Field::kSignWith, Shape::kLine},
    {"ValidFor", Field::kValidFor, Shape::kLine},
    {"SignedBy", Field::kSignedBy, Shape::kList},
    {"NotAutomatic", Field::kNotAutomatic, Shape::kLine},
    {"ButAutomaticUpgrades", Field::kButAutomaticUpgrades, Shape::kLine},
    {"ByHashRetention", Field::kByHashRetention, Shape::kLine},
    {"Cache", Field::kCache, Shape::kLine},
    {"AllowEmpty", Field::kAllowEmpty, Shape::kLine},
    {"DpkgDebTimeout", Field::kDpkgDebTimeout, Shape::kLine},
    {"Bzip2Timeout", Field::kBzip2Timeout, Shape::kLine},
    {"GpgTimeout", Field::kGpgTimeout, Shape::kLine},
    {"LockWait", Field::kLockWait, Shape::kLine},
    {"Publish", Field::kPublish, Shape::kLine},
    {"Endpoint", Field::kEndpoint, Shape::kLine},
    {"Region", Field::kRegion, Shape::kLine},
    {"PathStyle", Field::kPathStyle, Shape::kLine},
    {"CABundle", Field::kCABundle, Shape::kLine},
    {"Uploads", Field::kUploads, Shape::kLine},
}};

// Field names match in any letter case, so "Origin" and "origin" give the same index and count as
// one field given twice. Messages that follow quote the spelling of the table.
std::optional<size_t> knownField(std::string_view name) {
  for (size_t index = 0; index < kFields.size(); ++index) {
    if (equalsIgnoringAsciiCase(kFields[index].name, name)) return index;
  }
  return std::nullopt;
}

// Plain ASCII ranges rather than the <cctype> functions, whose answers depend on the locale and
// which are undefined for negative char values, such as bytes above 127 can be.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetterOrDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Strips spaces and tabs only; a carriage return stays in the text. The result is a view into the
// same buffer, empty when the text is all blanks.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A name or value as a refusal quotes it: one line, cut after 60 bytes.
std::string shown(std::string_view text) {
  // Cut first and escaped afterwards, so the quoted text can be longer than 60 characters when it
  // holds control characters. A text of exactly 60 bytes is shown whole, one of 61 gets the dots.
  constexpr size_t kShown = 60;
  return "'" + escapeControlCharacters(text.substr(0, kShown)) + (text.size() > kShown ? "'..." : "'");
}

// Suite, Codename and Component name directories and are matched by apt
// clients: letters, digits and a few marks, never "/". A letter or digit
// first keeps out "." and "..", and hidden names such as the staging
// directory's (".sid.staging").
bool isName(std::string_view text) {
  // The front() call needs the check for empty before it. A first "-" is kept out as well, though
  // "-" is allowed further on.
  if (text.empty() || !isLetterOrDigit(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return isLetterOrDigit(c) || c == '.' || c == '+' || c == '-' || c == '_' || c == '~';
  });
}

// As apt reads the fingerprints of a Release's Signed-By: 40 hexadecimal
// digits, and a "!" after them to take that (sub)key alone.
bool isFingerprint(std::string_view text) {
  // Takes off a single "!": with two of them, 41 characters are left and the length check refuses
  // the text.
  if (text.ends_with('!')) text.remove_suffix(1);
  return text.size() == 40 && std::all_of(text.begin(), text.end(), isHexDigit);
}

// Why parseDuration refused a text; applyLine turns each into a message of its own, since only
// there are the field and line known.
enum class DurationProblem { kNotADuration, kZero, kTooLong };

// "1w", "36h", "1d12h", "90s": numbers each followed by a unit, w, d, h, m or
// s, the units largest first and each at most once, nothing in between.
std::expected<std::chrono::seconds, DurationProblem> parseDuration(std::string_view text) {
  // The order matters: a search starts behind the unit used last, which is what enforces largest
  // first and at most once. "1d12h" finds d at index 1, then h at index 2, and gives 86400 + 43200
  // = 129600 seconds; in "12h1d" the search for d starts at index 3 and fails.
  static constexpr std::array<std::pair<char, int64_t>, 5> kUnits = {
      {{'w', 7 * 86400}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};
  if (text.empty()) return std::unexpected(DurationProblem::kNotADuration);
  int64_t total = 0;
  // Remembered rather than returned at once, so that a text that is also malformed further on,
  // such as "99999w5x", is reported as not a duration instead of as too long.
  bool tooLong = false;
  size_t nextUnit = 0;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) ++digits;
    // Either a unit without a number before it, as in "d", or a number without a unit after it, as
    // in "90".
    if (digits == 0 || digits == text.size()) return std::unexpected(DurationProblem::kNotADuration);
    size_t unit = nextUnit;
    while (unit < kUnits.size() && kUnits[unit].first != text[digits]) ++unit;
    if (unit == kUnits.size()) return std::unexpected(DurationProblem::kNotADuration);
    int64_t count = 0;
    // The count is then compared with the limit divided by the unit, before any multiplication, so
    // the product cannot overflow: for weeks 3153600000 / 604800 gives 5214, and 5215w is too
    // long.
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, count);
    // Digits alone fail only by being too many: no check of `end` needed.
    if (error != std::errc() || count > kLongestValidFor / kUnits[unit].second) {
      tooLong = true;
    } else {
      // Each unit occurs at most once and adds no more than the limit, so the sum stays below five
      // times the limit, or equal to it, and cannot overflow.
      total += count * kUnits[unit].second;
    }
    nextUnit = unit + 1;
    text.remove_prefix(digits + 1);
  }
  // The sum needs a check of its own: "5214w2d" is exactly 36500 days and passes, while each part
  // of "5214w3d" is within the limit but the total is not. This comes before the check for zero,
  // because a part that was too long adds nothing and can leave the total at 0.
  if (tooLong || total > kLongestValidFor) return std::unexpected(DurationProblem::kTooLong);
  if (total == 0) return std::unexpected(DurationProblem::kZero);
  return std::chrono::seconds(total);
}

// One line of a field's value: where it is, and its text without the
// blanks around it.
struct ValueLine {
  // Counted from 1 over every line of the file, comments and blank lines included, so that a
  // refusal points at the line an editor shows.
  size_t number;
  std::string_view text;
};

// A field as gathered, before its value is looked at. There is at least one line, the one with the
// name, even when nothing follows the colon; apply() relies on that when it takes the first.
struct FieldText {
  size_t rule;  // index in kFields
  std::vector<ValueLine> lines;
};

// Good for a single parse(): the settings build up in a member and are moved out at the end. The
// file name and the architecture source are held by reference, so both must outlive the parser.
class SettingsParser {
 public:
  SettingsParser(std::string_view fileName, const ArchitectureSource& knownArchitectures)
      : fileName_(fileName), knownArchitectures_(knownArchitectures) {}

  Result<RepositorySettings> parse(std::string_view text);

 private:
  // Gives a refusal its common form, "FILE: line N: WHAT". What the helpers from elsewhere report
  // is passed through here too, so it gains the file and the line.
  std::unexpected<Error> refuse(size_t line, const std::string& what) const {
    return fail(std::string(fileName_) + ": line " + std::to_string(line) + ": " + what);
  }
  Result<void> apply(const FieldText& field);
  Result<void> applyLine(const FieldRule& rule, const ValueLine& value);
  Result<void> applyList(const FieldRule& rule, const std::vector<ValueLine>& words, size_t line);
  Result<bool> yesOrNo(const FieldRule& rule, const ValueLine& value) const;
  Result<std::chrono::seconds> wholeSeconds(const FieldRule& rule, const ValueLine& value, bool zeroAllowed,
                                            int64_t most) const;

  std::string_view fileName_;
  const ArchitectureSource& knownArchitectures_;
  RepositorySettings settings_;
  // Set together with ButAutomaticUpgrades, so that the check at the end of parse() can name the
  // line although it runs after the last one.
  std::optional<size_t> butAutomaticUpgradesLine_;
};

// Goes line by line with at most one field open. A field is applied only when something shows that
// it has no more lines, so a bad value is reported after its continuation lines were read but
// before the next field's name is looked at.
Result<RepositorySettings> SettingsParser::parse(std::string_view text) {
  std::array<bool, kFields.size()> given{};
  std::optional<FieldText> open;
  bool sawField = false;
  bool paragraphEnded = false;
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Without a final line break the last line is still taken, and the text becomes empty, which
    // ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    // Comments, as deb822 files of settings allow them (apt's sources):
    // a "#" first on the line, anywhere, even between a field's lines.
    if (line.starts_with('#')) continue;
    if (trimmed(line).empty()) {
      if (open) {
        if (auto applied = apply(*open); !applied) return std::unexpected(applied.error());
        open.reset();
      }
      // Blank lines before the first field end nothing, and those at the end of the file are
      // harmless; only another field or continuation line after the gap is refused.
      paragraphEnded = sawField;
      continue;
    }
    if (paragraphEnded) return refuse(number, "a second paragraph; the file holds one");
    if (isBlank(line.front())) {
      // Reached only before the first field: after one, either the field is still open or a blank
      // line has ended the paragraph, which is refused above.
      if (!open) return refuse(number, "a continuation line with no field before it");
      const FieldRule& rule = kFields[open->rule];
      if (rule.shape != Shape::kList) return refuse(number, "field '" + std::string(rule.name) + "' takes a single line");
      open->lines.push_back({number, trimmed(line)});
      continue;
    }
    if (open) {
      if (auto applied = apply(*open); !applied) return std::unexpected(applied.error());
      open.reset();
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return refuse(number, "no colon in " + shown(line) + "; a field is written Name: value");
    }
    const std::string_view name = trimmed(line.substr(0, colon));
    if (name.empty()) return refuse(number, "a field with no name");
    const std::optional<size_t> rule = knownField(name);
    // Asked before the general refusal of unknown names, so that whoever writes such a field
    // learns where credentials belong. The message quotes the name and leaves the value out.
    if (!rule && looksLikeCredentialField(name)) {
      return refuse(number, "field " + shown(name) + " would hold a credential; credentials are never read from " +
                                std::string(kSettingsFileName) + " but from AWS_ACCESS_KEY_ID and "
                                "AWS_SECRET_ACCESS_KEY, or from ~/.aws/credentials");
    }
    if (!rule) return refuse(number, "unknown field " + shown(name));
    // The index stands for the field whatever its spelling, and a repeated field is refused rather
    // than letting the last one win.
    if (given[*rule]) return refuse(number, "field '" + std::string(kFields[*rule].name) + "' given twice");
    given[*rule] = true;
    sawField = true;
    // The text after the first colon, so a value may hold colons itself. It may also be empty
    // here: a list can start on the next line, and apply() refuses a field that stays without a
    // value.
    open = FieldText{*rule, {{number, trimmed(line.substr(colon + 1))}}};
  }
  if (open) {
    if (auto applied = apply(*open); !applied) return std::unexpected(applied.error());
  }
  // Left until the end because the two fields may come in either order. "ButAutomaticUpgrades: no"
  // is accepted on its own.
  if (settings_.ButAutomaticUpgrades && !settings_.NotAutomatic) {
    // apt reads it as an exception to NotAutomatic: alone it says nothing.
    return refuse(*butAutomaticUpgradesLine_, "ButAutomaticUpgrades: yes needs NotAutomatic: yes");
  }
  return std::move(settings_);
}

// Does the checks that fields have in common, control characters and missing values, then hands on
// by shape. The functions it calls can therefore count on a value that is not empty.
Result<void> SettingsParser::apply(const FieldText& field) {
  const FieldRule& rule = kFields[field.rule];
  const std::string name(rule.name);
  // What goes into the Release and the log must never carry a line break
  // or a terminal escape; in a list, a tab is a blank like any other.
  for (const ValueLine& line : field.lines) {
    for (size_t at = 0; at < line.text.size(); ++at) {
      const char c = line.text[at];
      if ((isControlCharacter(c) && !(rule.shape == Shape::kList && c == '\t')) || isC1ControlAt(line.text, at)) {
        return refuse(line.number, "field '" + name + "' holds a control character: " + shown(line.text));
      }
    }
  }
  const size_t fieldLine = field.lines.front().number;
  if (rule.shape == Shape::kLine) {
    if (field.lines.front().text.empty()) return refuse(fieldLine, "field '" + name + "' has no value");
    return applyLine(rule, field.lines.front());
  }
  // Commas separate fingerprints but not architectures: "amd64,i386" stays one word and is then
  // looked up, and refused, as one architecture.
  const bool commasSeparate = rule.field == Field::kSignedBy;
  const auto separates = [&](char c) { return isBlank(c) || (commasSeparate && c == ','); };
  std::vector<ValueLine> words;
  for (const ValueLine& line : field.lines) {
    std::string_view rest = line.text;
    while (!rest.empty()) {
      // For "A, B" the first round takes "A" and leaves ", B", the second skips the comma and the
      // blank and takes "B". With only separators left, both ends meet at the end of the line, no
      // word is added and the rest is dropped, so each round makes progress.
      const auto wordStart = std::find_if_not(rest.begin(), rest.end(), separates);
      const auto wordEnd = std::find_if(wordStart, rest.end(), separates);
      if (wordStart != wordEnd) {
        words.push_back({line.number, rest.substr(static_cast<size_t>(wordStart - rest.begin()),
                                                  static_cast<size_t>(wordEnd - wordStart))});
      }
      rest.remove_prefix(static_cast<size_t>(wordEnd - rest.begin()));
    }
  }
  // Catches a list with no words on any line, and also one that holds separators alone, such as
  // "SignedBy: ,".
  if (words.empty()) return refuse(fieldLine, "field '" + name + "' has no value");
  return applyList(rule, words, fieldLine);
}

// Only the exact lower-case words count; "Yes" or "true" is refused rather than read as no.
Result<bool> SettingsParser::yesOrNo(const FieldRule& rule, const ValueLine& value) const {
  if (value.text == "yes") return true;
  if (value.text == "no") return false;
  return refuse(value.number, std::string(rule.name) + " " + shown(value.text) + " is neither yes nor no");
}

Result<std::chrono::seconds> SettingsParser::wholeSeconds(const FieldRule& rule, const ValueLine& value,
                                                          bool zeroAllowed, int64_t most) const {
  const std::string what = std::string(rule.name) + " " + shown(value.text);
  // Checked before the conversion because from_chars would take a minus sign and would stop
  // without an error at the "s" of "5s". An empty text would pass this test, but apply() has
  // already refused it.
  if (!std::all_of(value.text.begin(), value.text.end(), isDigit)) {
    return refuse(value.number, what + " is not a number of seconds");
  }
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), seconds);
  // With digits alone the conversion fails only when the number does not fit in 64 bits, so both
  // conditions mean "too large" and share one message.
  if (error != std::errc() || seconds > most) {
    return refuse(value.number, what + " is more than " + std::to_string(most) + " seconds");
  }
  if (seconds == 0 && !zeroAllowed) return refuse(value.number, what + " is zero; a positive number of seconds is needed");
  return std::chrono::seconds(seconds);
}

// Checks and stores the value of a one-line field. A value is stored only after it has passed its
// check, and each refusal begins with the field and the quoted value.
Result<void> SettingsParser::applyLine(const FieldRule& rule, const ValueLine& value) {
  const std::string text(value.text);
  const std::string what = std::string(rule.name) + " " + shown(value.text);
  switch (rule.field) {
    case Field::kOrigin:
      settings_.Origin = text;
      return {};
    case Field::kLabel:
      settings_.Label = text;
      return {};
    case Field::kDescription:
      settings_.Description = text;
      return {};
    case Field::kSuite:
    case Field::kCodename:
    case Field::kComponent: {
      if (!isName(value.text)) {
        return refuse(value.number, what + " is not a name (letters, digits and . + - _ ~, a letter or digit first)");
      }
      // Each names a directory, and the staging directory beside it adds to
      // the name: a longer one could not be made, at a point of the run far
      // from this file.
      if (value.text.size() > kLongestName) {
        return refuse(value.number, what + " is longer than " + std::to_string(kLongestName) + " bytes");
      }
      std::string& target = rule.field == Field::kSuite      ? settings_.Suite
                            : rule.field == Field::kCodename ? settings_.Codename
                                                             : settings_.Component;
      target = text;
      return {};
    }
    case Field::kSignWith:
      // The checker gets the field and value as the name to use in its message, so the message is
      // passed on without adding them again.
      if (auto key = checkSigningKey(value.text, what); !key) return refuse(value.number, key.error().message);
      settings_.SignWith = text;
      return {};
    case Field::kValidFor: {
      auto duration = parseDuration(value.text);
      if (duration) {
        settings_.ValidFor = *duration;
        return {};
      }
      switch (duration.error()) {
        case DurationProblem::kNotADuration:
          return refuse(value.number, what + " is not a duration (numbers each with a unit, w, d, h, m or s, "
                                             "largest first: 7d, 1d12h)");
        case DurationProblem::kZero:
          return refuse(value.number, what + " is zero; a positive duration is needed");
        case DurationProblem::kTooLong:
          return refuse(value.number, what + " is longer than " + std::to_string(kLongestValidForDays) + "d");
      }
      return {};
    }
    case Field::kByHashRetention:
    case Field::kLockWait:
    case Field::kDpkgDebTimeout:
    case Field::kBzip2Timeout:
    case Field::kGpgTimeout: {
      // Zero is a meaningful value for these two, no wait in the case of LockWait, while a time
      // limit of zero for a program is refused: "LockWait: 0" passes, "GpgTimeout: 0" does not.
      const bool zeroAllowed = rule.field == Field::kByHashRetention || rule.field == Field::kLockWait;
      const int64_t most = rule.field == Field::kByHashRetention ? kLongestByHashRetention : kLongestBoundSeconds;
      auto seconds = wholeSeconds(rule, value, zeroAllowed, most);
      if (!seconds) return std::unexpected(seconds.error());
      std::optional<std::chrono::seconds>& target = rule.field == Field::kByHashRetention ? settings_.ByHashRetention
                                                    : rule.field == Field::kLockWait      ? settings_.LockWait
                                                    : rule.field == Field::kDpkgDebTimeout ? settings_.DpkgDebTimeout
                                                    : rule.field == Field::kBzip2Timeout   ? settings_.Bzip2Timeout
                                                                                           : settings_.GpgTimeout;
      target = *seconds;
      return {};
    }
    case Field::kCache:
      // Only this exact word turns the cache off; "Off" would be taken as a path. Resetting
      // matters, since the setting has a default path that would otherwise remain.
      if (value.text == "off") {
        settings_.Cache.reset();
      } else {
        settings_.Cache = text;
      }
      return {};
    case Field::kNotAutomatic:
    case Field::kButAutomaticUpgrades:
    case Field::kAllowEmpty: {
      auto answer = yesOrNo(rule, value);
      if (!answer) return std::unexpected(answer.error());
      if (rule.field == Field::kNotAutomatic) settings_.NotAutomatic = *answer;
      if (rule.field == Field::kAllowEmpty) settings_.AllowEmpty = *answer;
      if (rule.field == Field::kButAutomaticUpgrades) {
        settings_.ButAutomaticUpgrades = *answer;
        // Recorded for "no" as well, though parse() uses the line only when the answer was yes.
        butAutomaticUpgradesLine_ = value.number;
      }
      return {};
    }
    case Field::kPublish:
      // Writes into the same PublishTarget that Region, PathStyle, CABundle and Uploads fill in,
      // since the fields may come in any order.
      if (auto parsed = parsePublishAddress(value.text, settings_.PublishTarget); !parsed) {
        return refuse(value.number, what + " " + parsed.error().message);
      }
      settings_.Publish = true;
      return {};
    case Field::kEndpoint: {
      auto endpoint = parseEndpoint(value.text);
      if (!endpoint) return refuse(value.number, what + " " + endpoint.error().message);
      settings_.Endpoint = *endpoint;
      return {};
    }
    case Field::kRegion:
      if (!isRegionName(value.text)) {
        return refuse(value.number, what + " is not a region name (lower-case letters, digits and hyphens)");
      }
      settings_.PublishTarget.region = text;
      return {};
    case Field::kPathStyle: {
      auto answer = yesOrNo(rule, value);
      if (!answer) return std::unexpected(answer.error());
      settings_.PublishTarget.pathStyle = *answer;
      return {};
    }
    case Field::kCABundle:
      settings_.PublishTarget.caBundle = text;
      return {};
    case Field::kUploads: {
      auto count = wholeNumber<int64_t>(value.text);
      // The range is checked on the 64-bit number, so the narrowing to int below cannot change it.
      if (!count || *count < 1 || *count > kMostUploads) {
        return refuse(value.number, what + " is not a number from 1 to " + std::to_string(kMostUploads));
      }
      settings_.PublishTarget.uploads = static_cast<int>(*count);
      return {};
    }
    // apply() sends list fields to applyList, so they do not get here. Naming them instead of
    // writing a default lets a compiler warn when a new Field has no case.
    case Field::kArchitectures:
    case Field::kSignedBy:
      break;
  }
  assert(false && "every one-line field is applied above");
  return {};
}

// Checks every word before the setting is replaced. `line` is the line of the field's name, used
// for a failure that belongs to no single word; other refusals point at the word's own line.
Result<void> SettingsParser::applyList(const FieldRule& rule, const std::vector<ValueLine>& words, size_t line) {
  if (rule.field == Field::kSignedBy) {
    std::vector<std::string> fingerprints;
    for (const ValueLine& word : words) {
      if (!isFingerprint(word.text)) {
        return refuse(word.number, "SignedBy " + shown(word.text) +
                                       " is not a key fingerprint (40 hexadecimal digits, a ! after them allowed)");
      }
      fingerprints.emplace_back(word.text);
    }
    settings_.SignedBy = std::move(fingerprints);
    return {};
  }
  assert(rule.field == Field::kArchitectures);
  // Asked for only when the file has an Architectures field, so settings without one need no
  // dpkg-architecture run. If the list cannot be had, the field is refused rather than accepted
  // unchecked.
  auto known = knownArchitectures_();
  if (!known) return refuse(line, "cannot check the architectures: " + known.error().message);
  std::vector<std::string> chosen;
  for (const ValueLine& word : words) {
    // kSharedArchitecture is accepted without being looked up in the list.
    if (word.text != kSharedArchitecture && std::find(known->begin(), known->end(), word.text) == known->end()) {
      return refuse(word.number, shown(word.text) + " is not a Debian architecture");
    }
    // Compared with the words taken so far, which also keeps the architectures in the order the
    // file gives them.
    if (std::find(chosen.begin(), chosen.end(), word.text) != chosen.end()) {
      return refuse(word.number, "architecture " + shown(word.text) + " given twice");
    }
    chosen.emplace_back(word.text);
  }
  settings_.Architectures = std::move(chosen);
  return {};
}

// Used with the mode from fstatat, which can be that of a link, and with the mode from fstat on
// the opened file. The last text covers what has no test of its own here.
std::string fileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

std::unexpected<Error> notRegular(mode_t mode) {
  return fail(std::string(kSettingsFileName) + " is " + fileKind(mode) +
              "; the settings are read from a regular file only");
}

}  // namespace

// Runs dpkg-architecture and takes each line of its output that is not blank as a name.
// parseSettings receives this as a function, so another source can stand in for the program.
Result<std::vector<std::string>> listDebianArchitectures() {
  ExternalCommand command = prepareCommand("dpkg-architecture", {"-L"});
  // The settings that bound programs are not read yet: a bound of its own,
  // many times what listing a table takes.
  command.limits.timeLimit = kArchitectureListTimeLimit;
  auto listed = runCommandForOutput(command);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view name = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!name.empty()) names.emplace_back(name);
  }
  // Nothing listed says nothing of the names asked about.
  if (names.empty()) return fail("'" + command.arguments[0] + " -L' listed no architecture");
  return names;
}

Result<RepositorySettings> parseSettings(std::string_view text, std::string_view fileName,
                                         const ArchitectureSource& knownArchitectures) {
  return SettingsParser(fileName, knownArchitectures).parse(text);
}

// Works relative to the repository's open directory, so a change of the path leading there does
// not matter. The file's kind is checked twice: before the open, to name what is there without
// opening it, and on the descriptor, which is what is then read.
Result<RepositorySettings> readSettings(int repositoryFd) {
  const std::string name(kSettingsFileName);
  struct stat status;
  if (::fstatat(repositoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a file that is not there means "no settings": one that cannot be
    // read must not quietly give the defaults.
    if (errno == ENOENT) return RepositorySettings{};
    return std::unexpected(osError("lstat", name, errno));
  }
  if (!S_ISREG(status.st_mode)) return notRegular(status.st_mode);
  // Anything swapped in since is refused by the open (a link) or by the
  // fstat; O_NONBLOCK so that a FIFO swapped in cannot hold the open.
  auto file = openAt(repositoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, name);
  if (!file) return std::unexpected(file.error());
  // Overwrites the earlier status: from here on only the file actually opened counts.
  if (::fstat(file->get(), &status) != 0) return std::unexpected(osError("fstat", name, errno));
  if (!S_ISREG(status.st_mode)) return notRegular(status.st_mode);
  std::string text;
  std::vector<char> block(4096);
  for (;;) {
    const ssize_t n = ::read(file->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(osError("read", name, errno));
    if (n == 0) break;
    // Counted while reading instead of taken from the file's size, which could change in between.
    // The check comes before the append, so the text in memory stays within the limit, and a file
    // of exactly that size is accepted.
    if (text.size() + static_cast<size_t>(n) > kMaxSettingsFileSize) {
      return fail(name + " holds more than " + std::to_string(kMaxSettingsFileSize >> 10) +
                  " KiB; a settings file is at most that");
    }
    text.append(block.data(), static_cast<size_t>(n));
  }
  // The parser's views point into `text`, which lives until the call returns; the settings that
  // come back hold copies.
  return parseSettings(text, name, listDebianArchitectures);
}
