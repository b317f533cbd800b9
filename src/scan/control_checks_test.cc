#include "scan/control_checks.h"

#include <gtest/gtest.h>

#include "scan/control_parser.h"
#include "support/test_support.h"

// Each refusal here was seen to make a package client reject the whole
// index (tests/apt_client_test.cc shows it); each acceptance was seen to
// pass it.
TEST(RelationList, ReadAsClientsReadIt) {
  struct Case {
    const char* value;
    bool wantValid;
  } cases[] = {
      {"libc6", true},
      {"libc6 (>= 2.36), libssl3 | libssl1.1, perl:any", true},
      {"a,\n b (<< 1:2.0~rc1),\n c", true},
      {"a (=~ 1)", true},  // an unknown operator is read as "="
      {"a (1.0)", true},
      {"a,", true},
      {"a |", true},
      {"(((", false},
      {"a,,b", false},
      {"a | | b", false},
      {"a)", false},
      {"(>= 1)", false},
      {"a (>= 1", false},
      {"a ()", false},
      {"a (1)", false},  // too short after "(" for the client
      {"a (=1)", false},
      {"a [amd64]", false},
      {"a <!nocheck>", false},
      {"a \x01 b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isRelationList(c.value, true), c.wantValid);
  }
  EXPECT_TRUE(isRelationList("", true));
  EXPECT_FALSE(isRelationList("", false));
}

TEST(CheckControlData, Refusals) {
  const std::string base = "Package: p\nVersion: 1\nArchitecture: amd64\n";
  struct Case {
    const char* name;
    std::string control;
    std::string want;  // empty: accepted
  } cases[] = {
      {"complete", base + "Depends: a (>= 1)\nProvides: b\nDescription-md5: " + std::string(32, 'f') + "\n", ""},
      // No Version or Architecture: clients take the index; the package is
      // listed nowhere or cannot be installed, which hurts nothing else.
      {"only a name", "Package: p\n", ""},
      {"other fields are free", base + "Multi-Arch: bogus\nBuilt-Using: (((\nObsoletes: (((\nFoo Bar: x\n", ""},
      {"empty relation field", base + "Depends:\n", ""},
      {"empty Description-md5", base + "Description-md5:\n", ""},
      {"no Package", "Version: 1\n", "package has no Package name: pool/p.deb"},
      {"empty Package", "Package:\nVersion: 1\n", "package has no Package name: pool/p.deb"},
      {"empty Package beside a named one", "package: p\nPackage:\n", "package has no Package name: pool/p.deb"},
      {"Depends", base + "Depends: (((\n", "package has a malformed Depends field: pool/p.deb"},
      {"any letter case", base + "pre-depends: a,,b\n", "package has a malformed pre-depends field: pool/p.deb"},
      {"Recommends", base + "Recommends: a [i386]\n", "package has a malformed Recommends field: pool/p.deb"},
      {"Suggests", base + "Suggests: (((\n", "package has a malformed Suggests field: pool/p.deb"},
      {"Conflicts", base + "Conflicts: (((\n", "package has a malformed Conflicts field: pool/p.deb"},
      {"Breaks", base + "Breaks: (((\n", "package has a malformed Breaks field: pool/p.deb"},
      {"Replaces", base + "Replaces: (((\n", "package has a malformed Replaces field: pool/p.deb"},
      {"Enhances", base + "Enhances: (((\n", "package has a malformed Enhances field: pool/p.deb"},
      {"Provides", base + "Provides: (((\n", "package has a malformed Provides field: pool/p.deb"},
      {"empty Provides", base + "Provides:\n", "package has a malformed Provides field: pool/p.deb"},
      {"short Description-md5", base + "Description-md5: zz\n",
       "package has a malformed Description-md5 field: pool/p.deb"},
      {"stanza at the limit", base + "Description: " + std::string(kMaxStanzaBytes - 2000, 'd') + "\n", ""},
      {"stanza over the limit", base + "Description: " + std::string(kMaxStanzaBytes, 'd') + "\n",
       "package control data is too large for an index stanza: pool/p.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = checkControlData(parseControlData(c.control), "pool/p.deb");
    if (c.want.empty()) {
      EXPECT_OK(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.want);
    }
  }
}

TEST(CheckControlText, LinesReadAlikeByInstallerAndParser) {
  struct Case {
    const char* name;
    std::string text;
    bool wantAccepted;
  } cases[] = {
      {"plain", "Package: p\nDescription: d\n more\n\tmore\n", true},
      {"crlf", "Package: p\r\nVersion: 1\r\n", true},
      {"blank inside a name", "Foo Bar: x\n", true},
      {"vertical tab first", "Package: p\n\vVersion: 1\n", false},
      {"form feed first", "Package: p\n\fVersion: 1\n", false},
      {"carriage return first", "Package: p\n\rPackage: evil\n", false},
      {"wide space first", "Package: p\n\xC2\xA0Version: 1\n", false},
      {"wide space after a name", "Package: p\nVersion\xC2\xA0: 9\n", false},
      // The installer skips blanks and tabs before the colon, and only those.
      {"blank after a name", "Package: p\nVersion : 9\n", true},
      {"tab after a name", "Package: p\nVersion\t: 9\n", true},
      {"blanks and tabs after a name", "Package: p\nVersion \t \t: 9\n", true},
      {"vertical tab after a name", "Package: p\nVersion\v: 9\n", false},
      {"form feed after a name", "Package: p\nVersion\f: 9\n", false},
      {"carriage return after a name", "Package: p\nVersion\r: 9\n", false},
      {"vertical tab before a blank", "Package: p\nVersion\v : 9\n", false},
      {"wide space before a blank", "Package: p\nVersion\xC2\xA0 : 9\n", false},
      {"blank before a wide space", "Package: p\nVersion \xE3\x80\x80: 9\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = checkControlText(c.text, "pool/p.deb");
    if (c.wantAccepted) {
      EXPECT_OK(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, "package control file has a malformed line: pool/p.deb");
    }
  }
}

TEST(CheckControlText, FieldLinesAreCountedBeforeAnythingIsBuilt) {
  const auto fields = [](size_t count, std::string_view indent) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += std::string(indent) + "F" + std::to_string(i) + ": v\n";
    return text;
  };
  // Continuation lines and lines without a colon are no fields, however many.
  std::string description = "Package: p\nDescription: d\n";
  for (int i = 0; i < 5000; ++i) description += " Version: 9.9\nplain text\n";
  const std::string tooMany = "package control file has more than 1000 fields: pool/p.deb";
  struct Case {
    const char* name;
    std::string text;
    std::string wantError;  // empty: accepted
  } cases[] = {
      {"at the limit", fields(1000, ""), ""},
      {"one above", fields(1001, ""), tooMany},
      {"a name given twice counts twice", fields(1000, "") + "F0: again\n", tooMany},
      {"fields indented alike are fields", fields(1001, "  "), tooMany},
      {"a long description", description, ""},
      {"a malformed line after too many fields", fields(1001, "") + "\vX: 1\n", tooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = checkControlText(c.text, "pool/p.deb");
    if (c.wantError.empty()) {
      EXPECT_OK(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.wantError);
    }
  }
}
