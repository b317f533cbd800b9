/*
 * Checks how resolveRunSettings merges a settings file with the environment, which variables it
 * refuses and in what words, and what layout() and releaseFields() make of the result. Each case
 * hands in its variables through environmentOf, so the outcome does not depend on the environment
 * the tests run in.
 */
#include "driver/run_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace {

// Forty hexadecimal digits, so that it can stand both as a SignWith key and as a SignedBy
// fingerprint.
const std::string kFileKey = "0123456789ABCDEF0123456789ABCDEF01234567";

// The environment a case gives, and nothing else of the process's.
EnvironmentLookup environmentOf(const std::map<std::string, std::string>& variables) {
  // The map is captured by copy: the c_str() pointers handed out point into that copy and stay
  // valid as long as the lookup itself, even when the caller's map was a temporary.
  return [variables](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

// Sets each setting that a variable can override, to values that differ from the defaults, so that
// a case shows whether the file, the variable or the default won.
RepositorySettings fileWithEverything() {
  RepositorySettings file;
  file.Codename = "lab";
  file.SignWith = kFileKey;
  file.ByHashRetention = std::chrono::seconds(60);
  file.Cache = "lab.db";
  file.AllowEmpty = true;
  return file;
}

}  // namespace

// The variable wins where both say something; an empty one says nothing.
TEST(ResolveRunSettings, EnvironmentOverridesTheFile) {
  // The expectations cover the merged settings only. With neither source, they are the built-in
  // key, a retention of 900 seconds, the default cache path and no empty pool allowed.
  struct Case {
    const char* name;
    RepositorySettings file;
    std::map<std::string, std::string> environment;
    std::string wantKey;
    long wantRetention;
    std::optional<std::string> wantCache;
    bool wantAllowEmpty;
  } cases[] = {
      {"neither", RepositorySettings{}, {}, "8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19", 900, "mkaptrepo/scan.db",
       false},
      {"the variable turns the cache off", fileWithEverything(), {{"MKAPTREPO_CACHE", "off"}}, kFileKey, 60,
       std::nullopt, true},
      {"the file alone", fileWithEverything(), {}, kFileKey, 60, "lab.db", true},
      {"the environment alone", RepositorySettings{},
       {{"MKAPTREPO_SIGNING_KEY", "Signer <s@example.org>"}, {"MKAPTREPO_BY_HASH_RETENTION", "0"},
        {"MKAPTREPO_CACHE", "/var/cache/x.db"}, {"MKAPTREPO_ALLOW_EMPTY", "yes"}},
       "Signer <s@example.org>", 0, "/var/cache/x.db", true},
      {"both: the environment", fileWithEverything(),
       {{"MKAPTREPO_SIGNING_KEY", "B40E7C19"}, {"MKAPTREPO_BY_HASH_RETENTION", "7"}, {"MKAPTREPO_CACHE", "ci.db"},
        {"MKAPTREPO_ALLOW_EMPTY", "no"}},
       "B40E7C19", 7, "ci.db", false},
      {"both, the variables empty: the file", fileWithEverything(),
       {{"MKAPTREPO_SIGNING_KEY", ""}, {"MKAPTREPO_BY_HASH_RETENTION", ""}, {"MKAPTREPO_CACHE", ""},
        {"MKAPTREPO_ALLOW_EMPTY", ""}},
       kFileKey, 60, "lab.db", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = resolveRunSettings(c.file, environmentOf(c.environment));
    ASSERT_OK(run);
    EXPECT_EQ(run->SigningKey, c.wantKey);
    EXPECT_EQ(run->ByHashRetention.count(), c.wantRetention);
    EXPECT_EQ(run->Cache, c.wantCache);
    EXPECT_EQ(run->AllowEmpty, c.wantAllowEmpty);
    // What the environment overrides must not be written back: Repository stays as the file gave
    // it, even where SigningKey or Cache differs from it.
    EXPECT_EQ(run->Repository, c.file);
  }
}

TEST(ResolveRunSettings, ABadVariableIsRefusedByName) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string want;
  } cases[] = {
      {{{"MKAPTREPO_SIGNING_KEY", "0x123"}},
       "MKAPTREPO_SIGNING_KEY is not a key fingerprint, key ID or user ID: it starts with 0x but is not 8, 16 or 40 "
       "hexadecimal digits"},
      {{{"MKAPTREPO_BY_HASH_RETENTION", "15m"}}, "MKAPTREPO_BY_HASH_RETENTION is not a number of seconds: 15m"},
      {{{"MKAPTREPO_ALLOW_EMPTY", "true"}}, "MKAPTREPO_ALLOW_EMPTY is not yes or no: true"},
  };
  // The file's own values are good ones, so a refusal can come only from the variable, and a bad
  // variable must not fall back quietly to the file's value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto run = resolveRunSettings(fileWithEverything(), environmentOf(c.environment));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, c.want);
  }
}

// The names the run writes under, and what its Release says, come from the
// settings alone.
TEST(ResolveRunSettings, LayoutAndReleaseFollowTheFile) {
  // Origin, Label, Suite, Codename, Description and Component all get different texts, so that two
  // of them swapped in releaseFields() would show.
  RepositorySettings file;
  file.Origin = "Example Lab";
  file.Label = "Lab Tools";
  file.Suite = "stable";
  file.Codename = "lab";
  file.Description = "Tools";
  file.Component = "tools";
  file.Architectures = {"i386", "armhf"};
  file.ValidFor = std::chrono::hours(12);
  file.SignedBy = {kFileKey};
  file.NotAutomatic = file.ButAutomaticUpgrades = true;
  auto run = resolveRunSettings(file, environmentOf({}));
  ASSERT_OK(run);
  EXPECT_EQ(run->layout(), (DistLayout{"dists/lab", "tools", {"i386", "armhf"}}));
  EXPECT_EQ(run->layout().binPath("armhf"), "dists/lab/tools/binary-armhf");
  const ReleaseFields fields = run->releaseFields();
  EXPECT_EQ(fields.Origin, "Example Lab");
  EXPECT_EQ(fields.Label, "Lab Tools");
  EXPECT_EQ(fields.Suite, "stable");
  EXPECT_EQ(fields.Codename, "lab");
  EXPECT_EQ(fields.Description, "Tools");
  EXPECT_EQ(fields.Component, "tools");
  EXPECT_EQ(fields.Architectures, file.Architectures);
  // 12 hours are 43200 seconds; the unit changes on the way, the length does not.
  EXPECT_EQ(fields.ValidFor, std::chrono::seconds(12 * 3600));
  EXPECT_EQ(fields.SignedBy, file.SignedBy);
  EXPECT_TRUE(fields.NotAutomatic && fields.ButAutomaticUpgrades);
  // No settings: today's names.
  auto defaults = resolveRunSettings(RepositorySettings{}, environmentOf({}));
  ASSERT_OK(defaults);
  // Settings left at their defaults must name the same directories, component and architectures as
  // a default DistLayout, or the two sets of defaults have drifted apart.
  EXPECT_EQ(defaults->layout(), DistLayout{});
}
