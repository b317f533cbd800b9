// readControlFields judged against dpkg itself: each control text is packed by
// hand into a package (no dpkg-deb --build checks in the way), read with
// dpkg-deb -f and unpacked with dpkg into a throwaway root, and the tool must
// refuse what dpkg refuses and, for what dpkg takes, list the fields dpkg kept
// with the values dpkg read, or refuse saying dpkg reads it otherwise.
#include "scan/control_checks.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/program_search.h"
#include "base/text.h"
#include "support/test_support.h"

namespace {

using testing_support::handMadeDeb;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Only a label that readControlFields puts into its messages; no file of this name is opened here.
// The two prefixes below are built from it, and objects in one source file are initialised in the
// order of their definitions, so it has to stay above them.
const std::string kPath = "pool/p.deb";
const std::string kInvalid = "package control file is invalid: " + kPath + ": ";
const std::string kUnindexable = "package control file cannot be indexed as dpkg reads it: " + kPath + ": ";

// dpkg's own white space (c_isspace): the ASCII set, nothing wider.
bool isDpkgSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Touches A to Z alone, whatever the locale, so the bytes of a UTF-8 name pass through unchanged:
// "X-\xC3\x84" becomes "x-\xC3\x84".
std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Every byte readable in a report: printable ASCII as it is, the rest escaped.
std::string escaped(std::string_view text, size_t limit = 600) {
  std::string out = "\"";
  // The limit counts bytes of the input, not of the output, where one byte can take four
  // characters.
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    // Unsigned, so that bytes from 0x80 up compare above 0x7F and the shift below gives an index
    // from 0 to 15. Byte 0xC2 gives 12 and 2, written as \xC2.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
  // Outside the closing quote, so a shortened text cannot be mistaken for one that ends in dots.
  // The count is the full length, not the part left out.
  if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Shows at most 20 fields and then the total, each name and value cut at 80 bytes. The table has a
// text of 1006 fields, which would otherwise drown the report.
std::string listed(const std::vector<ControlField>& fields) {
  constexpr size_t kShown = 20;
  std::string out;
  for (size_t i = 0; i < fields.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += escaped(fields[i].name, 80) + ": " + escaped(fields[i].value, 80);
  }
  if (fields.size() > kShown) out += ", ... (" + std::to_string(fields.size()) + " fields)";
  return "{" + out + "}";
}

// How dpkg reads the fields it knows; any other name is a user-defined field,
// kept byte for byte under the file's spelling.
enum class Reading {
  kAsWritten,      // known name in any letter case, the value byte for byte
  kPackageName,    // lower-cased
  kWordDefaultNo,  // Essential, Protected, Multi-Arch: a word in any case, "no" not kept
  kPriority,       // a known word in any case, any other kept as it is
  kVersion,        // epoch rewritten
  kRelations,      // rewritten in canonical form
};

// One field name in dpkg's own spelling, with the rewriting that disagreements applies to the
// tool's value before it compares it with dpkg's.
struct KnownField {
  std::string_view name;
  Reading reading;
};

// The count has to match the rows. One row too many does not compile, but one too few leaves an
// entry with an empty name at the end, which knownField would then match for an empty field name.
constexpr std::array<KnownField, 38> kKnownFields = {{
    {"Package", Reading::kPackageName},
    {"Essential", Reading::kWordDefaultNo},
    {"Protected", Reading::kWordDefaultNo},
    {"Status", Reading::kAsWritten},
    {"Priority", Reading::kPriority},
    {"Section", Reading::kAsWritten},
    {"Installed-Size", Reading::kAsWritten},
    {"Origin", Reading::kAsWritten},
    {"Maintainer", Reading::kAsWritten},
    {"Bugs", Reading::kAsWritten},
    {"Architecture", Reading::kAsWritten},
    {"Multi-Arch", Reading::kWordDefaultNo},
    {"Source", Reading::kAsWritten},
    {"Version", Reading::kVersion},
    {"Config-Version", Reading::kVersion},
    {"Replaces", Reading::kRelations},
    {"Provides", Reading::kRelations},
    {"Depends", Reading::kRelations},
    {"Pre-Depends", Reading::kRelations},
    {"Recommends", Reading::kRelations},
    {"Suggests", Reading::kRelations},
    {"Breaks", Reading::kRelations},
    {"Conflicts", Reading::kRelations},
    {"Enhances", Reading::kRelations},
    {"Conffiles", Reading::kAsWritten},
    {"Filename", Reading::kAsWritten},
    {"Size", Reading::kAsWritten},
    {"MD5sum", Reading::kAsWritten},
    {"MSDOS-Filename", Reading::kAsWritten},
    {"Description", Reading::kAsWritten},
    {"Triggers-Pending", Reading::kAsWritten},
    {"Triggers-Awaited", Reading::kAsWritten},
    {"Recommended", Reading::kRelations},
    {"Optional", Reading::kRelations},
    {"Class", Reading::kPriority},
    {"Revision", Reading::kAsWritten},
    {"Package-Revision", Reading::kAsWritten},
    {"Package_Revision", Reading::kAsWritten},
}};

// The priorities dpkg knows, which it writes back in lower case.
bool isPriorityWord(std::string_view value) {
  // The comparison is exact, so "OPTIONAL" is not found. That suits the one caller, which asks
  // about the value dpkg wrote back and not about the one in the text.
  for (std::string_view word : {"required", "important", "standard", "optional", "extra"}) {
    if (value == word) return true;
  }
  return false;
}

// Finds the entry in any letter case. A null result means a user-defined field, for which
// disagreements demands the file's own spelling and an unchanged value.
const KnownField* knownField(std::string_view name) {
  for (const KnownField& field : kKnownFields) {
    if (equalsIgnoringAsciiCase(field.name, name)) return &field;
  }
  return nullptr;
}

// dpkg writes an epoch only when it is not 0 or the rest holds a colon, and
// without its leading zeros.
std::string canonicalVersion(std::string_view version) {
  // The first colon ends the epoch, so "1:2:3" has epoch 1 and the rest "2:3".
  const size_t colon = version.find(':');
  // Without an epoch there is nothing to rewrite, and an empty one, as in ":1", is handed back as
  // it stands.
  if (colon == std::string_view::npos || colon == 0) return std::string(version);
  std::string_view epoch = version.substr(0, colon);
  const std::string_view rest = version.substr(colon + 1);
  // An epoch that is not all digits, such as "a" in "a:1" or "-1" in "-1:1", is left alone, so the
  // digit handling below can rely on digits.
  if (!std::all_of(epoch.begin(), epoch.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(version);
  }
  while (epoch.size() > 1 && epoch.front() == '0') epoch.remove_prefix(1);
  // Leading zeros are gone by now, though one digit is kept, so "00" arrives here as "0". "0:1"
  // becomes "1" and "01:1.0" becomes "1:1.0". "0:1:2" keeps its epoch, because without it the 1
  // would be read as the epoch.
  if (epoch == "0" && rest.find(':') == std::string_view::npos) return std::string(rest);
  return std::string(epoch) + ":" + std::string(rest);
}

// A relation list as dpkg writes one back: "name[:arch] (op version)" joined
// by " | " and ", ", names lower-cased, "<" and ">" as "<=" and ">=", a bare
// version as "=". A value this reading cannot follow is returned as it is.
std::string canonicalRelations(std::string_view value) {
  // Reads the value once from left to right, with i as the position, and writes the canonical form
  // to out as it goes. "a(>=1),b ( >= 2 ) ,  c|d" comes out as "a (>= 1), b (>= 2), c | d". A line
  // feed counts as white space, so a list spread over several lines comes out on one.
  std::string out;
  size_t i = 0;
  const size_t end = value.size();
  auto skipSpace = [&] {
    while (i < end && isDpkgSpace(value[i])) ++i;
  };
  // What ends a name or an architecture qualifier. The colon is tested apart, since it ends the
  // name but not the qualifier.
  auto endsWord = [](char c) { return isDpkgSpace(c) || c == '(' || c == ',' || c == '|'; };
  skipSpace();
  while (i < end) {
    const size_t nameStart = i;
    while (i < end && !endsWord(value[i]) && value[i] != ':') ++i;
    // Only the name is lower-cased; the qualifier is copied below as written, so "B:any" becomes
    // "b:any".
    out += lowered(value.substr(nameStart, i - nameStart));
    if (i < end && value[i] == ':') {
      // Starts at the colon itself, so the copy brings the colon along and an empty qualifier, as
      // in "a:", keeps it.
      const size_t archStart = i++;
      while (i < end && !endsWord(value[i])) ++i;
      out += value.substr(archStart, i - archStart);
    }
    skipSpace();
    if (i < end && value[i] == '(') {
      ++i;
      skipSpace();
      // Stands when no operator is found, so "a (1.0)" becomes "a (= 1.0)".
      std::string relation = "=";
      // A doubled sign stays as it is; a single one gains "=", whether or not the text had it, so
      // "(< 1)" and "(<= 1)" both give "<= 1".
      if (i < end && (value[i] == '<' || value[i] == '>')) {
        const char first = value[i++];
        // Compares with the first sign, so that only "<<" and ">>" count as doubled. In "a (>< 1)"
        // the ">" is read as ">=" and the "<" is taken for the version; the "1" after it is then
        // no separator, and the whole value is returned unchanged.
        if (i < end && value[i] == first) {
          relation = {first, first};
          ++i;
        } else {
          relation = {first, '='};
          if (i < end && value[i] == '=') ++i;
        }
      } else if (i < end && value[i] == '=') {
        ++i;
      }
      skipSpace();
      const size_t versionStart = i;
      while (i < end && value[i] != ')' && value[i] != '(' && !isDpkgSpace(value[i])) ++i;
      // Versions in relations lose a zero epoch just as the Version field does: "a (>= 0:1.0)"
      // becomes "a (>= 1.0)".
      const std::string version = canonicalVersion(value.substr(versionStart, i - versionStart));
      skipSpace();
      if (i < end && value[i] == ')') ++i;
      out += " (";
      out += relation;
      out += ' ';
      out += version;
      out += ')';
      skipSpace();
    }
    // The value may end after a relation without a separator, and the check has to come before
    // value[i] is read.
    if (i == end) break;
    // Discards what was built so far, so the caller compares the value as written. "a (>= 1) (<<
    // 2)" ends here at its second parenthesis, "a [amd64]" at its bracket.
    if (value[i] != ',' && value[i] != '|') return std::string(value);
    out += value[i] == ',' ? ", " : " | ";
    // Each pass either leaves the loop or steps over one separator, so the loop ends even where a
    // name is empty, as in ", a".
    ++i;
    skipSpace();
  }
  return out;
}

// The lower-cased names of a text's field lines, in order, as dpkg finds them
// in a text it accepted: ^Z ends a line as a line feed does, and a line that
// starts with white space continues a field.
std::vector<std::string> fieldLineNames(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    // The last line may lack its end. substr takes npos as "to the end", and the removal after it
    // then empties the text, which ends the loop.
    const size_t lineEnd = text.find_first_of("\n\x1A");
    const std::string_view line = text.substr(0, lineEnd);
    text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
    // Empty lines give no entry, so positions in the result count field lines and not lines of the
    // text.
    if (line.empty() || isDpkgSpace(line.front())) continue;
    // White space ends the name as well as the colon, so "X-A \t: x" yields "x-a". A line without
    // either yields the whole line.
    size_t nameEnd = 0;
    while (nameEnd < line.size() && line[nameEnd] != ':' && !isDpkgSpace(line[nameEnd])) ++nameEnd;
    // Repeated names are kept as separate entries; the order check looks for the first one.
    names.push_back(lowered(line.substr(0, nameEnd)));
  }
  return names;
}

// The fields of the one stanza dpkg wrote to its status file, its own Status
// line left out. dpkg writes "Name: value" and continuation lines as it read
// them, so a line that starts with white space continues the value.
std::vector<ControlField> statusFields(std::string_view status) {
  std::vector<ControlField> fields;
  while (!status.empty()) {
    const size_t lineEnd = status.find('\n');
    const std::string_view line = status.substr(0, lineEnd);
    status.remove_prefix(lineEnd == std::string_view::npos ? status.size() : lineEnd + 1);
    // An empty line ends the stanza, so whatever follows it is not read.
    if (line.empty()) break;
    if (isDpkgSpace(line.front())) {
      // The line keeps its leading white space, so the base text's description becomes "short\n
      // long line", and a value with an empty first line starts with a line feed.
      if (!fields.empty()) fields.back().value += "\n" + std::string(line);
      continue;
    }
    // The first colon splits the line, so later colons stay in the value. A line without one
    // becomes a name with an empty value.
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    // Takes off just the one blank that belongs to "Name: value". Further blanks are part of the
    // value and have to show up in the comparison.
    if (value.starts_with(' ')) value.remove_prefix(1);
    fields.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  // Done after the loop, so that a continuation line of Status would join Status and go with it,
  // not end up in the field before it.
  std::erase_if(fields, [](const ControlField& field) { return field.name == "Status"; });
  return fields;
}

// What a dpkg program wrote, made short: one line, without the program's name
// and the temporary path it parsed, so that both programs' words compare.
std::string dpkgWords(std::string text) {
  // Static, so each pattern is compiled once. Several workers call this at the same time, which is
  // fine for local statics, since C++ initialises them under a guard, and for matching, which does
  // not change the pattern.
  static const std::regex kParsing(R"(parsing file '[^']*' near line (\d+)( package '[^']*')?:\n )");
  static const std::regex kProcessing(R"(dpkg: error processing archive [^\n]* \(--unpack\):\n )");
  static const std::regex kTrailer(R"(Errors were encountered while processing:\n [^\n]*\n?)");
  static const std::regex kProgram(R"((^|\n)dpkg(-deb)?: )");
  text = std::regex_replace(text, kParsing, "line $1: ");
  text = std::regex_replace(text, kProcessing, "error: ");
  text = std::regex_replace(text, kTrailer, "");
  text = std::regex_replace(text, kProgram, "$1");
  while (!text.empty() && isDpkgSpace(text.back())) text.pop_back();
  // Line feeds still left inside the text become " | ", so that a report keeps one line for each
  // program's words.
  std::string oneLine;
  for (char c : text) oneLine += c == '\n' ? std::string(" | ") : std::string(1, c);
  return oneLine;
}

// What both dpkg programs made of one text. The fields stay empty on a refusal, so accepted has to
// be looked at before them.
struct DpkgReading {
  bool accepted = false;
  std::string words;                // what dpkg-deb and dpkg said, for the report
  std::vector<ControlField> fields;  // what dpkg kept, when it accepted
};

// What readControlFields made of the same text, with its refusals sorted by the wording of the
// message. The fields are filled for kAccepted alone, and the message is empty then.
struct ToolReading {
  enum class Verdict { kAccepted, kInvalid, kUnindexable, kOtherRefusal } verdict;
  std::string message;
  std::vector<ControlField> fields;
};

ToolReading readWithTool(std::string_view text) {
  auto fields = readControlFields(text, kPath);
  if (fields) return {ToolReading::Verdict::kAccepted, "", fields->fields()};
  const std::string& message = fields.error().message;
  // Sorting goes by the message prefix, path included. If the wording in readControlFields
  // changes, the refusals land in kOtherRefusal, and disagreements reports each one whose text
  // dpkg accepts.
  if (message.starts_with(kInvalid)) return {ToolReading::Verdict::kInvalid, message, {}};
  if (message.starts_with(kUnindexable)) return {ToolReading::Verdict::kUnindexable, message, {}};
  return {ToolReading::Verdict::kOtherRefusal, message, {}};
}

// Runs the two programs on one control text at a time. It holds nothing but strings set by find(),
// and read() is const, so the worker threads share one object as long as each call gets a work
// directory of its own.
class Dpkg {
 public:
  // Both programs on PATH, or nullopt.
  static std::optional<Dpkg> find() {
    auto dpkgDeb = lookPath("dpkg-deb");
    auto dpkg = lookPath("dpkg");
    if (!dpkgDeb || !dpkg) return std::nullopt;
    // dpkg wants ldconfig and start-stop-daemon on PATH even where nothing
    // runs them, and a user's PATH may lack the sbin directories.
    const char* path = std::getenv("PATH");
    // The extra directories go last, so a program found in the user's own PATH still comes first.
    return Dpkg(*dpkgDeb, *dpkg,
                "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/local/sbin:/usr/sbin:/sbin");
  }

  // Packs `controlText` into a package in `workDir` (made here, removed by
  // the caller) and reads it with both programs.
  DpkgReading read(std::string_view controlText, const std::string& workDir) const {
    // Everything the two runs need lies below workDir: the package, the root it is unpacked into
    // and dpkg's database. Removing that one directory therefore removes every trace of a case.
    const std::string deb = workDir + "/p.deb";
    const std::string root = workDir + "/root";
    const std::string admin = root + "/admin";
    // The text goes in as given, with NUL bytes and without any added line feed, because the test
    // is about such bytes. The second list holds only "./", so unpacking installs no file.
    writeFile(deb, handMadeDeb({{"./", "", '5'}, {"./control", std::string(controlText)}}, {{"./", "", '5'}}));
    // What dpkg needs of a database it has never written.
    writeFile(admin + "/status", "");
    writeFile(admin + "/available", "");
    for (const char* subdirectory : {"info", "updates", "triggers"}) {
      std::error_code ignored;
      std::filesystem::create_directories(admin + "/" + subdirectory, ignored);
    }
    // Naming fields makes dpkg-deb parse the text; with no names it would
    // print the file as it stands.
    const Run fieldRun = run(dpkgDeb_, {"dpkg-deb", "-f", deb, "Package", "Version", "Architecture"}, workDir);
    // Forced: only what concerns this host, not the control text.
    const Run unpackRun = run(dpkg_,
                              {"dpkg", "--root=" + root, "--admindir=" + admin, "--log=/dev/null",
                               "--force-not-root", "--force-architecture", "--force-depends",
                               "--force-conflicts", "--force-breaks", "--force-unsafe-io", "--no-triggers",
                               "--unpack", deb},
                              workDir);
    DpkgReading reading;
    // Both have to succeed. A text that dpkg-deb reads but dpkg does not unpack counts as refused.
    reading.accepted = fieldRun.succeeded && unpackRun.succeeded;
    // Forcing the architecture stands for a machine of that architecture;
    // a package whose Architecture is missing, empty or no valid name dpkg
    // unpacks on no machine without it.
    const std::string unforcedWords = dpkgWords(unpackRun.stderrText);
    // These are looked for in the error output of an unpack that succeeded, since forcing turns
    // the refusal into mere words there. The match is on English text, which is why run() sets
    // LC_ALL=C.
    for (std::string_view noMachine : {"missing 'Architecture' field", "empty value for 'Architecture' field",
                                       "is not a valid architecture name in 'Architecture' field"}) {
      // Can only turn an acceptance into a refusal. A text refused already goes on to the report
      // below, which shows the words of both programs.
      if (reading.accepted && unforcedWords.find(noMachine) != std::string::npos) {
        reading.accepted = false;
        reading.words = "refused: unpacked on no machine without --force-architecture: " + unforcedWords;
        return reading;
      }
    }
    if (reading.accepted) {
      // The database started out empty, so the stanza found here is the one this unpack wrote.
      reading.fields = statusFields(readFile(admin + "/status"));
      reading.words = "accepted";
      // Warnings go into the report only; they do not change the verdict.
      if (const std::string warnings = dpkgWords(fieldRun.stderrText); !warnings.empty()) {
        reading.words += " (" + warnings + ")";
      }
      return reading;
    }
    const std::string fieldWords = dpkgWords(fieldRun.stderrText);
    const std::string unpackWords = dpkgWords(unpackRun.stderrText);
    // The usual case: both programs give the same reason, and it is printed once. The comparison
    // works because dpkgWords has removed program names and temporary paths.
    if (!fieldRun.succeeded && !unpackRun.succeeded && fieldWords == unpackWords) {
      reading.words = "refused: " + fieldWords;
    } else {
      // Otherwise both verdicts are spelled out, which shows when just one of the programs refused
      // the text.
      reading.words = std::string("refused: dpkg-deb -f ") + (fieldRun.succeeded ? "accepted" : "refused") + ": " +
                      fieldWords + " || dpkg --unpack " + (unpackRun.succeeded ? "accepted" : "refused") + ": " +
                      unpackWords;
    }
    return reading;
  }

 private:
  // Private, so that an object is built only by find(), after both programs were located.
  Dpkg(std::string dpkgDeb, std::string dpkg, std::string pathSetting)
      : dpkgDeb_(std::move(dpkgDeb)), dpkg_(std::move(dpkg)), pathSetting_(std::move(pathSetting)) {}

  // Outcome of one program run. When the program could not be run at all, stderrText holds that
  // error instead.
  struct Run {
    bool succeeded = false;
    std::string stderrText;
  };

  // Here argv includes the program's own name as its first element, while the file to execute
  // comes from program.
  Run run(const std::string& program, std::vector<std::string> argv, const std::string& workDir) const {
    ProcessRequest request;
    request.path = program;
    request.argv = std::move(argv);
    // English words, and no configuration of the user's.
    request.envOverrides = {"LC_ALL=C", "DPKG_COLORS=never", "HOME=" + workDir, "TMPDIR=" + workDir, pathSetting_};
    // Standard output is not needed: the verdict comes from the exit status, the reasons from
    // standard error and the fields from the status file.
    request.stdoutTo = Redirect::null();
    request.stderrTo = Redirect::pipe();
    auto outcome = runProcess(request);
    if (!outcome) return {false, outcome.error().message};
    // The exit status means something only after a normal exit, so WIFEXITED is asked first. A
    // program ended by a signal counts as not succeeded.
    const bool succeeded = WIFEXITED(outcome->waitStatus) && WEXITSTATUS(outcome->waitStatus) == 0;
    return {succeeded, outcome->stderrText};
  }

  std::string dpkgDeb_;
  std::string dpkg_;
  std::string pathSetting_;  // "PATH=..." for both programs
};

// Where the tool's reading of a text falls short of dpkg's; empty when they agree.
std::vector<std::string> disagreements(std::string_view text, const ToolReading& tool, const DpkgReading& dpkg) {
  using Verdict = ToolReading::Verdict;
  // When dpkg refuses, every kind of refusal by the tool will do; the messages are not compared.
  if (!dpkg.accepted) {
    if (tool.verdict == Verdict::kAccepted) return {"dpkg refuses the text, the tool indexes it"};
    return {};
  }
  // Declining a text that dpkg takes is allowed in this one form, which says that it cannot be
  // indexed as dpkg reads it. The returns after it catch the other refusals, so the code below
  // deals with texts both sides accepted.
  if (tool.verdict == Verdict::kUnindexable) return {};
  if (tool.verdict == Verdict::kInvalid) return {"dpkg accepts the text, the tool calls it invalid"};
  if (tool.verdict == Verdict::kOtherRefusal) {
    return {"dpkg accepts the text, the tool refuses it without saying dpkg reads it otherwise"};
  }

  if (dpkg.fields.empty()) return {"dpkg accepts the text but its status file holds no stanza"};
  std::vector<std::string> problems;
  // One flag for each field dpkg kept. Those still false after the loop are fields the tool
  // missed.
  std::vector<bool> matched(dpkg.fields.size(), false);
  for (size_t t = 0; t < tool.fields.size(); ++t) {
    const ControlField& field = tool.fields[t];
    // Looks back over the fields already seen, in any letter case, as a repeated name has to be
    // folded into one field.
    for (size_t earlier = 0; earlier < t; ++earlier) {
      if (equalsIgnoringAsciiCase(tool.fields[earlier].name, field.name)) {
        problems.push_back("the tool lists " + escaped(field.name) + " twice");
      }
    }
    const KnownField* known = knownField(field.name);
    // Matched by name and not by position, so the order in which dpkg wrote its fields does not
    // matter here.
    auto kept = std::find_if(dpkg.fields.begin(), dpkg.fields.end(), [&](const ControlField& dpkgField) {
      return equalsIgnoringAsciiCase(dpkgField.name, field.name);
    });
    if (kept == dpkg.fields.end()) {
      // The one excuse for a field that dpkg did not keep: "no" in any letter case for Essential,
      // Protected or Multi-Arch. "Protected: No" passes, while a missing Section or a missing
      // user-defined field is reported.
      const bool defaultNo = known != nullptr && known->reading == Reading::kWordDefaultNo;
      if (!(defaultNo && lowered(field.value) == "no")) {
        problems.push_back("the tool lists " + escaped(field.name) + "=" + escaped(field.value, 200) +
                           ", dpkg kept no such field");
      }
      continue;
    }
    matched[static_cast<size_t>(kept - dpkg.fields.begin())] = true;
    // A known field may differ in letter case, as "package" does from "Package". A user-defined
    // name has to match byte for byte, and dpkg's spelling is the measure.
    if (known == nullptr && field.name != kept->name) {
      problems.push_back("the tool spells the user-defined field " + escaped(kept->name) + " as " +
                         escaped(field.name));
    }
    // A copy takes dpkg's rewriting, so that the report can still show the value as the tool read
    // it.
    std::string toolValue = field.value;
    const std::string& dpkgValue = kept->value;
    // The rewriting is done to the tool's value and never to dpkg's, which is the standard it is
    // compared with. A user-defined field gets none.
    switch (known == nullptr ? Reading::kAsWritten : known->reading) {
      case Reading::kAsWritten:
        break;
      case Reading::kPackageName:
      case Reading::kWordDefaultNo:
        toolValue = lowered(toolValue);
        break;
      case Reading::kPriority:
        // dpkg's answer decides. If it wrote "optional", the tool may hold "OPTIONAL"; if it kept
        // an unknown word such as "custom", the two have to agree exactly.
        if (isPriorityWord(dpkgValue)) toolValue = lowered(toolValue);
        break;
      case Reading::kVersion:
        toolValue = canonicalVersion(toolValue);
        break;
      case Reading::kRelations:
        toolValue = canonicalRelations(toolValue);
        break;
    }
    if (toolValue != dpkgValue) {
      problems.push_back(kept->name + ": the tool reads " + escaped(field.value, 200) + ", dpkg " +
                         escaped(kept->value, 200));
    }
  }
  // The other direction: a field that dpkg kept and the tool does not list at all would escape the
  // loop above.
  for (size_t d = 0; d < dpkg.fields.size(); ++d) {
    if (!matched[d]) {
      problems.push_back("dpkg kept " + escaped(dpkg.fields[d].name) + "=" + escaped(dpkg.fields[d].value, 200) +
                         ", the tool left it out");
    }
  }

  // The order is checked against the text itself. Each field has to stand where its name first
  // occurs: with "X-A: 1" and "x-a: 2" after the five base fields, X-A counts at position 5, and
  // the later line at 6 is ignored.
  const std::vector<std::string> lineNames = fieldLineNames(text);
  size_t previous = 0;
  // Needed because position 0 is a legal start: without the flag the first field would be compared
  // with the initial 0 and be reported as out of order.
  bool first = true;
  for (const ControlField& field : tool.fields) {
    const auto line = std::find(lineNames.begin(), lineNames.end(), lowered(field.name));
    // Catches a field made out of something that is no field line, such as a continuation line.
    if (line == lineNames.end()) {
      problems.push_back("the tool lists " + escaped(field.name) + ", which names no line of the text");
      continue;
    }
    const size_t position = static_cast<size_t>(line - lineNames.begin());
    // Equal positions are refused as well, since two listed fields cannot come from the same line
    // name.
    if (!first && position <= previous) {
      problems.push_back("the tool lists " + escaped(field.name) + " out of the text's order");
    }
    previous = position;
    first = false;
  }
  return problems;
}

// A text to try and the name that its report carries. There is no expected verdict, because dpkg
// supplies it.
struct Case {
  std::string name;
  std::string text;
};

// Runs every case against dpkg and the tool, a few at a time, and returns a
// report for each disagreement, in the cases' order.
std::vector<std::string> disagreeingCases(const Dpkg& dpkg, const std::vector<Case>& cases) {
  TempDir scratch;
  // One slot for each case, made before the threads start. A worker writes only to the slot of the
  // index it claimed, so no lock is needed, and the reports end up in the cases' order whichever
  // worker finishes first.
  std::vector<std::string> reports(cases.size());
  std::atomic<size_t> next = 0;
  auto work = [&] {
    // The atomic increment hands each index to exactly one worker. A worker stops when its index
    // lies past the end, so next may finish above the number of cases.
    for (size_t index; (index = next++) < cases.size();) {
      const Case& c = cases[index];
      // Named after the index, so that cases running at the same time do not share a package, a
      // root or a dpkg database.
      const std::string workDir = scratch / ("case-" + std::to_string(index));
      const DpkgReading dpkgReading = dpkg.read(c.text, workDir);
      std::error_code ignored;
      // Cleared after each case and not at the end, so that hundreds of unpacked roots do not pile
      // up.
      std::filesystem::remove_all(workDir, ignored);
      const ToolReading toolReading = readWithTool(c.text);
      const std::vector<std::string> problems = disagreements(c.text, toolReading, dpkgReading);
      // The slot stays an empty string, which is what the clean-up at the end takes out.
      if (problems.empty()) continue;
      std::string report = "case " + c.name + "\n  text: " + escaped(c.text) + "\n  tool: ";
      report += toolReading.verdict == ToolReading::Verdict::kAccepted ? "accepted " + listed(toolReading.fields)
                                                                      : "refused: " + toolReading.message;
      report += "\n  dpkg: " + dpkgReading.words;
      if (dpkgReading.accepted) report += " " + listed(dpkgReading.fields);
      for (const std::string& problem : problems) report += "\n  -> " + problem;
      reports[index] = std::move(report);
    }
  };
  // Each case waits on two dpkg runs; a few at once keep the test short
  // beside the others that ctest runs in parallel.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // hardware_concurrency may return 0 when the number is not known; the clamp makes that one
  // worker.
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
  // Has to come before the reports are read and before this function returns, because the workers
  // use its local variables by reference and write into the scratch directory.
  for (std::thread& worker : workers) worker.join();
  std::erase_if(reports, [](const std::string& report) { return report.empty(); });
  return reports;
}

// The text every case starts from: five fields, the last with a continuation line. It ends with a
// line feed, so rows can append a field by plain concatenation, and an appended line that starts
// with white space continues the description.
const std::string kBase =
    "Package: p\n"
    "Version: 1.0\n"
    "Architecture: amd64\n"
    "Maintainer: M <m@example.org>\n"
    "Description: short\n"
    " long line\n";

// kBase with the first line that starts with `linePrefix` replaced by
// `replacement` (a whole line with its line feed, or nothing).
std::string replacing(std::string_view linePrefix, std::string_view replacement) {
  std::string text = kBase;
  const size_t start = text.find(linePrefix);
  if (start == std::string::npos) return text;
  // The length runs from the start of the line through its line feed. "Version: 1.0\n" starts at
  // 11 with its line feed at 23, so 23 + 1 - 11 = 13 bytes go. Replacing "Description:" takes out
  // the first line only, and " long line" then continues whatever the replacement ends with.
  text.replace(start, text.find('\n', start) + 1 - start, replacement);
  return text;
}

// dpkg must read the base text, and unpack it here, for any verdict to count.
std::optional<Dpkg> usableDpkg(std::string& why) {
  // Returns nothing and sets why if either program is missing or the probe fails; the tests print
  // why when they skip. On success why is left alone.
  std::optional<Dpkg> dpkg = Dpkg::find();
  if (!dpkg) {
    why = "dpkg or dpkg-deb is not installed";
    return std::nullopt;
  }
  TempDir scratch;
  // Goes through the same read() as the cases, so a host on which unpacking cannot work leads to a
  // skip and not to a string of false refusals.
  const DpkgReading probe = dpkg->read(kBase, scratch / "probe");
  if (!probe.accepted) {
    why = "dpkg cannot unpack a plain package here: " + probe.words;
    return std::nullopt;
  }
  return dpkg;
}

// The hand-written texts, grouped by what they vary. A row changes the base text by appending a
// line or by replacing one, so that a refusal can be put down to that change. Row names need not
// be unique, but they are all that identifies a row in a report.
std::vector<Case> tableCases() {
  const std::string b = kBase;
  // Built by length, since a NUL inside a plain literal would end it when it is joined to a
  // string.
  const std::string nul(1, '\0');
  // Some rows split a literal after \x1A because a hex escape takes in every hex digit that
  // follows: "\x1Ab" would be read as one longer escape and not as ^Z and the letter b.
  std::vector<Case> cases = {
      // The text as a whole: paragraphs, lines, names.
      {"base", b},
      {"second paragraph", b + "\nPackage: q\nVersion: 1\n"},
      {"second paragraph of one field", b + "\nX-Later: x\n"},
      {"field twice", b + "Version: 1.0\n"},
      {"field twice, other case", b + "version: 1.0\n"},
      {"user field twice", b + "X-A: 1\nX-A: 2\n"},
      {"user field twice, other case", b + "X-A: 1\nx-a: 2\n"},
      {"continuation of blanks and tabs only", b + "X-A: a\n \t \n more\n"},
      {"continuation of blanks only, last line", b + "X-A: a\n  \n"},
      {"indented line before any field", " x\n" + b},
      {"empty name", b + ": x\n"},
      {"name starting with a hyphen", b + "-X: x\n"},
      {"one-letter user field", b + "X: x\n"},
      {"two-letter user field", b + "XY: x\n"},
      {"blank inside a name", b + "Foo Bar: x\n"},
      {"line without a colon", b + "NoColon\n"},
      {"comment line first", "# comment\n" + b},
      {"comment line inside", b + "# comment\n"},
      {"no final line feed", b.substr(0, b.size() - 1)},
      {"no final line feed after a one-line field", b + "X-A: x"},
      {"empty value on the last line", b + "X-A:\n"},
      {"empty value with a blank on the last line", b + "X-A: \n"},
      {"empty user field", b + "X-A:\nX-B: b\n"},
      {"empty known field", b + "Section:\nX-B: b\n"},
      {"empty relation field", b + "Depends:\nX-B: b\n"},
      {"leading empty lines", "\n\n" + b},
      {"trailing empty lines", b + "\n\n"},
      {"leading ^Z", "\x1A" + b},
      {"name with punctuation and UTF-8", b + "X-A.b_c+d: x\nX-\xC3\x84: y\n"},
      {"colon in a value", b + "X-A: a: b:c\n"},
      {"empty first line of a multi-line value", b + "X-A:\n first\n second\n"},
      {"description with a dot line", replacing("Description:", "Description: s\n .\n x\n")},
      {"blanks before the colon", b + "X-A \t: x\n"},

      // Version.
      {"empty Version", replacing("Version:", "Version:\n")},
      {"Version with a blank", replacing("Version:", "Version: 1.0 2\n")},
      {"Version with a dollar", replacing("Version:", "Version: 1.0$\n")},
      {"Version with an underscore", replacing("Version:", "Version: 1_0\n")},
      {"Version starting with a letter", replacing("Version:", "Version: a1.0\n")},
      {"Version with an empty revision", replacing("Version:", "Version: 1.0-\n")},
      {"Version with a letter epoch", replacing("Version:", "Version: a:1\n")},
      {"Version with a negative epoch", replacing("Version:", "Version: -1:1\n")},
      {"Version with a huge epoch", replacing("Version:", "Version: 99999999999:1\n")},
      {"Version with an empty epoch", replacing("Version:", "Version: :1\n")},
      {"Version of an epoch alone", replacing("Version:", "Version: 1:\n")},
      {"Version with two colons", replacing("Version:", "Version: 1:2:3\n")},
      {"Version with + and ~", replacing("Version:", "Version: 1.0+b1~rc\n")},
      {"Version with epoch 0", replacing("Version:", "Version: 0:1\n")},
      {"Version with a zero-led epoch", replacing("Version:", "Version: 01:1.0\n")},
      {"Version with hyphens", replacing("Version:", "Version: 1.0-2-3\n")},

      // Package.
      {"empty Package", replacing("Package:", "Package:\n")},
      {"uppercase Package", replacing("Package:", "Package: P-Q\n")},
      {"Package with an underscore", replacing("Package:", "Package: p_q\n")},
      {"Package starting with a hyphen", replacing("Package:", "Package: -p\n")},
      {"Package with a slash", replacing("Package:", "Package: p/q\n")},
      {"Package with a blank", replacing("Package:", "Package: p q\n")},

      // Words dpkg reads from a set.
      {"Essential yes", b + "Essential: yes\n"},
      {"Essential no", b + "Essential: no\n"},
      {"Essential YES", b + "Essential: YES\n"},
      {"Essential yesx", b + "Essential: yesx\n"},
      {"Essential maybe", b + "Essential: maybe\n"},
      {"Essential yes no", b + "Essential: yes no\n"},
      {"Protected yes", b + "Protected: yes\n"},
      {"Protected No", b + "Protected: No\n"},
      {"Protected junk", b + "Protected: 1\n"},
      {"Multi-Arch same", b + "Multi-Arch: same\n"},
      {"Multi-Arch Same", b + "Multi-Arch: Same\n"},
      {"Multi-Arch foreign", b + "Multi-Arch: foreign\n"},
      {"Multi-Arch allowed", b + "Multi-Arch: allowed\n"},
      {"Multi-Arch no", b + "Multi-Arch: no\n"},
      {"Multi-Arch bogus", b + "Multi-Arch: bogus\n"},
      {"Multi-Arch samex", b + "Multi-Arch: samex\n"},
      {"Multi-Arch same with Architecture all", replacing("Architecture:", "Architecture: all\nMulti-Arch: same\n")},
      {"Priority optional", b + "Priority: optional\n"},
      {"Priority OPTIONAL", b + "Priority: OPTIONAL\n"},
      {"Priority of another word", b + "Priority: custom\n"},
      {"Priority extra-special", b + "Priority: extra-special\n"},
      {"Priority of two words", b + "Priority: required x\n"},
      {"Status", b + "Status: install ok installed\n"},
      {"Config-Version", b + "Config-Version: 1.0\n"},
      {"Triggers-Pending", b + "Triggers-Pending: t\n"},
      {"Triggers-Awaited", b + "Triggers-Awaited: q\n"},

      // Fields missing, architectures.
      {"no Package", replacing("Package:", "")},
      {"no Version", replacing("Version:", "")},
      {"no Architecture", replacing("Architecture:", "")},
      {"empty Architecture", replacing("Architecture:", "Architecture:\n")},
      {"no Description", "Package: p\nVersion: 1.0\nArchitecture: amd64\nMaintainer: M <m@example.org>\n"},
      {"no Maintainer", replacing("Maintainer:", "")},
      {"Architecture all", replacing("Architecture:", "Architecture: all\n")},
      {"foreign Architecture", replacing("Architecture:", "Architecture: i386\n")},
      {"Architecture AMD64", replacing("Architecture:", "Architecture: AMD64\n")},
      {"Architecture of two words", replacing("Architecture:", "Architecture: amd64 i386\n")},
      {"Architecture any", replacing("Architecture:", "Architecture: any\n")},
      {"free-text known fields", b + "Installed-Size: abc\nSource: src (1.0)\nSection: x/y\nOrigin: o\nBugs: b\n"},

      // Relations.
      {"Depends with versions and alternatives", b + "Depends: a (>= 1.0), b | c:any, d (<< 2:1.0-1~rc)\n"},
      {"every relation field", b + "Pre-Depends: a (= 1)\nRecommends: b (<= 1)\nSuggests: c (>> 1)\n"
                                   "Enhances: d\nConflicts: e (<< 1), f\nBreaks: g (<< 1)\nProvides: h (= 1), i\n"
                                   "Replaces: j (<< 1)\n"},
      {"odd relation spacing", b + "Depends: a(>=1),b ( >= 2 ) ,  c|d\n"},
      {"tabs in a relation", b + "Depends: a\t(>=\t1)\t,\tb\n"},
      {"old relation operators", b + "Depends: a (< 1), b (> 2)\n"},
      {"version without an operator", b + "Depends: a (1.0)\n"},
      {"multi-line Depends", b + "Depends: a,\n b (>= 1),\n c\n"},
      {"uppercase relation name", b + "Depends: A (>= 1), B:any\n"},
      {"arch qualifiers", b + "Depends: a:any, b:amd64, c:native\n"},
      {"empty arch qualifier", b + "Depends: a:\n"},
      {"relation version with epoch 0", b + "Depends: a (>= 0:1.0)\n"},
      {"Provides with >=", b + "Provides: a (>= 1)\n"},
      {"relation without a name", b + "Depends: , a\n"},
      {"relation with an empty version", b + "Depends: a (>> )\n"},
      {"relation operator ><", b + "Depends: a (>< 1)\n"},
      {"relation with an architecture list", b + "Depends: a [amd64]\n"},
      {"relation with a build profile", b + "Depends: a <!nocheck>\n"},
      {"alternatives in Conflicts", b + "Conflicts: a | b\n"},
      {"alternatives in Breaks", b + "Breaks: a | b\n"},
      {"alternatives in Provides", b + "Provides: a | b\n"},
      {"alternatives in Replaces", b + "Replaces: a | b\n"},
      {"bad version in a relation", b + "Depends: a (>= 1.0-)\n"},
      {"letter epoch in a relation", b + "Depends: a (>= a:1)\n"},
      {"trailing comma", b + "Depends: a,\n"},
      {"unterminated relation version", b + "Depends: a (>= 1\n"},
      {"two versions in a relation", b + "Depends: a (>= 1) (<< 2)\n"},
      {"relation name with an underscore", b + "Depends: a_b\n"},
      {"relation name with a slash", b + "Depends: a/b\n"},
      {"garbage in a user-defined relation-like field", b + "Built-Using: (((\n"},

      // Bytes.
      {"NUL in a value", b + "X-A: a" + nul + "b\n"},
      {"NUL in the description", replacing("Description:", "Description: a" + nul + "b\n")},
      {"NUL in a name", b + "X-" + nul + "A: x\n"},
      {"^Z in a value", b + "X-A: a\x1A" "b\n"},
      {"^Z at the end of a value", b + "X-A: a\x1A\n"},
      {"^Z in a name", b + "X-\x1A" "A: x\n"},
      {"CRLF on one-line fields",
       "Package: p\r\nVersion: 1.0\r\nArchitecture: amd64\r\nMaintainer: M <m@example.org>\r\nDescription: d\r\n"},
      {"CRLF inside a multi-line description", replacing("Description:", "Description: short\r\n long\r\n")},
      {"CR alone inside a value", b + "X-A: a\rb\n"},
      {"trailing blanks on inner lines", replacing("Description:", "Description: short  \n long \t\n more\n")},
      {"tab after the colon", b + "X-A:\tx\n"},
      {"no blank after the colon", b + "X-A:x\n"},
      {"no-break spaces around a value", b + "X-A: \xC2\xA0x\xC2\xA0\n"},
      {"ideographic spaces around a value", b + "X-A: \xE3\x80\x80x\xE3\x80\x80\n"},
      {"no-break space after a description", replacing("Description:", "Description: short\xC2\xA0\n long\n")},
      {"line beginning with CR", b + "X-A: a\n\rb\n"},
      {"line beginning with VT", b + "X-A: a\n\vb\n"},
      {"line beginning with FF", b + "X-A: a\n\fb\n"},
      {"VT before the colon", b + "X-A\v: x\n"},
      {"CR before the colon", b + "X-A\r: x\n"},
      {"FF before the colon", b + "X-A\f: x\n"},
      {"no-break space before the colon", b + "X-A\xC2\xA0: x\n"},
      {"lower-case package:", replacing("Package:", "package: p\n")},
      {"upper-case MAINTAINER:", replacing("Maintainer:", "MAINTAINER: M <m@example.org>\n")},
      {"lower-case architecture:", replacing("Architecture:", "architecture: amd64\n")},
      {"lower-case pre-depends:", b + "pre-depends: a (>= 1)\n"},

      // Fields dpkg drops or folds.
      {"Filename, Size and MD5sum", b + "Filename: pool/x.deb\nSize: 10\nMD5sum: 0123\n"},
      {"MSDOS-Filename", b + "MSDOS-Filename: X.DEB\n"},
      {"empty Filename", b + "Filename:\nX-B: b\n"},
      {"empty Size", b + "Size:\nX-B: b\n"},
      {"Filename of two words", b + "Filename: a b\nSize: 1\n"},
      {"Conffiles", b + "Conffiles:\n /etc/x 0123456789abcdef0123456789abcdef\n"},
      {"Conffiles on one line", b + "Conffiles: /etc/x 0123\n"},
      {"Revision", b + "Revision: 3\n"},
      {"Package-Revision", b + "Package-Revision: 3\n"},
      {"Package_Revision", b + "Package_Revision: 3\n"},
      {"Recommended", b + "Recommended: a\n"},
      {"Optional", b + "Optional: a\n"},
      {"Class", b + "Class: optional\n"},
      {"Class of a bad word", b + "Class: optional-x\n"},

      // Sizes.
      {"stanza too large", replacing("Description:", "Description: " + std::string(kMaxStanzaBytes, 'd') + "\n")},
  };
  std::string manyFields = b;
  // The names run from X-F0 to X-F1000 and all differ, so no field replaces another and the text
  // has 1001 fields beyond the base ones.
  for (int i = 0; i < 1001; ++i) manyFields += "X-F" + std::to_string(i) + ": v\n";
  cases.push_back({"a thousand and one fields", manyFields});
  return cases;
}

// Control texts made from the base one by random edits drawn from the
// families the table holds, so that they meet in ways no row foresaw.
class TextGenerator {
 public:
  // The seed fixes the sequence of random numbers, and every text uses up some of it. To see text
  // #57 again, the same seed and a count of at least 58 are needed.
  explicit TextGenerator(uint64_t seed) : random_(seed) {}

  std::string next() {
    std::vector<std::string> lines;  // each with its line end
    // Splits the base text after each line feed. The search cannot fail, because kBase ends with
    // one.
    for (std::string_view rest = kBase; !rest.empty();) {
      const size_t end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end + 1));
      rest.remove_prefix(end + 1);
    }
    // One to three edits, each applied to the result of those before it, so an edit has to cope
    // with lines that another one left odd.
    const size_t edits = 1 + below(3);
    for (size_t e = 0; e < edits; ++e) edit(lines);
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
  }

 private:
  // Holds known and user-defined names, several in two spellings so that a field can repeat in
  // another letter case, and names with a blank, a vertical tab or nothing at all. The array size
  // has to match the entries: missing ones would quietly add empty names.
  static constexpr std::array<std::string_view, 52> kNames = {
      "Package", "package", "PACKAGE", "Version", "version", "Architecture", "architecture", "Multi-Arch",
      "Essential", "Protected", "Priority", "Section", "Installed-Size", "Source", "Depends", "pre-depends",
      "Recommends", "Suggests", "Conflicts", "Breaks", "Provides", "Replaces", "Enhances", "Built-Using",
      "Description", "Maintainer", "MAINTAINER", "X-Custom", "x-custom", "Homepage", "Tag", "Filename", "Size",
      "MD5sum", "MSDOS-Filename", "Conffiles", "Status", "Config-Version", "Triggers-Pending", "Revision",
      "Optional", "Class", "X", "-X", "Foo Bar", "Origin", "Bugs", "X-\xC3\x84", "X\v", "X\xC2\xA0", "",
      "Package_Revision",
  };
  // Values are drawn for any name, so most fields can meet a value meant for another. Some contain
  // line feeds, which makes one element of the line list stand for several lines of text.
  static constexpr std::array<std::string_view, 66> kValues = {
      "", "x", "1.0", "0:1", "1:2:3", "01:1.0", "a:1", "1.0-", "1 0", "~1", "1.0+b1~rc", "yes", "no", "YES",
      "yesx", "same", "Same", "foreign", "allowed", "all", "amd64", "AMD64", "i386", "a (>= 1)", "a (> 1), b",
      "a | b", "a:any", "a (>> )", "a (>< 1)", "a [amd64]", "a,", "a (= 1:2.0~rc1-3)", "a ( >=  1 ) ,b", "a (1.0)",
      "A (<< 2)", "a,\n b (>= 1)", "optional", "Extra", "required x", "p", "P", "p_q", "-p", "a/b",
      "/etc/x 0123", "\n /etc/x 0123456789abcdef0123456789abcdef", "short\n long\n .\n more", "a  \n b",
      "\xC2\xA0x\xC2\xA0", "\xE3\x80\x80", "a\tb", "a: b", "(((", "x\r", "a\rb", "text\n\v more",
      "text\n\r more", "text\n\f more", "text\n \t \n more", "M <m@example.org>", "d", "install ok installed",
      "1", "0123", "pool/x.deb", "optional-x",
  };
  // What stands between name and value. White space before the colon and bytes that only look like
  // white space, such as the no-break space, are here to try where a name or value ends.
  static constexpr std::array<std::string_view, 10> kSeparators = {
      ": ", ":", ":\t", " :", "\t: ", "\v: ", "\xC2\xA0: ", ":  ", ": \xC2\xA0", "\r: ",
  };
  // Starts for a line placed after any other line. They mix the ASCII white space that makes a
  // line a continuation for dpkg with blanks followed by a dot or a no-break space.
  static constexpr std::array<std::string_view, 9> kContinuationStarts = {
      " ", "\t", "  ", " .", "\v", "\f", "\r", " \t ", " \xC2\xA0",
  };
  // The NUL entry gives its length, since a view made from the bare literal would stop at the NUL
  // and be empty. The line feed splits a line wherever it lands.
  static constexpr std::array<std::string_view, 8> kOddBytes = {
      std::string_view("\0", 1), "\x1A", "\r", "\v", "\f", "\xC2\xA0", "\xE3\x80\x80", "\n",
  };

  // A number from 0 to bound - 1. The bound must not be 0, so callers check for an empty list or
  // line first. The plain remainder is used because the standard library's distributions may give
  // different numbers on different implementations.
  size_t below(size_t bound) { return static_cast<size_t>(random_() % bound); }
  template <size_t N>
  std::string_view pick(const std::array<std::string_view, N>& pool) {
    return pool[below(N)];
  }

  // Name, separator and value are joined without regard to each other, so the result may be a line
  // that dpkg refuses.
  std::string fieldLine(std::string_view name) {
    return std::string(name) + std::string(pick(kSeparators)) + std::string(pick(kValues)) + "\n";
  }

  // One edit, the kinds weighted so that about a third of the texts still
  // pass dpkg and their values get compared.
  void edit(std::vector<std::string>& lines) {
    // From 0 to the number of lines, so a line can also go at the very end. Both this iterator and
    // the reference below become invalid once the list changes size, so each case makes such a
    // change last.
    const auto at = lines.begin() + static_cast<std::ptrdiff_t>(below(lines.size() + 1));
    // Earlier edits may have removed lines, and below(0) would divide by zero, so an empty list
    // just gets a new field.
    if (lines.empty()) {
      lines.insert(at, fieldLine(pick(kNames)));
      return;
    }
    std::string& line = lines[below(lines.size())];
    // Twenty equal chances: five replace a value, three add a field from the pools, two add a
    // field with a fresh name, two add a continuation line, and the eight other kinds have one
    // each.
    switch (below(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        // Keeps the name and its colon and replaces all that follows in this element, including
        // further lines inside it. A line without a colon stays as it is.
        if (const size_t colon = line.find(':'); colon != std::string::npos) {
          line = line.substr(0, colon + 1) + (below(2) == 0 ? " " : "") + std::string(pick(kValues)) + "\n";
        }
        return;
      case 5:
      case 6:
      case 7:
        lines.insert(at, fieldLine(pick(kNames)));
        return;
      case 8:
      case 9:  // a name no other line has
        lines.insert(at, fieldLine("X-Field-" + std::to_string(below(1000000))));
        return;
      case 10:
      case 11:
        // At the front of the list this gives an indented line before any field; elsewhere it
        // lengthens the field above it.
        lines.insert(at, std::string(pick(kContinuationStarts)) + std::string(pick(kValues)) + "\n");
        return;
      case 12:  // a field given twice, maybe in another letter case
        lines.insert(at, below(2) == 0 ? line : lowered(line));
        return;
      case 13:
        // Turns the reference back into an index, which erase needs as an iterator.
        lines.erase(lines.begin() + (&line - lines.data()));
        return;
      case 14:  // a blank line: a paragraph break, or empty lines around the stanza
        lines.insert(at, "\n");
        return;
      case 15:  // carriage returns before line feeds, on one line or on all
        for (std::string& each : lines) {
          // The chosen line gets a carriage return in any case, every other one on a coin toss.
          // Lines that already end in "\r\n" are skipped, so a second edit of this kind does not
          // double it.
          if ((below(2) == 0 || &each == &line) && each.ends_with('\n') && !each.ends_with("\r\n")) {
            each.insert(each.size() - 1, "\r");
          }
        }
        return;
      case 16:
        // The position is at most that of the last byte, so the odd bytes land before the final
        // line feed and not after it. An element can be empty once case 17 has taken its only
        // byte.
        if (!line.empty()) line.insert(below(line.size()), pick(kOddBytes));
        return;
      case 17:  // no final line feed, or a line of a name alone
        // Later edits may still add a line after this one, which then runs on from it without a
        // break.
        if (below(2) == 0 && lines.back().ends_with('\n')) {
          lines.back().pop_back();
        } else {
          lines.insert(at, std::string(pick(kNames)) + "\n");
        }
        return;
      case 18:
        // Lower-cases the value along with the name, so words such as "YES" and the architecture
        // names change too.
        line = lowered(line);
        return;
      default:  // a second paragraph
        // The blank line ends the first paragraph, and the field after it makes a second one.
        lines.push_back("\n");
        lines.push_back(fieldLine(pick(kNames)));
        return;
    }
  }

  std::mt19937_64 random_;
};

// A whole number from the environment, or `fallback` when the variable is unset.
std::optional<uint64_t> numberFromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  // A variable that is set but empty counts as unset, so the fallback applies.
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull skips leading white space and takes a sign, turning "-1" into a huge number, so the
  // first character has to be a digit. The check of *end refuses trailing characters, as in "12x".
  if (*text < '0' || *text > '9' || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

TEST(ControlDifferential, TableAgreesWithDpkg) {
  std::string why;
  std::optional<Dpkg> dpkg = usableDpkg(why);
  if (!dpkg) GTEST_SKIP() << why;
  // ADD_FAILURE does not end the test, so one run lists every case that disagrees.
  for (const std::string& report : disagreeingCases(*dpkg, tableCases())) ADD_FAILURE() << report;
}

// MKAPTREPO_DIFFERENTIAL_SEED and MKAPTREPO_DIFFERENTIAL_COUNT choose other
// texts (make fuzz sets a new seed each run).
TEST(ControlDifferential, GeneratedTextsAgreeWithDpkg) {
  // With nothing set, the test takes seed 1 and 400 texts, so an ordinary run tries the same texts
  // each time.
  const std::optional<uint64_t> seed = numberFromEnvironment("MKAPTREPO_DIFFERENTIAL_SEED", 1);
  const std::optional<uint64_t> count = numberFromEnvironment("MKAPTREPO_DIFFERENTIAL_COUNT", 400);
  // Stops the test before either value is dereferenced, and before dpkg is looked for, so a
  // mistyped setting fails even where dpkg is missing.
  ASSERT_TRUE(seed && count) << "MKAPTREPO_DIFFERENTIAL_SEED and MKAPTREPO_DIFFERENTIAL_COUNT take whole numbers";
  std::string why;
  std::optional<Dpkg> dpkg = usableDpkg(why);
  if (!dpkg) GTEST_SKIP() << why;
  TextGenerator generator(*seed);
  std::vector<Case> cases;
  // All texts are made here, in order and on one thread, before the workers start. The generator
  // is thus not shared, and the number in a case's name fits its place in the seed's sequence.
  for (uint64_t index = 0; index < *count; ++index) {
    cases.push_back({"#" + std::to_string(index) + " of seed " + std::to_string(*seed), generator.next()});
  }
  for (const std::string& report : disagreeingCases(*dpkg, cases)) ADD_FAILURE() << report;
}

