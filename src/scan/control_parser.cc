/*
 * Turns the text of one package control stanza into checked fields, or into the first problem met,
 * with its line number. A parser object walks the text once: parse cuts out each name and value,
 * takeField checks and stores them by the kind of field, and finish makes the checks that need the
 * whole stanza. Problems come in two sorts: kInvalid for a stanza that breaks the format's rules
 * or would install nowhere, kUnindexable for content that an index stanza could not carry over as
 * written. Names and values are views into the input until they are stored as strings, so the
 * input must stay alive during the call.
 */
#include "scan/control_parser.h"

#include <array>
#include <bitset>
#include <cstdio>
#include <optional>

#include "base/text.h"
#include "scan/control_values.h"

namespace {

// Picks the check that takeField runs on a value. Fields of the last three kinds never reach the
// result: kArchive is dropped after its check, kDatabase and kFolded are refused.
enum class Kind {
  kPackage,
  kVersion,
  kArchitecture,
  kMultiArch,
  kBoolean,
  kPriority,
  kRelations,
  kText,
  kArchive,      // about the .deb in an archive: checked, then dropped
  kDatabase,     // the installer's own record of an installed package
  kFolded,       // read into another field, or kept by the installer apart
};

// The name is also the spelling under which a field is stored, however the package wrote it.
struct KnownField {
  std::string_view name;
  Kind kind;
};

// The installer's fields, in its spelling.
constexpr std::array<KnownField, 38> kKnownFields = {{
    {"Package", Kind::kPackage},
    {"Essential", Kind::kBoolean},
    {"Protected", Kind::kBoolean},
    {"Status", Kind::kDatabase},
    {"Priority", Kind::kPriority},
    {"Section", Kind::kText},
    {"Installed-Size", Kind::kText},
    {"Origin", Kind::kText},
    {"Maintainer", Kind::kText},
    {"Bugs", Kind::kText},
    {"Architecture", Kind::kArchitecture},
    {"Multi-Arch", Kind::kMultiArch},
    {"Source", Kind::kText},
    {"Version", Kind::kVersion},
    {"Config-Version", Kind::kDatabase},
    {"Replaces", Kind::kRelations},
    {"Provides", Kind::kRelations},
    {"Depends", Kind::kRelations},
    {"Pre-Depends", Kind::kRelations},
    {"Recommends", Kind::kRelations},
    {"Suggests", Kind::kRelations},
    {"Breaks", Kind::kRelations},
    {"Conflicts", Kind::kRelations},
    {"Enhances", Kind::kRelations},
    {"Conffiles", Kind::kFolded},
    {"Filename", Kind::kArchive},
    {"Size", Kind::kArchive},
    {"MD5sum", Kind::kArchive},
    {"MSDOS-Filename", Kind::kArchive},
    {"Description", Kind::kText},
    {"Triggers-Pending", Kind::kDatabase},
    {"Triggers-Awaited", Kind::kDatabase},
    {"Recommended", Kind::kFolded},
    {"Optional", Kind::kFolded},
    {"Class", Kind::kFolded},
    {"Revision", Kind::kFolded},
    {"Package-Revision", Kind::kFolded},
    {"Package_Revision", Kind::kFolded},
}};

// The index returned doubles as the field's bit in seen_. Since case is ignored, "package" and
// "PACKAGE" give the same index and count as duplicates.
std::optional<size_t> knownField(std::string_view name) {
  for (size_t index = 0; index < kKnownFields.size(); ++index) {
    if (equalsIgnoringAsciiCase(kKnownFields[index].name, name)) return index;
  }
  return std::nullopt;
}

// A name or value as a refusal shows it, cut after 60 bytes.
std::string quoted(std::string_view text) {
  constexpr size_t kShown = 60;
  return "'" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "'..." : "'");
}

// A reason on one line whatever the package holds: control bytes escaped,
// cut after 300 bytes.
std::string printable(std::string_view reason) {
  // The limit counts bytes of the reason before escaping, and an escape takes four characters, so
  // the text shown can be longer than 300.
  constexpr size_t kShown = 300;
  std::string shown;
  for (char c : reason.substr(0, kShown)) {
    // Where char is signed, a byte of 0x80 or above would be negative and pass the test for
    // control bytes. The cast lets UTF-8 text through unescaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      static_cast<void>(std::snprintf(escape, sizeof escape, "\\x%02X", byte));
      shown += escape;
    } else {
      shown += c;
    }
  }
  if (reason.size() > kShown) shown += "...";
  return shown;
}

// Why a field the installer reads into another, or keeps apart from the
// package's fields, cannot stand in a stanza as it was written.
std::string foldedReason(std::string_view name) {
  if (name == "Conffiles") return "'Conffiles' field, which dpkg keeps apart from the package's fields";
  // The default serves the three revision spellings. The names compare exactly, which works
  // because takeField passes the table's spelling; a new kFolded entry that is not read into
  // Version needs its own line here.
  std::string_view into = "Version";
  if (name == "Recommended") into = "Recommends";
  if (name == "Optional") into = "Suggests";
  if (name == "Class") into = "Priority";
  return "obsolete '" + std::string(name) + "' field, which dpkg reads into '" + std::string(into) + "'";
}

bool isWhite(char c) { return isControlSpace(c); }

// Good for a single parse: the position is never reset and the fields are moved out at the end.
class StanzaParser {
 public:
  explicit StanzaParser(std::string_view text) : text_(text) {}

  std::expected<ControlFields, ControlProblem> parse();

 private:
  // parse can return this as it stands; the methods that return an optional take the problem out
  // with error().
  std::unexpected<ControlProblem> invalid(size_t line, const std::string& reason) const {
    return std::unexpected(
        ControlProblem{ControlRefusal::kInvalid, "line " + std::to_string(line) + ": " + printable(reason)});
  }
  std::unexpected<ControlProblem> unindexable(size_t line, const std::string& reason) const {
    return std::unexpected(
        ControlProblem{ControlRefusal::kUnindexable, "line " + std::to_string(line) + ": " + printable(reason)});
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  size_t lineAt(size_t position) const;
  // An empty result means the field was accepted, not that it was stored: archive fields and empty
  // known fields are dropped.
  std::optional<ControlProblem> takeField(std::string_view name, std::string_view value, size_t line);
  std::optional<ControlProblem> checkValue(std::string_view name, std::string_view value, size_t line) const;
  std::optional<ControlProblem> finish(size_t line) const;

  std::string_view text_;
  size_t pos_ = 0;
  ControlFields fields_;
  // One bit per entry of kKnownFields, set even when the value is empty and dropped. So finish can
  // tell a missing field from an empty one, which fields_ cannot.
  std::bitset<kKnownFields.size()> seen_;
  size_t fieldCount_ = 0;
  size_t archiveWords_ = 0;  // words of the first archive field, 0 before one
  // This and multiArch_ hold the values as written until finish, because the two fields may come
  // in either order and are judged together.
  std::string_view architecture_;
  std::string_view multiArch_;
};

// Counts the line feeds before the position, so a line feed belongs to the line it ends.
size_t StanzaParser::lineAt(size_t position) const {
  size_t line = 1;
  for (size_t i = 0; i < position && i < text_.size(); ++i) line += text_[i] == '\n';
  return line;
}

size_t countWords(std::string_view value) {
  size_t words = 0;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && isWhite(value[i])) ++i;
    // Without this stop, white space at the end would count as one more word: "ab cd " has two.
    if (i == value.size()) break;
    ++words;
    while (i < value.size() && !isWhite(value[i])) ++i;
  }
  return words;
}

std::optional<ControlProblem> StanzaParser::checkValue(std::string_view name, std::string_view value,
                                                       size_t line) const {
  // A stanza is read line by line, a continuation by its leading blank or
  // tab: any other byte there, or a carriage return that a reader may take
  // for a line end, would have clients read other values than these.
  size_t valueLine = line;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') {
      return unindexable(valueLine, "a carriage return in the value of field " + quoted(name)).error();
    }
    if (value[i] != '\n') continue;
    ++valueLine;
    if (i + 1 < value.size() && value[i + 1] != ' ' && value[i + 1] != '\t') {
      return unindexable(valueLine, "a continuation line of field " + quoted(name) +
                                        " starts with white space other than a blank or a tab")
          .error();
    }
  }
  return std::nullopt;
}

std::optional<ControlProblem> StanzaParser::takeField(std::string_view name, std::string_view value,
                                                      size_t line) {
  // Counts before comparing, so exactly kMaxControlFields fields pass and the next is refused.
  // Dropped fields count too.
  if (++fieldCount_ > kMaxControlFields) {
    return unindexable(line, "more than " + std::to_string(kMaxControlFields) + " fields").error();
  }
  const std::optional<size_t> known = knownField(name);
  if (!known) {
    if (name.size() < 2) return invalid(line, "user-defined field name " + quoted(name) + " too short").error();
    // User-defined fields have no bit in seen_, so the stored fields serve to find duplicates.
    // That works because these fields are set even when empty.
    if (fields_.find(name) != nullptr) {
      return invalid(line, "duplicate value for user-defined field " + quoted(name)).error();
    }
    if (auto problem = checkValue(name, value, line)) return problem;
    fields_.set(std::string(name), std::string(value));
    return std::nullopt;
  }

  const KnownField& field = kKnownFields[*known];
  const std::string fieldText = "'" + std::string(field.name) + "' field";
  if (seen_[*known]) return invalid(line, "duplicate value for " + fieldText).error();
  seen_[*known] = true;
  std::optional<std::string> problem;
  switch (field.kind) {
    case Kind::kPackage:
      if (auto nameProblem = packageNameProblem(value)) {
        return invalid(line, "invalid package name in " + fieldText + ": " + *nameProblem).error();
      }
      break;
    case Kind::kVersion:
      // A malformed version is refused as invalid first; the epoch's sign matters only for a
      // version that passed.
      if (auto versionIssue = versionProblem(value)) {
        return invalid(line, fieldText + " value " + quoted(value) + ": " + *versionIssue).error();
      }
      if (hasSignedEpoch(value)) {
        return unindexable(line, fieldText + " value " + quoted(value) +
                                     ": the epoch has a sign, which clients compare as text")
            .error();
      }
      break;
    case Kind::kArchitecture:
      architecture_ = value;
      break;
    case Kind::kMultiArch:
      // An empty value passes here and in the two kinds below, and is dropped after the switch.
      if (!value.empty()) problem = wordProblem(value, {"no", "same", "allowed", "foreign"}, false);
      if (problem) return invalid(line, "quadstate (foreign/allowed/same/no) " + fieldText + ": " + *problem).error();
      multiArch_ = value;
      break;
    case Kind::kBoolean:
      if (!value.empty()) problem = wordProblem(value, {"no", "yes"}, false);
      if (problem) return invalid(line, "boolean (yes/no) " + fieldText + ": " + *problem).error();
      break;
    case Kind::kPriority:
      if (!value.empty()) {
        problem = wordProblem(value, {"required", "important", "standard", "optional", "extra", "unknown"}, true);
      }
      if (problem) return invalid(line, "word in " + fieldText + ": " + *problem).error();
      break;
    case Kind::kRelations:
      if (auto relationProblem = relationListProblem(value, field.name)) {
        return invalid(line, *relationProblem).error();
      }
      break;
    case Kind::kText:
      break;
    case Kind::kArchive: {
      // The installer checks these and forgets them; the index gives its own.
      if (value.empty()) return invalid(line, "empty archive details " + fieldText).error();
      const size_t words = countWords(value);
      // The first archive field sets the word count and later ones must match it: after a Filename
      // of two words, a Size of one is "too few". A value that is not empty has at least one word,
      // because parse trimmed its end, so 0 can stand for "none yet".
      if (archiveWords_ != 0 && words > archiveWords_) {
        return invalid(line, "too many values in archive details " + fieldText + " (compared to others)").error();
      }
      if (archiveWords_ != 0 && words < archiveWords_) {
        return invalid(line, "too few values in archive details " + fieldText + " (compared to others)").error();
      }
      archiveWords_ = words;
      return std::nullopt;
    }
    case Kind::kDatabase:
      return invalid(line, "value for " + fieldText + " not allowed in this context").error();
    case Kind::kFolded:
      return unindexable(line, foldedReason(field.name)).error();
  }
  // The installer keeps no empty value of its own fields.
  if (value.empty()) return std::nullopt;
  // Runs after the switch, so a value that breaks its field's own rule is reported for that before
  // its line layout is looked at.
  if (auto valueProblem = checkValue(field.name, value, line)) return valueProblem;
  fields_.set(std::string(field.name), std::string(value));
  return std::nullopt;
}

// Call only after the last field. The lookups are dereferenced unchecked, so these three names
// must stay in kKnownFields.
std::optional<ControlProblem> StanzaParser::finish(size_t line) const {
  if (!seen_[*knownField("Package")]) return invalid(line, "missing 'Package' field").error();
  if (!seen_[*knownField("Version")]) return invalid(line, "missing 'Version' field").error();
  // The installer only warns of these, but then installs the package on no
  // machine.
  if (!seen_[*knownField("Architecture")]) return invalid(line, "missing 'Architecture' field").error();
  if (architecture_.empty()) return invalid(line, "empty value for 'Architecture' field").error();
  if (auto problem = architectureNameProblem(architecture_)) {
    return invalid(line, quoted(architecture_) + " is not a valid architecture name in 'Architecture' field: " +
                             *problem)
        .error();
  }
  // wordProblem gives nothing when the word matches, so the negation reads "is same". Using it
  // here applies the same matching as takeField did.
  if (!multiArch_.empty() && !wordProblem(multiArch_, {"same"}, false) && architecture_ == "all") {
    return invalid(line, "package has 'Multi-Arch: same' field but is architecture 'all'").error();
  }
  return std::nullopt;
}

std::expected<ControlFields, ControlProblem> StanzaParser::parse() {
  // The installer cuts a value at a NUL and ends a line at a ^Z; a stanza
  // can say neither.
  if (const size_t odd = text_.find_first_of(std::string_view("\0\x1A", 2)); odd != std::string_view::npos) {
    // The search set is given its length, 2, because a plain literal would end at its NUL. The
    // line is counted afresh, as parsing has not begun.
    return unindexable(lineAt(odd), text_[odd] == '\0' ? "a NUL byte" : "a ^Z byte");
  }
  size_t line = 1;
  // Skips only bare line feeds. A first line that holds just a blank goes on to the loop and is
  // refused for its empty field name.
  while (!atEnd() && text_[pos_] == '\n') {
    ++pos_;
    ++line;
  }
  if (atEnd()) return invalid(line, "no fields: the control file is empty");

  // Each round reads one field and starts with pos_ on the first byte of a line that is neither
  // empty nor past the end.
  for (;;) {
    // By the time takeField runs, line has moved past the whole value, so the field's first line
    // is kept for its reports.
    const size_t fieldLine = line;
    const size_t nameStart = pos_;
    while (!atEnd() && !isWhite(text_[pos_]) && text_[pos_] != ':') ++pos_;
    const std::string_view name = text_.substr(nameStart, pos_ - nameStart);
    // Must come before the hyphen test, which reads the first byte of the name.
    if (name.empty()) return invalid(line, "empty field name");
    if (name.front() == '-') return invalid(line, "field name " + quoted(name) + " cannot start with hyphen");
    while (!atEnd() && text_[pos_] != '\n' && isWhite(text_[pos_])) ++pos_;
    // White space may stand between name and colon, as in "Package : x", but not a line feed. The
    // end is tested first because the next two tests read a byte.
    if (atEnd()) return invalid(line, "end of file after field name " + quoted(name));
    if (text_[pos_] == '\n') return invalid(line, "newline in field name " + quoted(name));
    if (text_[pos_] != ':') return invalid(line, "field name " + quoted(name) + " must be followed by colon");
    ++pos_;
    while (!atEnd() && text_[pos_] != '\n' && isWhite(text_[pos_])) ++pos_;
    // The installer reads the value's first byte before it looks for the
    // end, so an empty value on the last line ends the file too early.
    if (pos_ + 1 >= text_.size()) {
      // A final "Foo:\n" is refused here: pos_ is 4 and the size 5. With one more line feed the
      // size is 6 and the empty value passes.
      return invalid(line, "end of file before value of field " + quoted(name) + " (missing final newline)");
    }

    // The value runs to the line feed before an empty line, a line that
    // starts a field, or the end.
    const size_t valueStart = pos_;
    size_t valueEnd;
    for (;;) {
      const size_t lineEnd = text_.find('\n', pos_);
      if (lineEnd == std::string_view::npos) {
        return invalid(line, "end of file during value of field " + quoted(name) + " (missing final newline)");
      }
      pos_ = lineEnd + 1;
      ++line;
      // pos_ now stands at the start of the next line. Only a line that begins with white space
      // continues the value, and the line feed is tested by itself so that an empty line ends the
      // stanza.
      if (atEnd() || text_[pos_] == '\n' || !isWhite(text_[pos_])) {
        valueEnd = lineEnd;
        break;
      }
      // Looks ahead without moving pos_. A line of white space alone is refused, while " ." has
      // content and stays part of the value.
      size_t content = pos_;
      while (content < text_.size() && text_[content] != '\n' && isWhite(text_[content])) ++content;
      if (content == text_.size() || text_[content] == '\n') {
        return invalid(line, "blank line in value of field " + quoted(name));
      }
    }
    while (valueEnd > valueStart && isWhite(text_[valueEnd - 1])) --valueEnd;
    // Only the end of the value has been trimmed; inner line feeds and the white space that starts
    // continuation lines are passed on, so "a\n b \n" arrives as "a\n b".
    if (auto problem = takeField(name, text_.substr(valueStart, valueEnd - valueStart), fieldLine)) {
      return std::unexpected(std::move(*problem));
    }
    if (atEnd() || text_[pos_] == '\n') break;
  }

  // Comes before the look at what follows, so a first stanza without a Package is reported as that
  // even when a second stanza comes after it.
  if (auto problem = finish(line)) return std::unexpected(std::move(*problem));
  while (!atEnd() && text_[pos_] == '\n') {
    ++pos_;
    ++line;
  }
  // Only line feeds may follow the stanza; any other byte, even a blank, counts as a second entry.
  if (!atEnd()) return invalid(line, "several package info entries found, only one allowed");
  // A member is not moved implicitly on return, so without the move the fields would be copied.
  return std::move(fields_);
}

}  // namespace

std::expected<ControlFields, ControlProblem> parseControlFile(std::string_view text) {
  return StanzaParser(text).parse();
}
