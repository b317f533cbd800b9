/*
 * Feeds hand-made package records to PackageIdentities::add and checks which are taken and which
 * are refused, down to the full text of the refusal. The first test runs a table of cases, each
 * against an object of its own, and expects all records before the last to be taken; the outcome
 * of the last is what the case states. The second test keeps one object through a series of adds,
 * so a result there can depend on the records added before it. Paths and digests are plain strings
 * set on the records, and no package file is opened.
 */
#include "indexes/package_identities.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// The character has to be a hex digit, as 'a', 'b' and 'c' are in the calls below. add takes a
// record whose digest does not parse without comparing it, so a case that expects a refusal would
// fail with another letter.
std::string sha256(char c) { return std::string(64, c); }

// Sets just the fields given, under the names as spelled, so a case can leave one out or vary its
// letter case. Size and the other digests stay unset because add does not read them.
DebInfo record(const std::string& path, const std::string& sha, std::vector<ControlField> fields) {
  DebInfo deb;
  deb.SHA256Sum = sha;
  deb.Filename = path;
  for (ControlField& field : fields) deb.ControlData.set(std::move(field.name), std::move(field.value));
  return deb;
}

DebInfo package(const std::string& path, const std::string& sha, const std::string& name, const std::string& version,
                const std::string& arch) {
  return record(path, sha, {{"Package", name}, {"Version", version}, {"Architecture", arch}});
}

}  // namespace

// The separator case holds two identities that would both read "x 1 amd64 all" if joined by
// spaces. With the lengths put first, add hashes "1 x7 1 amd64all" for the one and "3 x 15
// amd64all" for the other, so both are taken.
TEST(PackageIdentities, OneIdentityNamesOneContent) {
  struct Case {
    const char* name;
    std::vector<DebInfo> records;
    std::string want;  // the failure of the last record, "" when every one is taken
  } cases[] = {
      {"two contents",
       {package("pool/a/x.deb", sha256('a'), "x", "1", "amd64"), package("pool/b/y.deb", sha256('c'), "y", "1", "amd64"),
        package("pool/b/x.deb", sha256('b'), "x", "1", "amd64")},
       "packages pool/a/x.deb and pool/b/x.deb are both x 1 amd64 but differ: SHA256 " + sha256('a') + " and " +
           sha256('b')},
      {"byte-identical copies", {package("pool/a/x.deb", sha256('a'), "x", "1", "all"),
                                 package("pool/b/x.deb", sha256('a'), "x", "1", "all")}, ""},
      {"package names in any letter case, field names too",
       {package("pool/a/x.deb", sha256('a'), "Xy", "1", "arm64"),
        record("pool/b/x.deb", sha256('b'), {{"architecture", "arm64"}, {"VERSION", "1"}, {"package", "xY"}})},
       "packages pool/a/x.deb and pool/b/x.deb are both xy 1 arm64 but differ: SHA256 " + sha256('a') + " and " +
           sha256('b')},
      {"versions byte for byte", {package("pool/a/x.deb", sha256('a'), "x", "1a", "amd64"),
                                  package("pool/b/x.deb", sha256('b'), "x", "1A", "amd64")}, ""},
      {"architectures apart", {package("pool/a/x.deb", sha256('a'), "x", "1", "amd64"),
                               package("pool/b/x.deb", sha256('b'), "x", "1", "riscv64")}, ""},
      {"no separator can join two identities into one",
       {package("pool/a/x.deb", sha256('a'), "x", "1 amd64", "all"),
        package("pool/b/x.deb", sha256('b'), "x 1", "amd64", "all")}, ""},
      // What no index lists, no client can confuse.
      {"an architecture listed nowhere", {package("pool/a/x.deb", sha256('a'), "x", "1", "i386"),
                                          package("pool/b/x.deb", sha256('b'), "x", "1", "i386")}, ""},
      {"an architecture in another letter case", {package("pool/a/x.deb", sha256('a'), "x", "1", "AMD64"),
                                                  package("pool/b/x.deb", sha256('b'), "x", "1", "AMD64")}, ""},
      {"no architecture", {record("pool/a/x.deb", sha256('a'), {{"Package", "x"}, {"Version", "1"}}),
                           record("pool/b/x.deb", sha256('b'), {{"Package", "x"}, {"Version", "1"}})}, ""},
      {"no version", {record("pool/a/x.deb", sha256('a'), {{"Package", "x"}, {"Architecture", "amd64"}}),
                      record("pool/b/x.deb", sha256('b'), {{"Package", "x"}, {"Architecture", "amd64"}})}, ""},
      {"control characters shown as escapes",
       {package("pool/a/x.deb", sha256('a'), "x", "1\x1B[2J", "amd64"),
        package("pool/b/x.deb", sha256('b'), "x", "1\x1B[2J", "amd64")},
       "packages pool/a/x.deb and pool/b/x.deb are both x 1\\x1B[2J amd64 but differ: SHA256 " + sha256('a') +
           " and " + sha256('b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share identities such as x 1 amd64, so each starts with nothing seen.
    PackageIdentities identities;
    for (size_t i = 0; i + 1 < c.records.size(); ++i) EXPECT_OK(identities.add(c.records[i]));
    // A case needs at least one record: back() on an empty vector is undefined.
    auto last = identities.add(c.records.back());
    if (c.want.empty()) {
      EXPECT_OK(last);
    } else {
      // Ends the whole test when the record was taken, since error() may be read only from a
      // failed result.
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().message, c.want);
    }
  }
}

// The indexes' architectures are the layout's: a duplicate is caught in
// each of them and in "all", even when "all" is not among them.
TEST(PackageIdentities, ArchitecturesOfTheLayout) {
  // The table above uses the default layout, where i386 is listed nowhere; naming it here makes
  // its duplicates count.
  PackageIdentities identities(DistLayout{"dists/lab", "main", {"i386"}});
  EXPECT_OK(identities.add(package("pool/a/x.deb", sha256('a'), "x", "1", "i386")));
  EXPECT_FALSE(identities.add(package("pool/b/x.deb", sha256('b'), "x", "1", "i386")));
  EXPECT_OK(identities.add(package("pool/a/d.deb", sha256('a'), "d", "1", "all")));
  // Refused although the layout names only i386, because add accepts "all" before it looks through
  // the layout's list.
  EXPECT_FALSE(identities.add(package("pool/b/d.deb", sha256('b'), "d", "1", "all")));
  // amd64 is no index of this layout.
  EXPECT_OK(identities.add(package("pool/a/y.deb", sha256('a'), "y", "1", "amd64")));
  // Taken despite the other digest: add returns before it makes a key, so the first y was not
  // noted either.
  EXPECT_OK(identities.add(package("pool/b/y.deb", sha256('b'), "y", "1", "amd64")));
}
