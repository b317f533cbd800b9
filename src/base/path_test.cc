/*
 * Checks the lexical path functions on fixed strings, none of which has to exist as a file.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

TEST(CleanPath, ShortestLexicalForm) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},           {"pool", "pool"},       {"pool/", "pool"},
      {"pool//a", "pool/a"}, {"./pool/./a", "pool/a"}, {"pool/b/../a", "pool/a"}, {"..", ".."},
      {"../a/..", ".."},   {"/..", "/"},         {"/usr//bin/", "/usr/bin"}, {"a/../..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(cleanPath(c.input), c.want);
  }
}

TEST(RelativePath, BelowBaseAndFailures) {
  auto below = relativePath("dists/sid", "dists/sid/main/binary-all/Packages");
  ASSERT_OK(below);
  EXPECT_EQ(*below, "main/binary-all/Packages");
  auto fromDot = relativePath(".", "pool//main/./f/foo.deb");
  ASSERT_OK(fromDot);
  EXPECT_EQ(*fromDot, "pool/main/f/foo.deb");
  // The trailing "/" goes in cleaning, so both sides are equal and the answer is "." rather than
  // an empty string.
  auto same = relativePath("dists/sid", "dists/sid/");
  ASSERT_OK(same);
  EXPECT_EQ(*same, ".");

  // A relative base and an absolute target have no common start without the working directory,
  // which a lexical function does not ask for.
  auto absolute = relativePath(".", "/srv/pool/a.deb");
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error().message, "Rel: can't make /srv/pool/a.deb relative to .");
  // Shares its first letters with the base but not the whole element, so it is not below it.
  EXPECT_FALSE(relativePath("dists/sid", "dists/sidx/Packages"));
}
