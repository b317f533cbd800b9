/*
 * Runs checkCompressedCopy on real files in a temporary directory and compares its whole result,
 * down to the wording of the failure. A table pairs shell commands that produce a copy with the
 * reason the check must give, and one loop plays every row against the same index text. A separate
 * test covers a copy that does not exist, where the failure comes from opening the file and no
 * bytes are compared.
 */
#include "indexes/copy_check.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::shell;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Copies made by the system's own gzip and bzip2, so that the check is held
// against the tools clients unpack with, not against this project's writer.
TEST(CheckCompressedCopy, OnlyAWholeStreamOfTheSameBytesPasses) {
  TempDir dir;
  // Large enough that both files are read in many pieces.
  std::string index;
  // Stops at the first stanza that takes the text to 600000 bytes or more, so offset 400000 below
  // is always inside it.
  for (int i = 0; index.size() < 600000; ++i) index += "Package: p" + std::to_string(i) + "\nVersion: 1\n\n";
  writeFile(dir / "Packages", index);
  // The stanzas hold no capital X, so this byte is sure to differ. Offsets count from zero, and
  // 400000 is past the first three 128 KiB buffers of the source (393216 bytes), so the reported
  // position must add up across pieces.
  writeFile(dir / "changed", std::string(index).replace(400000, 1, "X"));
  // One byte over: the source runs out while a decompressed byte is still waiting to be compared.
  writeFile(dir / "longer", index + "x");
  // Only the final newline is gone, so every decompressed byte matches and the difference shows
  // only when the source is asked for its end.
  writeFile(dir / "shorter", index.substr(0, index.size() - 1));
  const std::string made = "cd " + shellQuote(dir.path()) + " && ";
  struct Case {
    const char* name;
    const char* format;
    std::string make;  // shell commands in the directory that write the copy
    std::string wantReason;  // empty: the copy passes
  } cases[] = {
      {"gzip", "gz", "gzip -n -c Packages > Packages.gz", ""},
      {"bzip2", "bz2", "bzip2 -c Packages > Packages.bz2", ""},
      {"gzip of no bytes", "gz", ": > Packages && gzip -n -c Packages > Packages.gz", ""},
      {"garbage", "bz2", "head -c 5000 /dev/urandom > Packages.bz2", "not bzip2 data"},
      {"nothing", "bz2", ": > Packages.bz2", "not bzip2 data"},
      {"gzip data named bz2", "bz2", "gzip -n -c Packages > Packages.bz2", "not bzip2 data"},
      {"bzip2 data named gz", "gz", "bzip2 -c Packages > Packages.gz", "not gzip data"},
      {"a truncated bzip2 stream", "bz2", "bzip2 -c Packages | head -c 20000 > Packages.bz2", "the stream is cut short"},
      {"a truncated gzip stream", "gz", "gzip -n -c Packages | head -c 20000 > Packages.gz", "the stream is cut short"},
      {"two bzip2 streams", "bz2", "bzip2 -c Packages > Packages.bz2 && bzip2 -c Packages >> Packages.bz2",
       "data after the end of the stream"},
      {"bytes after the gzip member", "gz", "gzip -n -c Packages > Packages.gz && printf x >> Packages.gz",
       "data after the end of the stream"},
      {"a wrong CRC in the gzip trailer", "gz",
       "gzip -n -c Packages > Packages.gz && size=$(stat -c %s Packages.gz) &&"
       " printf '\\377\\377\\377\\377' | dd of=Packages.gz bs=1 seek=$((size - 8)) conv=notrunc 2>/dev/null",
       "corrupt data"},
      {"another text", "bz2", "bzip2 -c changed > Packages.bz2", "it differs from byte 400000 on"},
      {"a longer text", "gz", "gzip -n -c longer > Packages.gz", "more bytes than Packages"},
      {"a shorter text", "bz2", "bzip2 -c shorter > Packages.bz2", "fewer bytes than Packages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, since the "gzip of no bytes" row empties Packages itself.
    writeFile(dir / "Packages", index);
    // Both copies go first, so that no case can pass or fail on one left by the row before.
    shell(made + "rm -f Packages.gz Packages.bz2 && " + c.make);
    auto dirHandle = OutputDirectory::open(dir.path());
    ASSERT_OK(dirHandle);
    auto checked = checkCompressedCopy(*dirHandle, "Packages", c.format);
    if (c.wantReason.empty()) {
      EXPECT_OK(checked);
    } else {
      ASSERT_FALSE(checked);
      // The / binds tighter than the +, so the path is joined first and the format is then
      // appended to it.
      EXPECT_EQ(checked.error().message, dir / "Packages." + c.format + " does not decompress to its Packages: " +
                                             c.wantReason);
    }
  }
}

TEST(CheckCompressedCopy, AMissingCopyIsAFailureToOpenIt) {
  TempDir dir;
  writeFile(dir / "Packages", "Package: p\n");
  auto dirHandle = OutputDirectory::open(dir.path());
  ASSERT_OK(dirHandle);
  // The copy is opened before the source, so the error names Packages.bz2.
  auto checked = checkCompressedCopy(*dirHandle, "Packages", "bz2");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "open " + dir / "Packages.bz2" + ": no such file or directory");
}

}  // namespace
