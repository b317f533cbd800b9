#include "scan/control_parser.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const ControlFields& data) {
  Fields fields;
  for (const ControlField& field : data.fields()) fields.emplace_back(field.name, field.value);
  return fields;
}

// A control file with a long description whose lines look like fields.
const char kControlFile[] =
    "Package: hello\n"
    "Version: 1.0-1\n"
    "Architecture: amd64\n"
    "Description: greets\n"
    " The first line of the long description.\n"
    " .\n"
    " Version: 9.9 is only text here\n"
    " Architecture: i386 also\n"
    "Depends: libc6\n";

}  // namespace

TEST(ParseControlData, ControlFile) {
  EXPECT_EQ(fieldsOf(parseControlData(kControlFile)),
            (Fields{{"Package", "hello"},
                    {"Version", "1.0-1"},
                    {"Architecture", "amd64"},
                    {"Description",
                     "greets\n The first line of the long description.\n .\n Version: 9.9 is only "
                     "text here\n Architecture: i386 also"},
                    {"Depends", "libc6"}}));
}

TEST(ParseControlData, LineRules) {
  const std::string longValue(200000, 'x');
  struct Case {
    const char* name;
    std::string input;
    Fields want;
  } cases[] = {
      {"plain field", "Package: foo\n", {{"Package", "foo"}}},
      {"blanks around", "  Package  :  foo  \n", {{"Package", "foo"}}},
      {"first colon splits", "Key: a:b:c\n", {{"Key", "a:b:c"}}},
      {"empty value", "Name:\n", {{"Name", ""}}},
      {"empty name", ":value\n", {{"", "value"}}},
      {"colon alone", ":\n", {{"", ""}}},
      {"no colon dropped", "just text\n\n   \nA: 1\n", {{"A", "1"}}},
      {"last duplicate wins, first position kept", "A: 1\nB: 2\nA: 3\n", {{"A", "3"}, {"B", "2"}}},
      {"case matters", "package: x\nPackage: y\n", {{"package", "x"}, {"Package", "y"}}},
      {"crlf line ends", "A: 1\r\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"last line without line feed", "A: 1\nB: 2", {{"A", "1"}, {"B", "2"}}},
      {"inner carriage return kept", "A: x\ry\n", {{"A", "x\ry"}}},
      {"empty input", "", {}},
      {"unicode spaces trimmed", "\xC2\xA0Name\xE3\x80\x80: \xE3\x80\x80value\xC2\xA0\n", {{"Name", "value"}}},
      {"invalid utf-8 stays", "A: value\xFF\n", {{"A", "value\xFF"}}},
      {"long line parsed and later fields kept", "A: " + longValue + "\nB: 2\n", {{"A", longValue}, {"B", "2"}}},
      {"continuation of unindented text",
       "Description: short\n line one\n .\n\t tabbed\n",
       {{"Description", "short\n line one\n .\n\t tabbed"}}},
      {"blank continuation dropped", " A: 1\n    \n  more\n", {{"A", "1\n more"}}},
      {"shallower line is a field", "  A: 1\n B: 2\n", {{"A", "1"}, {"B", "2"}}},
      {"blanks and tabs before the colon", "Version \t : 1.0\n", {{"Version", "1.0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fieldsOf(parseControlData(c.input)), c.want);
  }
}

TEST(CountFieldLines, AsTheParserReadsThem) {
  struct Case {
    const char* input;
    size_t want;
  } cases[] = {
      {"", 0},
      {"A: 1\nB: 2\n", 2},
      {"A: 1\nA: 2\n", 2},
      {"Description: d\n Version: 9.9\n\tArchitecture: all\n", 1},
      {"no colon\n   \nA: 1\n", 1},
      {"  A: 1\n B: 2\n   C: continues B\n", 2},
      {" Version: 9.9\nA: 1\n", 2},
      {":\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(countFieldLines(c.input), c.want);
  }
}

TEST(ParseControlData, FindIsExact) {
  ControlFields data = parseControlData("Architecture: all\n");
  ASSERT_NE(data.find("Architecture"), nullptr);
  EXPECT_EQ(*data.find("Architecture"), "all");
  EXPECT_EQ(data.find("architecture"), nullptr);
}
