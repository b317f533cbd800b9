/*
 * Checks control text rules in table form: whether a relation list parses the way package clients
 * parse it, and which verdict and exact message a whole control text gets. Both tests walk a local
 * array of rows and label each with SCOPED_TRACE, so a failing row is named in the output.
 */
#include "scan/control_checks.h"

#include <gtest/gtest.h>

#include "scan/control_parser.h"
#include "support/test_support.h"

using namespace std::string_literals;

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
  // The table passes true throughout, so the flag is tried here: it decides whether an empty value
  // counts as valid.
  EXPECT_TRUE(isRelationList("", true));
  EXPECT_FALSE(isRelationList("", false));
}

TEST(ReadControlFields, Verdicts) {
  const std::string base = "Package: p\nVersion: 1\nArchitecture: amd64\n";
  // The prefix tells the two refusals apart: "invalid" for a text the installer refuses too,
  // "cannot be indexed" for one it takes.
  const std::string invalid = "package control file is invalid: pool/p.deb: ";
  const std::string unindexable = "package control file cannot be indexed as dpkg reads it: pool/p.deb: ";
  struct Case {
    const char* name;
    std::string control;
    std::string want;  // empty: accepted
  } cases[] = {
      {"complete", base + "Depends: a (>= 1)\nProvides: b\nDescription-md5: " + std::string(32, 'f') + "\n", ""},
      {"other fields are free", base + "Built-Using: (((\nObsoletes: (((\n", ""},
      {"empty relation field", "Depends:\nProvides:\n" + base, ""},
      {"empty Description-md5", "Description-md5:\n" + base, ""},
      {"refused by the installer", "Version: 1\nArchitecture: amd64\n", invalid + "line 3: missing 'Package' field"},
      {"taken by the installer, not indexable", base + "Description: a\0b\n"s, unindexable + "line 4: a NUL byte"},
      // The installer only warns of these; clients reject the whole index.
      {"a relation clients cannot parse", base + "Depends: a (=1)\n",
       unindexable + "clients cannot parse its 'Depends' field"},
      {"in any letter case", base + "pre-depends: a (1)\n", unindexable + "clients cannot parse its 'Pre-Depends' field"},
      {"a user-defined Description-md5", base + "Description-md5: zz\n",
       unindexable + "its 'Description-md5' field is not 32 characters long"},
      {"stanza at the limit", base + "Description: " + std::string(kMaxStanzaBytes - 2000, 'd') + "\n", ""},
      {"stanza over the limit", base + "Description: " + std::string(kMaxStanzaBytes, 'd') + "\n",
       unindexable + "its stanza would be larger than clients take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readControlFields(c.control, "pool/p.deb");
    if (c.want.empty()) {
      EXPECT_OK(read);
    } else {
      // Has to end the test when the read succeeded, since the next line asks for the error of a
      // failed read.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.want);
    }
  }
}
