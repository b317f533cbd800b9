/*
 * Takes a spool through open, append, flush and copyTo, and compares what comes out with what went
 * in. Covered are stanzas of many sizes copied once and then by several threads, a spool with
 * nothing in it, and one whose file could not be made.
 */
#include "indexes/stanza_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "support/test_support.h"

using testing_support::readFile;
using testing_support::shellOutput;
using testing_support::shellQuote;
using testing_support::TempDir;

namespace {

// Copies `spool` into a new file at `path` and returns what was copied.
Result<std::string> copied(const StanzaSpool& spool, const std::string& path) {
  // O_EXCL means each copy needs a path of its own.
  auto file = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file) return std::unexpected(file.error());
  // The spool's own failure surfaces here, after the destination was made.
  if (auto copy = spool.copyTo(file->get(), path); !copy) return std::unexpected(copy.error());
  if (auto closed = closeFile(*file, path); !closed) return std::unexpected(closed.error());
  return readFile(path);
}

}  // namespace

TEST(StanzaSpool, KeepsEveryStanzaInOrderWithoutAName) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "index").c_str(), 0755), 0);
  auto indexDir = OutputDirectory::open(dir / "index");
  ASSERT_OK(indexDir);
  StanzaSpool spool = StanzaSpool::open(*indexDir, dir / "index/Packages");
  // The listing is empty although the spool is open: its name is gone before the first append.
  EXPECT_EQ(shellOutput("ls -A " + shellQuote(dir / "index")), "");

  // Sizes around the spool's block and copy chunk (64 and 128 KiB), each
  // stanza of its own letter so that any reordering shows.
  std::string want;
  // 1 and 100 are buffered; 65535 would bring the buffer to 65636, over 65536, so the 101 bytes go
  // out first. 65536 and 65537 bypass the buffer. 200000 must push out the waiting 10 before it is
  // written itself, or the order breaks.
  const size_t sizes[] = {1, 100, 65535, 65536, 65537, 10, 200000, 131072, 1 << 20, 3};
  char letter = 'a';
  for (size_t size : sizes) {
    const std::string stanza(size, letter++);
    spool.append(stanza);
    want += stanza;
  }
  // The last 3 bytes are still in the buffer here.
  spool.flush();

  auto first = copied(spool, dir / "first");
  ASSERT_OK(first);
  EXPECT_TRUE(*first == want) << "copied " << first->size() << " bytes of " << want.size();
  // Every index that lists the shared stanzas copies them at the same time.
  std::vector<Result<std::string>> copies(3);
  {
    // The inner scope joins the threads before the results are read. Each writes only its own
    // element, with `i` captured by value.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < copies.size(); ++i) {
      threads.emplace_back([&, i] { copies[i] = copied(spool, dir / ("copy" + std::to_string(i))); });
    }
  }
  for (const Result<std::string>& copy : copies) {
    ASSERT_OK(copy);
    EXPECT_TRUE(*copy == want);
  }
}

TEST(StanzaSpool, EmptySpoolCopiesNothing) {
  TempDir dir;
  auto indexDir = OutputDirectory::open(dir.path());
  ASSERT_OK(indexDir);
  StanzaSpool spool = StanzaSpool::open(*indexDir, dir / "Packages");
  spool.flush();
  auto copy = copied(spool, dir / "copy");
  ASSERT_OK(copy);
  EXPECT_EQ(*copy, "");
}

TEST(StanzaSpool, AFailureWaitsForTheCopyAndNamesTheIndex) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "gone").c_str(), 0755), 0);
  auto indexDir = OutputDirectory::open(dir / "gone");
  ASSERT_OK(indexDir);
  // The descriptor in `indexDir` stays open, but no file can be created in a removed directory, so
  // open meets ENOENT.
  ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
  StanzaSpool spool = StanzaSpool::open(*indexDir, "dists/sid/main/binary-amd64/Packages");
  spool.append("Package: p\n\n");  // nothing to write to: dropped
  spool.flush();
  // Twice, because copyTo must leave the kept failure in place for the next index that copies the
  // spool.
  for (const char* name : {"copy", "again"}) {
    auto copy = copied(spool, dir / name);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message, "open dists/sid/main/binary-amd64/Packages: no such file or directory");
  }
}
