#include "indexes/compress.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "support/test_support.h"

using testing_support::exists;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::shell;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// While set, a descriptor whose path ends in this is closed and the close
// reports EIO, as a network file system reports a write it lost only then.
std::atomic<const char*> failingCloseSuffix{nullptr};

}  // namespace

// Every close of this program's own code comes here (the C library's inner
// closes do not): a local file system never fails a close.
extern "C" int close(int fd) {
  if (const char* suffix = failingCloseSuffix.load(); suffix != nullptr) {
    std::string path(4096, '\0');
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
    path.resize(length > 0 ? static_cast<size_t>(length) : 0);
    if (path.ends_with(suffix)) {
      ::syscall(SYS_close, fd);
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_close, fd));
}

namespace {

const std::string kGzipHeader("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);

// Compresses the file at `sourcePath` through a descriptor on its directory.
Result<void> compress(const std::string& sourcePath, const std::string& format,
                      std::chrono::milliseconds bzip2TimeLimit = std::chrono::minutes(10)) {
  const size_t slash = sourcePath.find_last_of('/');
  auto dir = OutputDirectory::open(sourcePath.substr(0, slash));
  if (!dir) return std::unexpected(dir.error());
  return compressFile(*dir, sourcePath.substr(slash + 1), format, bzip2TimeLimit);
}

std::string decompressed(const std::string& tool, const std::string& path, const TempDir& dir) {
  shell(tool + " -dc " + shellQuote(path) + " > " + shellQuote(dir / "out"));
  return readFile(dir / "out");
}

// Both formats refuse the Packages.gz and Packages.bz2 that are in `dir` already.
void expectDestinationsRefused(const TempDir& dir) {
  auto gz = compress(dir / "Packages", "gz");
  ASSERT_FALSE(gz);
  EXPECT_EQ(gz.error().message, "open " + dir / "Packages.gz" + ": file exists");
  auto bz2 = compress(dir / "Packages", "bz2");
  ASSERT_FALSE(bz2);
  EXPECT_EQ(bz2.error().message,
            "failed to create destination file for bzip2: open " + dir / "Packages.bz2" + ": file exists");
}

}  // namespace

TEST(CompressFile, GzipAndBzip2GiveTheSourceBack) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "Package: p" + std::to_string(i) + "\nVersion: 1\n\n";
  text += std::string("\0\xFF binary tail", 14);
  for (const std::string& source : {text, std::string()}) {
    SCOPED_TRACE(source.size());
    writeFile(dir / "Packages", source);
    ::unlink((dir / "Packages.gz").c_str());
    ::unlink((dir / "Packages.bz2").c_str());
    ASSERT_OK(compress(dir / "Packages", "gz"));
    ASSERT_OK(compress(dir / "Packages", "bz2"));
    const std::string gz = readFile(dir / "Packages.gz");
    EXPECT_EQ(gz.substr(0, 10), kGzipHeader);
    // The trailer: CRC-32 and size, little-endian; both 0 for no data.
    if (source.empty()) {
      EXPECT_EQ(gz.substr(gz.size() - 8), std::string(8, '\0'));
    }
    EXPECT_EQ(decompressed("gzip", dir / "Packages.gz", dir), source);
    EXPECT_EQ(decompressed("bzip2", dir / "Packages.bz2", dir), source);
  }
}

TEST(CompressFile, SameInputSameBytesAndNeverOverwrites) {
  TempDir dir;
  writeFile(dir / "Packages", "Package: a\n\n");
  ::umask(022);
  ASSERT_OK(compress(dir / "Packages", "gz"));
  const std::string first = readFile(dir / "Packages.gz");
  struct stat status;
  ASSERT_EQ(::stat((dir / "Packages.gz").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  ::unlink((dir / "Packages.gz").c_str());
  ASSERT_OK(compress(dir / "Packages", "gz"));
  EXPECT_EQ(readFile(dir / "Packages.gz"), first);

  // A destination that is there already, or appears, is an error, not an overwrite.
  writeFile(dir / "Packages.bz2", "planted");
  expectDestinationsRefused(dir);
  EXPECT_EQ(readFile(dir / "Packages.gz"), first);
  EXPECT_EQ(readFile(dir / "Packages.bz2"), "planted");
}

// bzip2 reads options from BZIP2 and BZIP: a smaller block size would
// change the bytes, -d would make it decompress.
TEST(CompressFile, Bzip2BytesDoNotDependOnTheEnvironment) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "Package: p" + std::to_string(i) + "\nVersion: 1\n\n";
  writeFile(dir / "Packages", text);
  ASSERT_OK(compress(dir / "Packages", "bz2"));
  const std::string plain = readFile(dir / "Packages.bz2");
  for (const char* options : {"-1", "-d"}) {
    SCOPED_TRACE(options);
    ::unlink((dir / "Packages.bz2").c_str());
    ScopedEnv bzip2("BZIP2", options);
    ScopedEnv bzip("BZIP", options);
    ASSERT_OK(compress(dir / "Packages", "bz2"));
    EXPECT_EQ(readFile(dir / "Packages.bz2"), plain);
  }
}

TEST(CompressFile, UnsupportedFormatsCreateNothing) {
  TempDir dir;
  writeFile(dir / "Packages", "x");
  for (const char* format : {"GZ", "gzip", "bzip2", ""}) {
    SCOPED_TRACE(format);
    auto result = compress(dir / "Packages", format);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, std::string("unsupported compression format: ") + format);
  }
  EXPECT_FALSE(exists(dir / "Packages."));
  EXPECT_FALSE(exists(dir / "Packages.gz"));
}

TEST(CompressFile, MissingSource) {
  TempDir dir;
  const std::string source = dir / "Packages";
  auto gz = compress(source, "gz");
  ASSERT_FALSE(gz);
  EXPECT_EQ(gz.error().message, "open " + source + ": no such file or directory");
  EXPECT_FALSE(exists(source + ".gz"));

  auto bz2 = compress(source, "bz2");
  ASSERT_FALSE(bz2);
  // The program as the shell finds it on this machine's search path.
  std::string bzip2 = testing_support::shellOutput("command -v bzip2");
  bzip2 = bzip2.substr(0, bzip2.find('\n'));
  EXPECT_TRUE(bz2.error().message.starts_with("command '" + bzip2 + " -c " + source +
                                              "' failed: exit status 1\nStderr: bzip2: "))
      << bz2.error().message;
  EXPECT_EQ(readFile(source + ".bz2"), "");
}

TEST(CompressFile, Bzip2NotOnThePath) {
  TempDir dir;
  writeFile(dir / "Packages", "x");
  ScopedEnv path("PATH", dir / "nowhere");
  auto bz2 = compress(dir / "Packages", "bz2");
  ASSERT_FALSE(bz2);
  EXPECT_EQ(bz2.error().message, "command 'bzip2 -c " + dir / "Packages" +
                                     "' failed: exec: \"bzip2\": executable file not found in $PATH");
  EXPECT_TRUE(exists(dir / "Packages.bz2"));
  EXPECT_EQ(readFile(dir / "Packages.bz2"), "");
}

// bzip2 runs for at most the time it is given; the copy it began stays for
// the caller to take back.
TEST(CompressFile, Bzip2PastItsTimeLimitFails) {
  TempDir dir;
  writeFile(dir / "Packages", "x");
  testing_support::writeScript(dir / "bin/bzip2", "printf 'BZh'; exec /bin/sleep 600\n");
  ScopedEnv path("PATH", dir / "bin");
  auto bz2 = compress(dir / "Packages", "bz2", std::chrono::milliseconds(300));
  ASSERT_FALSE(bz2);
  EXPECT_EQ(bz2.error().message,
            "command '" + dir / "bin/bzip2" + " -c " + dir / "Packages" + "' failed: did not end within 300 ms");
  EXPECT_EQ(readFile(dir / "Packages.bz2"), "BZh");
}

TEST(CompressFile, NeverWritesThroughALink) {
  // Links at the destinations (to a full device, to a file elsewhere) and at
  // the source are refused; a full disk itself is proven end to end.
  TempDir dir;
  writeFile(dir / "Packages", "Package: a\n\n");
  writeFile(dir / "elsewhere", "kept");
  testing_support::makeSymlink("/dev/full", (dir / "Packages.gz").c_str());
  testing_support::makeSymlink((dir / "elsewhere").c_str(), (dir / "Packages.bz2").c_str());
  expectDestinationsRefused(dir);
  EXPECT_EQ(readFile(dir / "elsewhere"), "kept");

  writeFile(dir / "linked/real", "Package: a\n\n");
  testing_support::makeSymlink("real", (dir / "linked/Packages").c_str());
  auto linkedSource = compress(dir / "linked/Packages", "gz");
  ASSERT_FALSE(linkedSource);
  EXPECT_EQ(linkedSource.error().message, "open " + dir / "linked/Packages" + ": too many levels of symbolic links");
}

// A full disk may surface only when the compressed copy is closed: that
// failure is the run's, not a success.
TEST(CompressFile, AFailedCloseOfTheCopyIsReported) {
  TempDir dir;
  writeFile(dir / "Packages", "Package: a\n\n");
  struct Row {
    std::string format;
    const char* suffix;
  } rows[] = {{"gz", "/Packages.gz"}, {"bz2", "/Packages.bz2"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    failingCloseSuffix = row.suffix;
    auto compressed = compress(dir / "Packages", row.format);
    failingCloseSuffix = nullptr;
    ASSERT_FALSE(compressed);
    EXPECT_EQ(compressed.error().message, "close " + dir.path() + row.suffix + ": input/output error");
  }
}

TEST(CompressFile, UnwritableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  TempDir dir;
  writeFile(dir / "ro/Packages", "x");
  ::chmod((dir / "ro").c_str(), 0555);
  auto gz = compress(dir / "ro/Packages", "gz");
  ASSERT_FALSE(gz);
  EXPECT_EQ(gz.error().message, "open " + dir / "ro/Packages.gz" + ": permission denied");
  auto bz2 = compress(dir / "ro/Packages", "bz2");
  ASSERT_FALSE(bz2);
  EXPECT_EQ(bz2.error().message,
            "failed to create destination file for bzip2: open " + dir / "ro/Packages.bz2" + ": permission denied");
}
