/*
 * Checks the truncation verdict of ArFraming and the copy PackagePrefix keeps, on small ar
 * archives held in memory. Both tests walk a table of cases and name the current one with
 * SCOPED_TRACE. The second passes every byte to the framing and then to the prefix, as
 * describeOnce does with its blocks, and reads the copy back through the descriptor finish()
 * returns.
 */
#include "scan/package_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::arArchive;

TEST(ArFraming, CutOffArchivesAreTruncated) {
  // "ctl" and "data!" have odd lengths, so a padding byte follows each; the archive is 8 + 60 + 4
  // + 60 + 4 + 60 + 6 = 202 bytes.
  const std::string whole = arArchive({{"debian-binary", "2.0\n"}, {"control.tar.xz", "ctl"}, {"data.tar.xz", "data!"}});
  const std::string dataEnd = whole.substr(0, whole.size() - 1);  // without the padding byte
  struct Case {
    const char* name;
    std::string bytes;
    // False also covers input left to dpkg-deb to judge, so it does not mean the archive is whole.
    bool wantTruncated;
  } cases[] = {
      {"whole", whole, false},
      {"without the last padding byte", dataEnd, false},
      {"trailing members and bytes after the data member", whole + "_gpgorigin/ junk", false},
      {"cut in the data member", whole.substr(0, whole.size() - 3), true},
      {"one byte of the data member missing", whole.substr(0, whole.size() - 2), true},
      {"cut in a header", whole.substr(0, 8 + 30), true},
      {"cut in the control member", whole.substr(0, 8 + 60 + 4 + 60 + 1), true},
      {"ends before a data member", arArchive({{"debian-binary", "2.0\n"}, {"control.tar.xz", "ctl"}}), true},
      {"only the magic", "!<arch>\n", true},
      {"not an ar archive", "0.939000\nsomething", false},
      {"shorter than the magic", "!<ar", false},
      {"malformed header left to dpkg-deb", "!<arch>\n" + std::string(60, 'x'), false},
      {"size read as dpkg reads it, up to a blank",
       "!<arch>\ndata.tar.xz/    0           0     0     100644  99 x      `\nshort", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed whole and byte by byte, the verdict is the same.
    ArFraming whole;
    whole.feed(c.bytes);
    EXPECT_EQ(whole.truncated(), c.wantTruncated);
    ArFraming bytewise;
    // One-byte blocks split the magic and each header across calls, so the verdict must rest on
    // what is carried between them.
    for (char byte : c.bytes) bytewise.feed(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.truncated(), c.wantTruncated);
  }
}

// The copy made for dpkg-deb ends where the control member's padding does,
// and a control member ending exactly at the copy's limit still fits.
TEST(ArFraming, ControlEndBoundsTheCopy) {
  const std::string package =
      arArchive({{"debian-binary", "2.0\n"}, {"control.tar.xz", "ctl"}, {"data.tar.xz", "data!"}});
  // Magic, two headers, "2.0\n", "ctl" and its padding byte.
  constexpr uint64_t kControlEnd = 8 + 60 + 4 + 60 + 3 + 1;
  struct Case {
    const char* name;
    uint64_t limit;
    // With the control member ending at 136, a limit of 136 fits and 135 overflows.
    bool wantOverflowed;
    std::string wantCopy;
  } cases[] = {
      {"limit well past the control member", 4096, false, package.substr(0, kControlEnd)},
      {"limit exactly at its end", kControlEnd, false, package.substr(0, kControlEnd)},
      {"limit one byte short", kControlEnd - 1, true, package.substr(0, kControlEnd - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArFraming framing;
    auto prefix = PackagePrefix::create(c.limit, "pool/x.deb");
    ASSERT_TRUE(prefix) << prefix.error().message;
    // Byte by byte: the limit falls on a block boundary once.
    for (char byte : package) {
      const std::string_view block(&byte, 1);
      // The framing goes first, since keep() expects it to have seen the block already.
      framing.feed(block);
      prefix->keep(block, framing);
    }
    EXPECT_EQ(framing.controlEnd(), kControlEnd);
    EXPECT_EQ(prefix->overflowed(), c.wantOverflowed);
    auto copy = prefix->finish();
    ASSERT_TRUE(copy) << copy.error().message;
    // Larger than the whole package, so a copy that kept too much would show.
    std::string kept(8192, '\0');
    const ssize_t n = ::read(*copy, kept.data(), kept.size());
    ASSERT_GE(n, 0);
    kept.resize(static_cast<size_t>(n));
    EXPECT_EQ(kept, c.wantCopy);
  }
}
