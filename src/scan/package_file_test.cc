#include "scan/package_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::arArchive;

TEST(ArFraming, CutOffArchivesAreTruncated) {
  const std::string whole = arArchive({{"debian-binary", "2.0\n"}, {"control.tar.xz", "ctl"}, {"data.tar.xz", "data!"}});
  const std::string dataEnd = whole.substr(0, whole.size() - 1);  // without the padding byte
  struct Case {
    const char* name;
    std::string bytes;
    bool wantTruncated;
  } cases[] = {
      {"whole", whole, false},
      {"without the last padding byte", dataEnd, false},
      {"trailing members and bytes after the data member", whole + "_gpgorigin/ junk", false},
      {"cut in the data member", whole.substr(0, whole.size() - 3), true},
      {"cut in a header", whole.substr(0, 8 + 30), true},
      {"cut in the control member", whole.substr(0, 8 + 60 + 4 + 60 + 1), true},
      {"ends before a data member", arArchive({{"debian-binary", "2.0\n"}, {"control.tar.xz", "ctl"}}), true},
      {"only the magic", "!<arch>\n", true},
      {"not an ar archive", "0.939000\nsomething", false},
      {"shorter than the magic", "!<ar", false},
      {"malformed header left to dpkg-deb", "!<arch>\n" + std::string(60, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed whole and byte by byte, the verdict is the same.
    ArFraming whole;
    whole.feed(c.bytes);
    EXPECT_EQ(whole.truncated(), c.wantTruncated);
    ArFraming bytewise;
    for (char byte : c.bytes) bytewise.feed(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.truncated(), c.wantTruncated);
  }
}
