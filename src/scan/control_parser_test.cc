#include "scan/control_parser.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Names and values are copied out in the order fields() gives them, so one comparison covers
// order, spelling, count and bytes.
Fields fieldsOf(const ControlFields& data) {
  Fields fields;
  for (const ControlField& field : data.fields()) fields.emplace_back(field.name, field.value);
  return fields;
}

// One line for each required field, ending in a line feed so that a case can append its own lines.
// Expected line numbers and the count in FieldsAreBounded rely on there being exactly three lines.
const std::string kHead = "Package: p\nVersion: 1\nArchitecture: amd64\n";
const Fields kHeadFields = {{"Package", "p"}, {"Version", "1"}, {"Architecture", "amd64"}};

Fields withHead(Fields more) {
  Fields fields = kHeadFields;
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

}  // namespace

// An empty known field is left out, but an empty X-Empty stays. White space is trimmed from the
// end of the whole value only: "a  \n b\t\n c  " keeps the blanks after a and loses those after c.
// A carriage return at the end of a one-line field goes the same way, while the bytes C2 A0 are no
// white space here and stay. The archive fields hold two words each because their counts must
// agree, even though all of them are dropped.
TEST(ParseControlFile, ReadsWhatTheInstallerReads) {
  // Literals such as "\xC2\xA0" "a" are split because a hex escape takes in every hex digit after
  // it, here the a.
  struct Case {
    const char* name;
    // An empty value needs another line after it, as on the last line it is refused as an end of
    // file. So X-Next follows X-Empty, and the empty known fields come before kHead.
    std::string text;
    Fields want;
  } cases[] = {
      {"a long description whose lines look like fields",
       kHead + "Description: greets\n The first line.\n .\n Version: 9.9 is only text\n",
       withHead({{"Description", "greets\n The first line.\n .\n Version: 9.9 is only text"}})},
      {"leading empty lines are skipped", "\n\n" + kHead, kHeadFields},
      {"trailing empty lines end the paragraph", kHead + "\n\n\n", kHeadFields},
      {"white space around the colon", "Package \t: \t p \t\nVersion:1\nArchitecture\r: amd64\n", kHeadFields},
      {"other white space before the colon", "Package\v\f: p\nVersion: 1\nArchitecture: amd64\n", kHeadFields},
      {"the first colon splits", kHead + "Key: a:b:c\n", withHead({{"Key", "a:b:c"}})},
      {"crlf on one-line fields", "Package: p\r\nVersion: 1\r\nArchitecture: amd64\r\n", kHeadFields},
      {"trailing blanks of inner lines are kept", kHead + "Description: a  \n b\t\n c  \n",
       withHead({{"Description", "a  \n b\t\n c"}})},
      {"an empty first line", kHead + "Description:\n more\n", withHead({{"Description", "\n more"}})},
      {"unicode white space is bytes", kHead + "X-Note: \xC2\xA0" "a\xE3\x80\x80\n",
       withHead({{"X-Note", "\xC2\xA0" "a\xE3\x80\x80"}})},
      {"a name is any bytes up to white space or a colon", kHead + "X\xC2\xA0#y: 1\n",
       withHead({{"X\xC2\xA0#y", "1"}})},
      {"known names in the installer's spelling", "package: p\nVERSION: 1\narchitecture: amd64\n", kHeadFields},
      {"user-defined names keep theirs", kHead + "x-Custom: 1\n", withHead({{"x-Custom", "1"}})},
      {"empty values of known fields are left out", "Depends:\nEssential:\nDescription:   \n" + kHead, kHeadFields},
      {"empty user-defined values stay", kHead + "X-Empty:\nX-Next: 1\n", withHead({{"X-Empty", ""}, {"X-Next", "1"}})},
      {"archive fields are dropped", kHead + "Filename: a b\nSize: 1 2\nMD5sum: x y\nMSDOS-Filename: c d\n",
       kHeadFields},
      {"odd but valid words", kHead + "Essential: YES\nMulti-Arch: Same\nPriority: whatever\n",
       withHead({{"Essential", "YES"}, {"Multi-Arch", "Same"}, {"Priority", "whatever"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseControlFile(c.text);
    // Must be an ASSERT, since *parsed below is undefined without a value. It leaves the test at
    // the first refused case, so later rows do not run then.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
    EXPECT_EQ(fieldsOf(*parsed), c.want);
  }
}

TEST(ParseControlFile, Refusals) {
  constexpr ControlRefusal kInvalid = ControlRefusal::kInvalid;
  constexpr ControlRefusal kUnindexable = ControlRefusal::kUnindexable;
  // Each text must get as far as the check it is about: the empty Filename is followed by X-A, and
  // the empty Architecture by Version, because an empty value on the last line fails earlier as an
  // end of file.
  struct Case {
    const char* name;
    // A std::string can hold a NUL. The row with one needs the s suffix on its literal: appended
    // as a plain literal, the text would end at the NUL and the rest would be lost.
    std::string text;
    ControlRefusal wantKind;
    // Compared in full, line number included, so a change of wording or of line counting in the
    // parser shows here.
    std::string wantReason;
  } cases[] = {
      {"empty", "", kInvalid, "line 1: no fields: the control file is empty"},
      {"only line feeds", "\n\n", kInvalid, "line 3: no fields: the control file is empty"},
      {"a second paragraph", kHead + "\nPackage: w\nVersion: 6.6\n", kInvalid,
       "line 5: several package info entries found, only one allowed"},
      {"a field twice", kHead + "Version: 6.6\n", kInvalid, "line 4: duplicate value for 'Version' field"},
      {"a field twice in another case", kHead + "version: 6.6\n", kInvalid,
       "line 4: duplicate value for 'Version' field"},
      {"a user-defined field twice", kHead + "X-A: 1\nx-a: 2\n", kInvalid,
       "line 5: duplicate value for user-defined field 'x-a'"},
      {"a blank continuation", kHead + "Description: a\n \t \n b\n", kInvalid,
       "line 5: blank line in value of field 'Description'"},
      {"an indented first line", " Package: p\n", kInvalid, "line 1: empty field name"},
      {"an empty name", kHead + ": x\n", kInvalid, "line 4: empty field name"},
      {"a name with a hyphen first", kHead + "-X: 1\n", kInvalid,
       "line 4: field name '-X' cannot start with hyphen"},
      {"a one-byte user-defined name", kHead + "X: 1\n", kInvalid,
       "line 4: user-defined field name 'X' too short"},
      {"a blank inside a name", kHead + "Foo Bar: x\n", kInvalid,
       "line 4: field name 'Foo' must be followed by colon"},
      {"a line without a colon", kHead + "just text\n", kInvalid,
       "line 4: field name 'just' must be followed by colon"},
      {"a comment", "# comment\n" + kHead, kInvalid, "line 1: field name '#' must be followed by colon"},
      {"a name alone", kHead + "Name\n", kInvalid, "line 4: newline in field name 'Name'"},
      {"no final line feed", kHead + "X-A: 12", kInvalid,
       "line 4: end of file during value of field 'X-A' (missing final newline)"},
      {"no value and no final line feed", kHead + "X-A:", kInvalid,
       "line 4: end of file before value of field 'X-A' (missing final newline)"},
      {"an empty value on the last line", kHead + "X-A: \n", kInvalid,
       "line 4: end of file before value of field 'X-A' (missing final newline)"},
      {"a name at the end", kHead + "X-A", kInvalid, "line 4: end of file after field name 'X-A'"},
      {"no Package", "Version: 1\nArchitecture: amd64\n", kInvalid, "line 3: missing 'Package' field"},
      {"no Version", "Package: p\nArchitecture: amd64\n", kInvalid, "line 3: missing 'Version' field"},
      {"no Architecture", "Package: p\nVersion: 1\n", kInvalid, "line 3: missing 'Architecture' field"},
      {"an empty Architecture", "Package: p\nArchitecture:\nVersion: 1\n", kInvalid,
       "line 4: empty value for 'Architecture' field"},
      {"an Architecture no machine has", "Package: p\nVersion: 1\nArchitecture: amd 64\n", kInvalid,
       "line 4: 'amd 64' is not a valid architecture name in 'Architecture' field: character ' ' not allowed "
       "(only letters, digits and characters '-')"},
      {"a bad Package", "Package: -p\nVersion: 1\nArchitecture: amd64\n", kInvalid,
       "line 1: invalid package name in 'Package' field: must start with an alphanumeric character"},
      {"a bad Version", "Package: p\nVersion: a1\nArchitecture: amd64\n", kInvalid,
       "line 2: 'Version' field value 'a1': version number does not start with digit"},
      {"a signed epoch", "Package: p\nVersion: +1:2\nArchitecture: amd64\n", kUnindexable,
       "line 2: 'Version' field value '+1:2': the epoch has a sign, which clients compare as text"},
      {"Essential outside its set", kHead + "Essential: maybe\n", kInvalid,
       "line 4: boolean (yes/no) 'Essential' field: has invalid value 'maybe'"},
      {"Essential with junk", kHead + "Essential: yesx\n", kInvalid,
       "line 4: boolean (yes/no) 'Essential' field: has trailing junk"},
      {"Multi-Arch outside its set", kHead + "Multi-Arch: both\n", kInvalid,
       "line 4: quadstate (foreign/allowed/same/no) 'Multi-Arch' field: has invalid value 'both'"},
      {"Multi-Arch same for all", "Package: p\nVersion: 1\nArchitecture: all\nMulti-Arch: same\n", kInvalid,
       "line 5: package has 'Multi-Arch: same' field but is architecture 'all'"},
      {"Priority with junk", kHead + "Priority: optionalx\n", kInvalid,
       "line 4: word in 'Priority' field: has trailing junk"},
      {"a bad relation", kHead + "Depends: a [amd64]\n", kInvalid,
       "line 4: 'Depends' field, syntax error after reference to package 'a'"},
      {"Status", kHead + "Status: install ok installed\n", kInvalid,
       "line 4: value for 'Status' field not allowed in this context"},
      {"Config-Version", kHead + "Config-Version: 1\n", kInvalid,
       "line 4: value for 'Config-Version' field not allowed in this context"},
      {"Triggers-Pending", kHead + "Triggers-Pending: t\n", kInvalid,
       "line 4: value for 'Triggers-Pending' field not allowed in this context"},
      {"an empty archive field", kHead + "Filename:\nX-A: 1\n", kInvalid, "line 4: empty archive details 'Filename' field"},
      {"archive fields that disagree", kHead + "Filename: a b\nSize: 1\n", kInvalid,
       "line 5: too few values in archive details 'Size' field (compared to others)"},
      {"a NUL byte", kHead + "Description: a\0Package: evil\n"s, kUnindexable, "line 4: a NUL byte"},
      {"a ^Z byte", kHead + "Description: a\x1A" "b\n", kUnindexable, "line 4: a ^Z byte"},
      {"a carriage return inside a value", kHead + "Description: a\r\n b\r\n", kUnindexable,
       "line 4: a carriage return in the value of field 'Description'"},
      {"a continuation starting with a vertical tab", kHead + "Description: a\n\vb\n", kUnindexable,
       "line 5: a continuation line of field 'Description' starts with white space other than a blank or a tab"},
      {"a continuation starting with a carriage return", kHead + "Description: a\n\rPackage: evil\n",
       kUnindexable,
       "line 5: a continuation line of field 'Description' starts with white space other than a blank or a tab"},
      {"an obsolete field", kHead + "Revision: 2\n", kUnindexable,
       "line 4: obsolete 'Revision' field, which dpkg reads into 'Version'"},
      {"Conffiles", kHead + "Conffiles:\n /etc/x 0123\n", kUnindexable,
       "line 4: 'Conffiles' field, which dpkg keeps apart from the package's fields"},
      {"control bytes in a name are shown escaped", kHead + "\x01\x02X-A\n", kInvalid,
       "line 4: newline in field name '\\x01\\x02X-A'"},
      {"a line feed in a reason is shown escaped", "Package: p\n q\nVersion: 1\nArchitecture: amd64\n", kInvalid,
       "line 1: invalid package name in 'Package' field: character '\\x0A' not allowed (only letters, digits and "
       "characters '-+._')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseControlFile(c.text);
    // Guards the two lines below, since error() is undefined on a result that holds a value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, c.wantKind);
    EXPECT_EQ(parsed.error().reason, c.wantReason);
  }
}

TEST(ParseControlFile, FieldsAreBounded) {
  // The count includes the three fields of kHead, so the loop starts at 3, and a count of 1000
  // gives the names X-F3 to X-F999. The number keeps the names unique; equal ones would be refused
  // as duplicates before the limit is reached.
  const auto withFields = [](size_t count) {
    std::string text = kHead;
    for (size_t i = 3; i < count; ++i) text += "X-F" + std::to_string(i) + ": v\n";
    return text;
  };
  EXPECT_TRUE(parseControlFile(withFields(kMaxControlFields)).has_value());
  auto tooMany = parseControlFile(withFields(kMaxControlFields + 1));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().kind, ControlRefusal::kUnindexable);
  EXPECT_EQ(tooMany.error().reason, "line 1001: more than 1000 fields");
  // Continuation lines are no fields, however many.
  std::string description = kHead + "Description: d\n";
  // Five times the limit in lines. Each would also be a duplicate Version if its leading blank did
  // not make it part of the description.
  for (int i = 0; i < 5000; ++i) description += " Version: 9.9\n";
  EXPECT_TRUE(parseControlFile(description).has_value());
}
