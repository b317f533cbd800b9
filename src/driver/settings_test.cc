/*
 * Tests the reader of the repository's settings at two levels. The first group hands texts
 * straight to parseSettings with a fixed list of architectures, so no file or program is involved;
 * tables pair each text with the settings or the exact message it must give. The second group uses
 * a fixture that plants a real mkaptrepo.conf and a stand-alone dpkg-architecture script in a
 * temporary directory, then calls readSettings on that directory's descriptor. Settings are
 * compared as whole structs and errors as whole strings, so a change of default, wording or line
 * number shows up here.
 */
#include "driver/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include "base/file_io.h"
#include "base/text.h"
#include "release/release_writer.h"
#include "support/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::writeScript;

// Failures show the settings, not their bytes.
void PrintTo(const RepositorySettings& settings, std::ostream* out) {
  // googletest finds PrintTo by the namespace of the argument's type, so this function has to stay
  // at global scope beside RepositorySettings; inside the unnamed namespace below, the lookup
  // would miss it.
  const auto list = [](const std::vector<std::string>& words) {
    std::string joined;
    // The separator goes in only once something has been joined, so two words give "[amd64 arm64]"
    // and an empty list gives "[]".
    for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
    return "[" + joined + "]";
  };
  // An unset duration prints as "none" and a zero one as "0s". The two are different settings and
  // compare unequal, so a failure has to tell them apart.
  const auto seconds = [](const std::optional<std::chrono::seconds>& value) {
    return value ? std::to_string(value->count()) + "s" : std::string("none");
  };
  *out << "Origin=" << settings.Origin << " Label=" << settings.Label << " Suite=" << settings.Suite
       << " Codename=" << settings.Codename << " Description=" << settings.Description
       << " Component=" << settings.Component << " Architectures=" << list(settings.Architectures)
       << " SignWith=" << settings.SignWith.value_or("none") << " ValidFor=" << seconds(settings.ValidFor)
       << " SignedBy=" << list(settings.SignedBy) << " NotAutomatic=" << settings.NotAutomatic
       << " ButAutomaticUpgrades=" << settings.ButAutomaticUpgrades
       << " ByHashRetention=" << seconds(settings.ByHashRetention) << " Cache=" << settings.Cache.value_or("none")
       << " AllowEmpty=" << settings.AllowEmpty << " DpkgDebTimeout=" << seconds(settings.DpkgDebTimeout)
       << " Bzip2Timeout=" << seconds(settings.Bzip2Timeout) << " GpgTimeout=" << seconds(settings.GpgTimeout)
       << " LockWait=" << seconds(settings.LockWait);
}

namespace {

// "all" is left out although many texts below use it: the parser takes it besides the names of the
// source. "any" is absent too and is refused. "armhf" is here so that the misspelt "armhff" is
// refused for its last letter alone.
const std::vector<std::string> kKnownArchitectures = {"amd64", "arm64", "riscv64", "armhf", "i386",
                                                      "musl-linux-amd64"};

// Stands in for listDebianArchitectures, so the tests of the parser run no program and do not
// depend on what the machine has installed.
Result<std::vector<std::string>> knownForTest() { return kKnownArchitectures; }

// The file name given here is what each expected message in the tables starts with; the parser
// itself opens no file.
Result<RepositorySettings> parse(const std::string& text) {
  return parseSettings(text, kSettingsFileName, knownForTest);
}

// A value of a header field of `release`, "" when it has none.
std::string releaseField(const std::string& release, const std::string& name) {
  // The line feed before the name ties the match to the start of a line, so "Suite" cannot match
  // inside another field. The caller must therefore put a line feed before the first line of the
  // text, or a field there is not found.
  const size_t start = release.find("\n" + name + ": ");
  if (start == std::string::npos) return "";
  // The 3 covers the line feed before the name and the colon and blank after it: for "Suite" found
  // at 10, the value starts at 10 + 5 + 3 = 18.
  const size_t valueStart = start + name.size() + 3;
  // With no line feed after the value, find gives npos and the length becomes huge; substr cuts it
  // to what is left, so the last line works as well.
  return release.substr(valueStart, release.find('\n', valueStart) - valueStart);
}

// Both are exactly 40 hexadecimal digits, one in upper case and one in lower, so the tests cover
// both. BadFiles drops the first digit for a length of 39 and appends a "0" for 41.
const std::string kFingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kOtherFingerprint = "89abcdef0123456789abcdef0123456789abcdef";

}  // namespace

// No file, no field: the archive stays the one the tool made before it read
// settings, as the Release writer still writes it.
TEST(Settings, DefaultsAreTheReleaseAsWrittenToday) {
  // The expected values come from the Release writer itself rather than from constants, so the
  // settings' defaults and the writer cannot drift apart unnoticed.
  TempDir dir;
  writeFile(dir / "sid/main/binary-amd64/Packages", "");
  auto release = buildReleaseContent(dir / "sid", 0);
  ASSERT_OK(release);
  // releaseField needs a line feed before every field name, and the first field of the Release has
  // none of its own.
  const std::string text = "\n" + *release;
  const RepositorySettings defaults;
  EXPECT_EQ(releaseField(text, "Origin"), defaults.Origin);
  EXPECT_EQ(releaseField(text, "Label"), defaults.Label);
  EXPECT_EQ(releaseField(text, "Suite"), defaults.Suite);
  EXPECT_EQ(releaseField(text, "Codename"), defaults.Codename);
  EXPECT_EQ(releaseField(text, "Description"), defaults.Description);
  EXPECT_EQ(releaseField(text, "Components"), defaults.Component);
  // The tree holds an index for amd64 only, yet four architectures are expected: the writer's
  // field does not follow from which directories exist. The order counts as well, here and in the
  // vector compared next.
  EXPECT_EQ(releaseField(text, "Architectures"), "amd64 riscv64 arm64 all");
  EXPECT_EQ(defaults.Architectures, (std::vector<std::string>{"amd64", "riscv64", "arm64", "all"}));
  // Codename holds only the last part of the path, so the directory is put together here and
  // checked against the path the tool uses.
  EXPECT_EQ("dists/" + defaults.Codename, kDistPath);
  // releaseField gives "" for a missing field, so these three lines assert that the fields are
  // absent, in step with the unset defaults below.
  EXPECT_EQ(releaseField(text, "Valid-Until"), "");
  EXPECT_EQ(releaseField(text, "Signed-By"), "");
  EXPECT_EQ(releaseField(text, "NotAutomatic"), "");
  // This asks whether the optionals hold a value at all. A ByHashRetention of 0 s would count as
  // set and fail here, as it should: zero is a choice of its own.
  EXPECT_FALSE(defaults.SignWith || defaults.ValidFor || defaults.ByHashRetention);
  // The path is spelled out instead of taken from kDefaultCache, so that changing the constant,
  // which would move users to another cache, fails a test.
  EXPECT_EQ(defaults.Cache, "mkaptrepo/scan.db");
  EXPECT_TRUE(defaults.SignedBy.empty());
  EXPECT_FALSE(defaults.NotAutomatic || defaults.ButAutomaticUpgrades || defaults.AllowEmpty);
}

TEST(Settings, GoodFiles) {
  // The edits are plain function pointers, so the lambdas in the rows may capture nothing; the
  // fingerprints can be used in them because they are at namespace scope. The text is a
  // std::string because some rows join it from parts.
  struct Case {
    const char* name;
    std::string text;
    void (*want)(RepositorySettings&);  // applied to the defaults
  } cases[] = {
      {"empty", "", [](RepositorySettings&) {}},
      {"comments and blank lines only", "# nothing set\n\n \t\n#Origin: x\n", [](RepositorySettings&) {}},
      {"Origin", "Origin: Example Corp\n", [](RepositorySettings& s) { s.Origin = "Example Corp"; }},
      {"Label", "Label: Example Tools\n", [](RepositorySettings& s) { s.Label = "Example Tools"; }},
      {"Suite", "Suite: unstable\n", [](RepositorySettings& s) { s.Suite = "unstable"; }},
      {"Codename", "Codename: trixie-backports\n", [](RepositorySettings& s) { s.Codename = "trixie-backports"; }},
      {"name marks", "Codename: 1.0+x_y~z\n", [](RepositorySettings& s) { s.Codename = "1.0+x_y~z"; }},
      {"Description with a '#' and a colon", "Description: Tools: # not a comment\n",
       [](RepositorySettings& s) { s.Description = "Tools: # not a comment"; }},
      {"Component", "Component: non-free\n", [](RepositorySettings& s) { s.Component = "non-free"; }},
      {"Architectures in its order", "Architectures: arm64 all amd64\n",
       [](RepositorySettings& s) { s.Architectures = {"arm64", "all", "amd64"}; }},
      {"Architectures over continuation lines, a comment between",
       "Architectures: amd64\n"
       "  arm64\triscv64\n"
       "# i386 later\n"
       "\tmusl-linux-amd64\n"
       "Origin: o\n",
       [](RepositorySettings& s) {
         // The tab inside the second line separates words just as blanks do. The comment line
         // neither ends the field nor adds words to it, although i386 is a known name, and the
         // unindented Origin line is what ends the list.
         s.Architectures = {"amd64", "arm64", "riscv64", "musl-linux-amd64"};
         s.Origin = "o";
       }},
      {"Architectures from the second line", "Architectures:\n armhf\n",
       [](RepositorySettings& s) { s.Architectures = {"armhf"}; }},
      {"SignWith a user ID", "SignWith: Repository Signer <signer@example.org>\n",
       [](RepositorySettings& s) { s.SignWith = "Repository Signer <signer@example.org>"; }},
      {"ValidFor", "ValidFor: 7d\n", [](RepositorySettings& s) { s.ValidFor = std::chrono::days(7); }},
      {"SignedBy, commas and blanks, case and ! kept",
       "SignedBy: " + kFingerprint + ", " + kOtherFingerprint + "!,\n  " + kFingerprint + "\n",
       [](RepositorySettings& s) { s.SignedBy = {kFingerprint, kOtherFingerprint + "!", kFingerprint}; }},
      {"NotAutomatic", "NotAutomatic: yes\n", [](RepositorySettings& s) { s.NotAutomatic = true; }},
      {"ButAutomaticUpgrades with NotAutomatic after it", "ButAutomaticUpgrades: yes\nNotAutomatic: yes\n",
       [](RepositorySettings& s) { s.NotAutomatic = s.ButAutomaticUpgrades = true; }},
      {"ButAutomaticUpgrades: no alone", "ButAutomaticUpgrades: no\nNotAutomatic: no\n",
       [](RepositorySettings&) {}},
      {"ByHashRetention", "ByHashRetention: 3600\n",
       [](RepositorySettings& s) { s.ByHashRetention = std::chrono::hours(1); }},
      {"ByHashRetention of nothing", "ByHashRetention: 0\n",
       [](RepositorySettings& s) { s.ByHashRetention = std::chrono::seconds(0); }},
      {"ByHashRetention at its bound", "ByHashRetention: 1099511627776\n",
       [](RepositorySettings& s) { s.ByHashRetention = std::chrono::seconds(int64_t{1} << 40); }},
      {"Cache", "Cache: /var/cache/repo.db\n", [](RepositorySettings& s) { s.Cache = "/var/cache/repo.db"; }},
      {"Cache off", "Cache: off\n", [](RepositorySettings& s) { s.Cache.reset(); }},
      {"AllowEmpty", "AllowEmpty: yes\n", [](RepositorySettings& s) { s.AllowEmpty = true; }},
      {"AllowEmpty: no", "AllowEmpty: no\n", [](RepositorySettings&) {}},
      {"bounds of the waits", "DpkgDebTimeout: 120\nBzip2Timeout: 1\nGpgTimeout: 30\nLockWait: 0\n",
       [](RepositorySettings& s) {
         // Units other than seconds convert exactly, so 120 equals two minutes. LockWait 0 is a
         // set value meaning no wait, unlike an unset one; the timeouts of programs refuse 0, as
         // BadFiles shows.
         s.DpkgDebTimeout = std::chrono::minutes(2);
         s.Bzip2Timeout = std::chrono::seconds(1);
         s.GpgTimeout = std::chrono::seconds(30);
         s.LockWait = std::chrono::seconds(0);
       }},
      {"names in any letter case", "origin: a\nLABEL: b\nvalidfor: 1h\nnotAUTOMATIC: yes\n",
       [](RepositorySettings& s) {
         // Only the names of fields ignore letter case. Values keep theirs, and a "Yes" is refused
         // where "yes" is taken.
         s.Origin = "a";
         s.Label = "b";
         s.ValidFor = std::chrono::hours(1);
         s.NotAutomatic = true;
       }},
      {"values trimmed, no blank after the colon, blanks before it",
       "Origin:\t  Example  Corp \t\nLabel:x\nSuite :  y\n",
       [](RepositorySettings& s) {
         // Blanks and tabs are cut at both ends only, so the two blanks inside "Example  Corp"
         // stay. The blank after the colon is optional, and blanks between name and colon are
         // dropped.
         s.Origin = "Example  Corp";
         s.Label = "x";
         s.Suite = "y";
       }},
      {"blank lines around the paragraph, comments inside it and after",
       "\n  \n# repository of the lab\nOrigin: a\n# the suite\nSuite: b\n\n\t\n# end\n\n",
       [](RepositorySettings& s) {
         // Lines holding only blanks or tabs count as empty. After such a line a comment is still
         // allowed, since only a field or continuation line would begin a second paragraph, which
         // BadFiles expects to be refused.
         s.Origin = "a";
         s.Suite = "b";
       }},
      {"Publish with its settings",
       "Publish: s3://apt.example-org/debian/stable/\nEndpoint: http://127.0.0.1:7480/\nRegion: eu-west-3\n"
       "PathStyle: yes\nCABundle: /etc/ssl/private-ca.pem\nUploads: 256\n",
       [](RepositorySettings& s) {
         // The final slash is dropped from both addresses: "debian/stable/" becomes
         // "debian/stable", and the endpoint ends at its port. The comparison is exact, so keeping
         // either slash would fail this row.
         s.Publish = true;
         s.Endpoint = "http://127.0.0.1:7480";
         s.PublishTarget.bucket = "apt.example-org";
         s.PublishTarget.prefix = "debian/stable";
         s.PublishTarget.region = "eu-west-3";
         s.PublishTarget.pathStyle = true;
         s.PublishTarget.caBundle = "/etc/ssl/private-ca.pem";
         s.PublishTarget.uploads = 256;
       }},
      {"Publish to a bucket's top", "Publish: s3://abc\nUploads: 1\n",
       [](RepositorySettings& s) {
         // With nothing after the bucket, the prefix stays at its default. "abc" has the smallest
         // length a bucket name may have, 3, and 1 is the lowest count of uploads; the row before
         // uses the highest, 256.
         s.Publish = true;
         s.PublishTarget.bucket = "abc";
         s.PublishTarget.uploads = 1;
       }},
      {"no final line feed", "Origin: a\nLabel: b", [](RepositorySettings& s) {
         // The last line counts in full even when the text ends without a line feed, as some
         // editors leave it.
         s.Origin = "a";
         s.Label = "b";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from fresh defaults and changes only what its text sets. Comparing the whole
    // struct then also catches a field that alters another one by mistake.
    RepositorySettings want;
    c.want(want);
    auto got = parse(c.text);
    ASSERT_OK(got);
    EXPECT_EQ(*got, want);
  }
}

TEST(Settings, ValidForGrammar) {
  // Each text of this test is a single line, so the number in the message is 1 throughout.
  const std::string prefix = "mkaptrepo.conf: line 1: ValidFor ";
  const std::string notADuration =
      " is not a duration (numbers each with a unit, w, d, h, m or s, largest first: 7d, 1d12h)";
  struct Case {
    std::string value;
    // Needs 64 bits: the longest duration taken, 36500d, is 36500 * 86400 = 3153600000 seconds,
    // more than a signed 32-bit number holds.
    int64_t wantSeconds;  // when `wantError` is empty
    // Rows for accepted values leave this out, and the loop reads an empty string as "must be
    // taken". A row for a refusal has to give the full message, or it would be checked as a good
    // value.
    std::string wantError = {};
  } cases[] = {
      {"90s", 90},
      {"30m", 1800},
      {"12h", 43200},
      {"7d", 604800},
      {"1w", 604800},
      {"1d12h", 129600},
      {"1w2d3h4m5s", 788645},
      {"007d", 604800},
      {"36500d", 3153600000},
      {"5214w2d", 3153600000},
      {"7 days", 0, prefix + "'7 days'" + notADuration},
      {"7", 0, prefix + "'7'" + notADuration},
      {"d", 0, prefix + "'d'" + notADuration},
      {"7d12", 0, prefix + "'7d12'" + notADuration},
      {"12h1d", 0, prefix + "'12h1d'" + notADuration},
      {"1d1d", 0, prefix + "'1d1d'" + notADuration},
      {"7D", 0, prefix + "'7D'" + notADuration},
      {"1y", 0, prefix + "'1y'" + notADuration},
      {"-1d", 0, prefix + "'-1d'" + notADuration},
      {"+1d", 0, prefix + "'+1d'" + notADuration},
      {"1.5d", 0, prefix + "'1.5d'" + notADuration},
      {"1d 12h", 0, prefix + "'1d 12h'" + notADuration},
      {"0s", 0, prefix + "'0s'" + " is zero; a positive duration is needed"},
      {"0w0d", 0, prefix + "'0w0d'" + " is zero; a positive duration is needed"},
      {"36500d1s", 0, prefix + "'36500d1s'" + " is longer than 36500d"},
      {"5215w", 0, prefix + "'5215w'" + " is longer than 36500d"},
      {"99999999999999999999s", 0, prefix + "'99999999999999999999s'" + " is longer than 36500d"},
      {"1w99999999999999999999d", 0, prefix + "'1w99999999999999999999d'" + " is longer than 36500d"},
  };
  // The units add up: 1w2d3h4m5s is 604800 + 172800 + 10800 + 240 + 5 = 788645. The limit holds
  // for the sum, so 5214w2d, exactly 36500 days, is taken and 36500d1s is not. Twenty nines do not
  // fit 64 bits and must still be reported as too long, neither wrapped around nor called
  // malformed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parse("ValidFor: " + c.value + "\n");
    if (c.wantError.empty()) {
      ASSERT_OK(got);
      // An unset optional never equals a value, so this fails as well when the parser takes the
      // text but leaves ValidFor unset.
      EXPECT_EQ(got->ValidFor, std::chrono::seconds(c.wantSeconds));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.wantError);
    }
  }
}

TEST(Settings, BadFiles) {
  // The rule is the tail of the message; each row puts the file, line and quoted word before it.
  // Changing the wording in the parser means changing it here once, not in each row.
  const std::string fingerprintRule = " is not a key fingerprint (40 hexadecimal digits, a ! after them allowed)";
  const std::string nameRule = " is not a name (letters, digits and . + - _ ~, a letter or digit first)";
  // Several rows sit one past a limit: a Codename of 201 bytes against kLongestName, a LockWait of
  // 1000000001 against kLongestBoundSeconds, and a ByHashRetention of 1099511627777, one more than
  // the 2^40 that GoodFiles takes.
  struct Case {
    // A std::string, not a C string, because one row holds a zero byte: it passes the length 12
    // itself, as the text would otherwise end at "Origin: a".
    std::string text;
    std::string want;
  } cases[] = {
      // The paragraph.
      {"Origin: a\nLabel: b\nOrign: c\n", "mkaptrepo.conf: line 3: unknown field 'Orign'"},
      {"Origin: a\n#\nLabel: b\nSuite: c\norigin: d\n", "mkaptrepo.conf: line 5: field 'Origin' given twice"},
      {"Origin: a\n\n# later\n\nLabel: b\n", "mkaptrepo.conf: line 5: a second paragraph; the file holds one"},
      {"Architectures: amd64\n\n arm64\n", "mkaptrepo.conf: line 3: a second paragraph; the file holds one"},
      {"Origin: a\n \t\nLabel: b\n", "mkaptrepo.conf: line 3: a second paragraph; the file holds one"},
      {"Origin: a\nLabel b\n", "mkaptrepo.conf: line 2: no colon in 'Label b'; a field is written Name: value"},
      {": a\n", "mkaptrepo.conf: line 1: a field with no name"},
      {"# settings\n amd64\n", "mkaptrepo.conf: line 2: a continuation line with no field before it"},
      {"Description: one\n two\n", "mkaptrepo.conf: line 2: field 'Description' takes a single line"},
      {" # not a comment\n", "mkaptrepo.conf: line 1: a continuation line with no field before it"},
      {"O" + std::string(70, 'x') + ": a\n",
       "mkaptrepo.conf: line 1: unknown field 'O" + std::string(59, 'x') + "'..."},
      // Values that cannot reach the Release or a log line.
      {"Origin:\n", "mkaptrepo.conf: line 1: field 'Origin' has no value"},
      {"Origin: a\nLabel:  \t\n", "mkaptrepo.conf: line 2: field 'Label' has no value"},
      {"Architectures:\n", "mkaptrepo.conf: line 1: field 'Architectures' has no value"},
      {"SignedBy: , ,\n  ,\n", "mkaptrepo.conf: line 1: field 'SignedBy' has no value"},
      {"Origin: a\x01z\n", "mkaptrepo.conf: line 1: field 'Origin' holds a control character: 'a\\x01z'"},
      {"Origin: a\r\nLabel: b\r\n", "mkaptrepo.conf: line 1: field 'Origin' holds a control character: 'a\\r'"},
      {"Description: a\tb\n", "mkaptrepo.conf: line 1: field 'Description' holds a control character: 'a\\x09b'"},
      // C1 controls (here U+0085, NEL), which terminals act on as on C0 ones.
      {"Label: a\xC2\x85z \xC2\xA0\n",
       "mkaptrepo.conf: line 1: field 'Label' holds a control character: 'a\\xC2\\x85z \xC2\xA0'"},
      {"SignWith: key\x1B[2J\n", "mkaptrepo.conf: line 1: field 'SignWith' holds a control character: 'key\\x1B[2J'"},
      {"Cache: /x\x7F\n", "mkaptrepo.conf: line 1: field 'Cache' holds a control character: '/x\\x7F'"},
      {"Architectures: amd64\n arm64\x0B\n",
       "mkaptrepo.conf: line 2: field 'Architectures' holds a control character: 'arm64\\x0B'"},
      {std::string("Origin: a\0b\n", 12), "mkaptrepo.conf: line 1: field 'Origin' holds a control character: 'a\\x00b'"},
      // Names of directories.
      {"Codename: sid/updates\n", "mkaptrepo.conf: line 1: Codename 'sid/updates'" + nameRule},
      {"Codename: ..\n", "mkaptrepo.conf: line 1: Codename '..'" + nameRule},
      {"Codename: " + std::string(201, 'c') + "\n",
       "mkaptrepo.conf: line 1: Codename '" + std::string(60, 'c') + "'... is longer than 200 bytes"},
      {"Component: " + std::string(256, 'c') + "\n",
       "mkaptrepo.conf: line 1: Component '" + std::string(60, 'c') + "'... is longer than 200 bytes"},
      {"Codename: .sid.staging\n", "mkaptrepo.conf: line 1: Codename '.sid.staging'" + nameRule},
      {"Suite: -x\n", "mkaptrepo.conf: line 1: Suite '-x'" + nameRule},
      {"Suite: my suite\n", "mkaptrepo.conf: line 1: Suite 'my suite'" + nameRule},
      {"Component: main/debug\n", "mkaptrepo.conf: line 1: Component 'main/debug'" + nameRule},
      {"Component: m\xC3\xA4in\n", "mkaptrepo.conf: line 1: Component 'm\xC3\xA4in'" + nameRule},
      // Architectures.
      {"Origin: a\nLabel: b\nSuite: c\nCodename: d\nComponent: e\nArchitectures: amd64\n armhff\n",
       "mkaptrepo.conf: line 7: 'armhff' is not a Debian architecture"},
      {"Architectures: AMD64\n", "mkaptrepo.conf: line 1: 'AMD64' is not a Debian architecture"},
      {"Architectures: any\n", "mkaptrepo.conf: line 1: 'any' is not a Debian architecture"},
      {"Architectures: amd64 all\n arm64 amd64\n", "mkaptrepo.conf: line 2: architecture 'amd64' given twice"},
      {"Architectures: all all\n", "mkaptrepo.conf: line 1: architecture 'all' given twice"},
      // Keys.
      {"SignedBy: " + kFingerprint.substr(1) + "\n",
       "mkaptrepo.conf: line 1: SignedBy '" + kFingerprint.substr(1) + "'" + fingerprintRule},
      {"SignedBy: " + kFingerprint + "\n " + kFingerprint + "0\n",
       "mkaptrepo.conf: line 2: SignedBy '" + kFingerprint + "0'" + fingerprintRule},
      {"SignedBy: 0x" + kFingerprint + "\n", "mkaptrepo.conf: line 1: SignedBy '0x" + kFingerprint + "'" + fingerprintRule},
      {"SignedBy: " + kFingerprint + "!!\n", "mkaptrepo.conf: line 1: SignedBy '" + kFingerprint + "!!'" + fingerprintRule},
      {"SignedBy: !\n", "mkaptrepo.conf: line 1: SignedBy '!'" + fingerprintRule},
      {"SignedBy: " + std::string(39, 'A') + "G\n",
       "mkaptrepo.conf: line 1: SignedBy '" + std::string(39, 'A') + "G'" + fingerprintRule},
      // Answers and numbers.
      {"NotAutomatic: Yes\n", "mkaptrepo.conf: line 1: NotAutomatic 'Yes' is neither yes nor no"},
      {"AllowEmpty: true\n", "mkaptrepo.conf: line 1: AllowEmpty 'true' is neither yes nor no"},
      {"ButAutomaticUpgrades: 1\n", "mkaptrepo.conf: line 1: ButAutomaticUpgrades '1' is neither yes nor no"},
      {"Origin: a\nButAutomaticUpgrades: yes\n",
       "mkaptrepo.conf: line 2: ButAutomaticUpgrades: yes needs NotAutomatic: yes"},
      {"ButAutomaticUpgrades: yes\nNotAutomatic: no\n",
       "mkaptrepo.conf: line 1: ButAutomaticUpgrades: yes needs NotAutomatic: yes"},
      {"ByHashRetention: 15m\n", "mkaptrepo.conf: line 1: ByHashRetention '15m' is not a number of seconds"},
      {"ByHashRetention: -1\n", "mkaptrepo.conf: line 1: ByHashRetention '-1' is not a number of seconds"},
      {"ByHashRetention: +5\n", "mkaptrepo.conf: line 1: ByHashRetention '+5' is not a number of seconds"},
      {"ByHashRetention: 1099511627777\n",
       "mkaptrepo.conf: line 1: ByHashRetention '1099511627777' is more than 1099511627776 seconds"},
      {"ByHashRetention: 99999999999999999999\n",
       "mkaptrepo.conf: line 1: ByHashRetention '99999999999999999999' is more than 1099511627776 seconds"},
      {"GpgTimeout: 0\n", "mkaptrepo.conf: line 1: GpgTimeout '0' is zero; a positive number of seconds is needed"},
      {"DpkgDebTimeout: 1m\n", "mkaptrepo.conf: line 1: DpkgDebTimeout '1m' is not a number of seconds"},
      {"Bzip2Timeout: 0\n", "mkaptrepo.conf: line 1: Bzip2Timeout '0' is zero; a positive number of seconds is needed"},
      {"LockWait: -1\n", "mkaptrepo.conf: line 1: LockWait '-1' is not a number of seconds"},
      {"LockWait: 1000000001\n", "mkaptrepo.conf: line 1: LockWait '1000000001' is more than 1000000000 seconds"},
      {"Publish: https://bucket/x\n", "mkaptrepo.conf: line 1: Publish 'https://bucket/x' is not an s3://BUCKET/PREFIX address"},
      {"Publish: s3:///x\n", "mkaptrepo.conf: line 1: Publish 's3:///x' names no bucket"},
      {"Publish: s3://ab\n",
       "mkaptrepo.conf: line 1: Publish 's3://ab' names bucket 'ab', which is not a bucket name (3 to 63 lower-case "
       "letters, digits, dots and hyphens, a letter or digit at each end)"},
      {"Publish: s3://a..b\n",
       "mkaptrepo.conf: line 1: Publish 's3://a..b' names bucket 'a..b', which is not a bucket name (3 to 63 lower-case "
       "letters, digits, dots and hyphens, a letter or digit at each end)"},
      {"Publish: s3://bucket-/x\n",
       "mkaptrepo.conf: line 1: Publish 's3://bucket-/x' names bucket 'bucket-', which is not a bucket name (3 to 63 "
       "lower-case letters, digits, dots and hyphens, a letter or digit at each end)"},
      {"Publish: s3://bucket/a/../b\n",
       "mkaptrepo.conf: line 1: Publish 's3://bucket/a/../b' has a prefix with an empty, '.' or '..' part"},
      {"Publish: s3://bucket//a\n",
       "mkaptrepo.conf: line 1: Publish 's3://bucket//a' has a prefix with an empty, '.' or '..' part"},
      {"Publish: s3://bucket/..\n", "mkaptrepo.conf: line 1: Publish 's3://bucket/..' has a prefix with an empty, '.' or '..' part"},
      {"Publish: s3://bucket/a b\n",
       "mkaptrepo.conf: line 1: Publish 's3://bucket/a b' has a prefix with characters other than letters, digits and "
       "- . _ ~ /"},
      {"Publish: s3://bucket/a?x=1\n",
       "mkaptrepo.conf: line 1: Publish 's3://bucket/a?x=1' has a prefix with characters other than letters, digits "
       "and - . _ ~ /"},
      {"Publish: s3://bucket/\x1B[2J\n",
       "mkaptrepo.conf: line 1: field 'Publish' holds a control character: 's3://bucket/\\x1B[2J'"},
      {"Endpoint: ftp://host\n",
       "mkaptrepo.conf: line 1: Endpoint 'ftp://host' is not an https:// or http:// address of a host, with a port if "
       "need be"},
      {"Endpoint: s3.example.org\n",
       "mkaptrepo.conf: line 1: Endpoint 's3.example.org' is not an https:// or http:// address of a host, with a port "
       "if need be"},
      {"Endpoint: https://user:pw@host\n",
       "mkaptrepo.conf: line 1: Endpoint 'https://user:pw@host' is not an https:// or http:// address of a host, with a "
       "port if need be"},
      {"Endpoint: https://host/path\n",
       "mkaptrepo.conf: line 1: Endpoint 'https://host/path' is not an https:// or http:// address of a host, with a "
       "port if need be"},
      {"Endpoint: https://host:99999\n",
       "mkaptrepo.conf: line 1: Endpoint 'https://host:99999' is not an https:// or http:// address of a host, with a "
       "port if need be"},
      {"Region: EU West\n",
       "mkaptrepo.conf: line 1: Region 'EU West' is not a region name (lower-case letters, digits and hyphens)"},
      {"PathStyle: true\n", "mkaptrepo.conf: line 1: PathStyle 'true' is neither yes nor no"},
      {"Uploads: 0\n", "mkaptrepo.conf: line 1: Uploads '0' is not a number from 1 to 256"},
      {"Uploads: 257\n", "mkaptrepo.conf: line 1: Uploads '257' is not a number from 1 to 256"},
      {"Uploads: many\n", "mkaptrepo.conf: line 1: Uploads 'many' is not a number from 1 to 256"},
      {"Origin: a\nSecretAccessKey: abc\n",
       "mkaptrepo.conf: line 2: field 'SecretAccessKey' would hold a credential; credentials are never read from "
       "mkaptrepo.conf but from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or from ~/.aws/credentials"},
      {"aws_access_key_id: AKIA\n",
       "mkaptrepo.conf: line 1: field 'aws_access_key_id' would hold a credential; credentials are never read from "
       "mkaptrepo.conf but from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or from ~/.aws/credentials"},
      {"SessionToken: x\n",
       "mkaptrepo.conf: line 1: field 'SessionToken' would hold a credential; credentials are never read from "
       "mkaptrepo.conf but from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or from ~/.aws/credentials"},
      // gpg takes "0x" only before a key ID or fingerprint.
      {"Origin: a\nSignWith: 0xB40E7C1\n",
       "mkaptrepo.conf: line 2: SignWith '0xB40E7C1' is not a key fingerprint, key ID or user ID: it starts with 0x "
       "but is not 8, 16 or 40 hexadecimal digits"},
  };
  for (const Case& c : cases) {
    // Some texts hold escape sequences and other control characters, which a terminal would act on
    // if a failure printed them raw.
    SCOPED_TRACE(escapeControlCharacters(c.text));
    auto got = parse(c.text);
    // The streamed part is evaluated only when the assertion fails, which is when `got` holds
    // settings; dereferencing it is therefore valid here, and the PrintTo above shows what was
    // wrongly taken.
    ASSERT_FALSE(got) << "taken: " << testing::PrintToString(*got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

// The names of architectures come from a program: asked for once, only when
// the file names architectures, and its failure is the file's.
TEST(Settings, ArchitecturesAskedForOnlyWhenGiven) {
  // The source below captures this by reference, so the count survives the lambda being copied
  // into the std::function.
  int asked = 0;
  const ArchitectureSource counting = [&]() -> Result<std::vector<std::string>> {
    ++asked;
    return kKnownArchitectures;
  };
  ASSERT_OK(parseSettings("Origin: a\nSuite: b\n", kSettingsFileName, counting));
  EXPECT_EQ(asked, 0);
  // Three names on two lines still make one call. The count is not reset in between, so 1 also
  // confirms that the first parse made none.
  ASSERT_OK(parseSettings("Origin: a\nArchitectures: amd64\n arm64 all\n", kSettingsFileName, counting));
  EXPECT_EQ(asked, 1);

  // amd64 would be a good name, so the refusal below can only come from the source's failure. The
  // other file name shows that the message takes it from the argument and not from
  // kSettingsFileName.
  const ArchitectureSource failing = []() -> Result<std::vector<std::string>> { return fail("no tables"); };
  auto got = parseSettings("Origin: a\nArchitectures: amd64\n", "other.conf", failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "other.conf: line 2: cannot check the architectures: no tables");
}

namespace {

// Gives each test its own repository directory and its own dpkg-architecture, so a test may
// rewrite either without disturbing the next.
class SettingsFile : public testing::Test {
 protected:
  // The repository's descriptor, and a dpkg-architecture that knows two
  // names when asked as the reader asks.
  void SetUp() override {
    // Any call other than with the single argument -L exits with 2, so a changed command line
    // fails the tests. The blanks around arm64 and the empty line in the output check that the
    // reader trims names and skips empty lines. The script keeps to what a shell has built in, as
    // PATH names only this directory.
    writeScript(dir_ / "bin/dpkg-architecture",
                "[ \"$#\" = 1 ] && [ \"$1\" = -L ] || exit 2\nprintf 'amd64\\n  arm64 \\n\\nriscv64\\n'\n");
    // readSettings takes a descriptor and looks the file up beneath it, so the tests need one for
    // the directory. O_DIRECTORY makes the open fail for anything else.
    auto opened = openFile(dir_.path(), O_RDONLY | O_DIRECTORY);
    // A fatal failure in SetUp makes googletest skip the test's body, so no test runs with an
    // unopened repository.
    ASSERT_OK(opened);
    repository_ = std::move(*opened);
  }

  // The tests write through this full path, while the reader under test is given only the
  // descriptor.
  std::string settingsPath() const { return dir_ / std::string(kSettingsFileName); }

  // The order matters: members are initialised as declared, and the value for PATH is built from
  // dir_. They are destroyed in reverse, so the directory goes last, after the descriptor and the
  // PATH setting that refer to it.
  TempDir dir_;
  ScopedEnv path_{"PATH", dir_ / "bin"};
  UniqueFd repository_;
};

}  // namespace

// The fixture plants no settings file, so this is the case of a repository without one: a success
// with the defaults, not an error.
TEST_F(SettingsFile, NoFileGivesTheDefaults) {
  auto got = readSettings(repository_.get());
  ASSERT_OK(got);
  EXPECT_EQ(*got, RepositorySettings{});
}

TEST_F(SettingsFile, ArchitecturesCheckedAgainstDpkgArchitecture) {
  // "all" is not in the script's list and is taken all the same. arm64 matches only if the blanks
  // the script prints around it were removed. The order of the file is kept, not that of the
  // listing.
  writeFile(settingsPath(), "Origin: Lab\nArchitectures: riscv64 all\n arm64\n");
  auto got = readSettings(repository_.get());
  ASSERT_OK(got);
  RepositorySettings want;
  want.Origin = "Lab";
  want.Architectures = {"riscv64", "all", "arm64"};
  EXPECT_EQ(*got, want);

  // i386 is in kKnownArchitectures but not in the script's output, so its refusal shows that
  // readSettings asks the program.
  writeFile(settingsPath(), "Architectures: amd64 i386\n");
  got = readSettings(repository_.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "mkaptrepo.conf: line 1: 'i386' is not a Debian architecture");

  // Not run at all for a file without architectures.
  writeScript(dir_ / "bin/dpkg-architecture", "echo 'no tables' >&2; exit 3\n");
  // The script now fails whenever it runs, so the success below proves that it was not run.
  writeFile(settingsPath(), "Origin: Lab\n");
  EXPECT_OK(readSettings(repository_.get()));
  writeFile(settingsPath(), "Origin: Lab\nArchitectures: amd64\n");
  got = readSettings(repository_.get());
  ASSERT_FALSE(got);
  // The / binds tighter than the +, so the script's path is built first and then joined in. The
  // message names the program by the full path found through PATH, and the program's error output
  // follows with its own line feed.
  EXPECT_EQ(got.error().message, "mkaptrepo.conf: line 2: cannot check the architectures: command '" +
                                     dir_ / "bin/dpkg-architecture" +
                                     " -L' failed: exit status 3\nStderr: no tables\n");

  // A listing that says nothing refuses no name for what it does not say.
  writeScript(dir_ / "bin/dpkg-architecture", "exit 0\n");
  got = readSettings(repository_.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "mkaptrepo.conf: line 2: cannot check the architectures: 'dpkg-architecture -L' listed no architecture");
}

TEST_F(SettingsFile, OnlyARegularFileIsRead) {
  // The target of the first link is a valid settings file, so following the link would give
  // settings with Origin "Lab" instead of the expected refusal.
  writeFile(dir_ / "elsewhere.conf", "Origin: Lab\n");
  struct Case {
    const char* name;
    // Returns nothing because googletest's ASSERT macros can be used only in functions returning
    // void. A failed one leaves just the lambda, and the loop goes on to its own checks.
    void (*plant)(const std::string& at, const std::string& directory);
    std::string want;
  } cases[] = {
      // Not even to a good file in the repository.
      {"link", [](const std::string& at, const std::string&) { testing_support::makeSymlink("elsewhere.conf", at); },
       "mkaptrepo.conf is a symbolic link; the settings are read from a regular file only"},
      {"dangling link",
       [](const std::string& at, const std::string&) { testing_support::makeSymlink("missing.conf", at); },
       "mkaptrepo.conf is a symbolic link; the settings are read from a regular file only"},
      {"directory", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); },
       "mkaptrepo.conf is a directory; the settings are read from a regular file only"},
      // Would block an open for reading until a writer came.
      {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "mkaptrepo.conf is a FIFO; the settings are read from a regular file only"},
  };
  for (const Case& c : cases) {
    // What the previous case planted is removed first: unlink takes away a link or a FIFO, and
    // rmdir the directory, on which unlink fails. In the first round there is nothing to remove,
    // so both fail and the results are ignored.
    SCOPED_TRACE(c.name);
    // The test's PATH holds no rm.
    if (::unlink(settingsPath().c_str()) != 0) ::rmdir(settingsPath().c_str());
    c.plant(settingsPath(), dir_.path());
    auto got = readSettings(repository_.get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST_F(SettingsFile, SizeIsBounded) {
  // The padding goes into a comment, so the file can be of any size without running into a limit
  // on a value. The head is 13 bytes: 65536 - 13 - 1 = 65522 "x" and the final line feed make
  // exactly 64 KiB.
  const std::string head = "Origin: Lab\n#";
  const std::string text = head + std::string(kMaxSettingsFileSize - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxSettingsFileSize);
  writeFile(settingsPath(), text);
  auto got = readSettings(repository_.get());
  ASSERT_OK(got);
  // Shows that a file of exactly the greatest size is read and parsed, not just let through.
  EXPECT_EQ(got->Origin, "Lab");

  // One byte more, 65537 in all. The added empty line is valid in itself, so only the size can be
  // the reason for the refusal.
  writeFile(settingsPath(), text + "\n");
  got = readSettings(repository_.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "mkaptrepo.conf holds more than 64 KiB; a settings file is at most that");
}

TEST_F(SettingsFile, RefusalsNameTheFileAndLine) {
  writeFile(settingsPath(), "# lab\nOrigin: Lab\nValidFor: 7 days\n");
  auto got = readSettings(repository_.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "mkaptrepo.conf: line 3: ValidFor '7 days' is not a duration (numbers each with a unit, w, d, h, m or s, "
            "largest first: 7d, 1d12h)");
}
