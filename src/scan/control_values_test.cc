/*
 * Checks the value rules directly, without a control file around them. Each table row pairs a
 * value with the exact reason expected, and verdict turns a taken value into the empty string so
 * that both outcomes fit one comparison. The rows for refusals also pin the order of the checks,
 * since a value can break several rules and only the first one found is reported.
 */
#include "scan/control_values.h"

#include <gtest/gtest.h>

namespace {

// An empty text stands for nullopt here, so a problem with an empty reason would pass as taken.
std::string verdict(const std::optional<std::string>& problem) { return problem.value_or(""); }

}  // namespace

// Several rows differ only in how the text is split. "-1" has no colon, so its hyphen starts a
// revision and leaves the upstream part empty, while "-1:1" has a negative epoch. "a:1" has no
// digit to read and counts as an empty epoch, but "1a:1" stops between the digit and the colon and
// is not a number.
TEST(ControlValues, Versions) {
  struct Case {
    const char* version;
    const char* want;  // empty: taken
  } cases[] = {
      {"1.0", ""},
      {"1:2:3", ""},
      {"1.0+b1~rc-1", ""},
      {"0:1", ""},
      {"01:1.0", ""},
      {"1.0-1-2", ""},
      {"-0:1", ""},  // read as epoch 0, as the installer's strtol reads it
      {"", "version string is empty"},
      {"1.0 2", "version string has embedded spaces"},
      {":1", "epoch in version is empty"},
      {"a:1", "epoch in version is empty"},
      {"1a:1", "epoch in version is not number"},
      {"-1:1", "epoch in version is negative"},
      {"99999999999:1", "epoch in version is too big"},
      {"1:", "nothing after colon in version number"},
      {"1.0-", "revision number is empty"},
      {"-1", "version number is empty"},
      {"a1", "version number does not start with digit"},
      {"1.0_1", "invalid character in version number"},
      {"1.0-1_2", "invalid character in revision number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(verdict(versionProblem(c.version)), c.want);
  }
  EXPECT_TRUE(hasSignedEpoch("+1:2"));
  EXPECT_TRUE(hasSignedEpoch("-0:2"));
  EXPECT_FALSE(hasSignedEpoch("1:2"));
  // A leading hyphen without a colon is no sign of an epoch.
  EXPECT_FALSE(hasSignedEpoch("-1"));
}

TEST(ControlValues, Names) {
  EXPECT_EQ(verdict(packageNameProblem("Lib_foo+1.2-x")), "");
  EXPECT_EQ(verdict(packageNameProblem("")), "may not be empty string");
  EXPECT_EQ(verdict(packageNameProblem(".a")), "must start with an alphanumeric character");
  EXPECT_EQ(verdict(packageNameProblem("a/b")),
            "character '/' not allowed (only letters, digits and characters '-+._')");
  EXPECT_EQ(verdict(architectureNameProblem("linux-AMD64")), "");
  EXPECT_EQ(verdict(architectureNameProblem("-amd64")), "must start with an alphanumeric");
  EXPECT_EQ(verdict(architectureNameProblem("amd_64")),
            "character '_' not allowed (only letters, digits and characters '-')");
}

// The separators need no white space around them, as "a(>=1)|b" shows, and a line feed counts as
// white space between entries. In "a [amd64]" the name ends at the blank and the bracket is
// neither a separator nor a parenthesis, so the error is one of syntax and not of the name.
TEST(ControlValues, Relations) {
  struct Case {
    const char* field;
    const char* value;
    const char* want;  // empty: taken
  } cases[] = {
      {"Depends", "libc6 (>= 2.36), libssl3 | libssl1.1, perl:any", ""},
      {"Depends", "a,\n b (<< 1:2.0~rc1),\n\tc", ""},
      {"Depends", "a(>=1)|b", ""},
      {"Depends", "a (< 1), b (> 1), c (1.0), d (=1)", ""},  // the installer only warns of these
      {"Provides", "a (= 1)", ""},
      {"Depends", "a,", "'Depends' field, missing package name, or garbage where package name expected"},
      {"Depends", ", a", "'Depends' field, missing package name, or garbage where package name expected"},
      {"Depends", "A_b", ""},
      {"Depends", "a/b", "'Depends' field, invalid package name 'a/b': character '/' not allowed (only "
                         "letters, digits and characters '-+._')"},
      {"Depends", "a:", "'Depends' field, missing architecture name, or garbage where architecture name expected"},
      {"Depends", "a:a_b", "'Depends' field, reference to 'a': invalid architecture name 'a_b': character '_' "
                           "not allowed (only letters, digits and characters '-')"},
      {"Depends", "a (>< 1)", "'Depends' field, reference to 'a': bad version relationship ><"},
      {"Depends", "a (>> )", "'Depends' field, reference to 'a': version '': version string is empty"},
      {"Depends", "a (>= 1", "'Depends' field, reference to 'a': version unterminated"},
      {"Depends", "a (>= 1 2)", "'Depends' field, reference to 'a': version contains '2' instead of ')'"},
      {"Depends", "a (>= x1)", "'Depends' field, reference to 'a': version 'x1': version number does not start "
                               "with digit"},
      {"Depends", "a [amd64]", "'Depends' field, syntax error after reference to package 'a'"},
      {"Depends", "a (>= 1) (<< 2)", "'Depends' field, syntax error after reference to package 'a'"},
      {"Conflicts", "a | b", "alternatives ('|') not allowed in 'Conflicts' field"},
      {"Breaks", "a | b", "alternatives ('|') not allowed in 'Breaks' field"},
      {"Provides", "a | b", "alternatives ('|') not allowed in 'Provides' field"},
      {"Replaces", "a | b", "alternatives ('|') not allowed in 'Replaces' field"},
  };
  for (const Case& c : cases) {
    // Both parts are shown because neither tells the row apart alone: "a | b" is tried with four
    // fields.
    SCOPED_TRACE(std::string(c.field) + ": " + c.value);
    EXPECT_EQ(verdict(relationListProblem(c.value, c.field)), c.want);
  }
}

// A value must hold a listed word in full, so "y" does not pass for "yes". With otherWords set,
// "local" is taken because it starts with no listed word, but "extras" starts with "extra" and its
// last letter is junk.
TEST(ControlValues, Words) {
  EXPECT_EQ(verdict(wordProblem("YES ", {"no", "yes"}, false)), "");
  EXPECT_EQ(verdict(wordProblem("yes no", {"no", "yes"}, false)), "has trailing junk");
  EXPECT_EQ(verdict(wordProblem("y", {"no", "yes"}, false)), "has invalid value 'y'");
  EXPECT_EQ(verdict(wordProblem("local", {"optional", "extra"}, true)), "");
  EXPECT_EQ(verdict(wordProblem("extras", {"optional", "extra"}, true)), "has trailing junk");
}
