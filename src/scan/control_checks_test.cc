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
