#include "indexes/compress.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "base/external_command.h"
#include "base/file_io.h"
#include "base/layout.h"

namespace {

constexpr size_t kChunk = size_t{128} * 1024;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemoryLevel = 8;           // zlib's default
constexpr int kUnstatedOperatingSystem = 255;

// A gzip stream into an open file. finish() writes the last block and the
// trailer and reports; the destructor only frees the compressor.
class GzipWriter {
 public:
  GzipWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), out_(kChunk) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() {
    if (started_) deflateEnd(&stream_);
  }

  [[nodiscard]] Result<void> start() {
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("gzip " + path_ + ": cannot start the compressor");
    }
    started_ = true;
    // No name, no time, and "unstated" as the system, so equal input gives equal bytes.
    header_.os = kUnstatedOperatingSystem;
    if (deflateSetHeader(&stream_, &header_) != Z_OK) return fail("gzip " + path_ + ": cannot set the header");
    return {};
  }

  [[nodiscard]] Result<void> write(const unsigned char* data, size_t size) {
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    return pump(Z_NO_FLUSH);
  }

  [[nodiscard]] Result<void> finish() { return pump(Z_FINISH); }

 private:
  [[nodiscard]] Result<void> pump(int flush) {
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      int status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) return fail("gzip " + path_ + ": compressor failed");
      size_t produced = out_.size() - stream_.avail_out;
      std::string_view bytes(reinterpret_cast<const char*>(out_.data()), produced);
      if (auto written = writeAll(fd_, bytes, path_); !written) return written;
      if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_out != 0) return {};
    }
  }

  int fd_;
  std::string path_;
  std::vector<unsigned char> out_;
  z_stream stream_{};
  gz_header header_{};
  bool started_ = false;
};

[[nodiscard]] Result<void> gzipFile(const OutputDirectory& dir, const std::string& sourceName) {
  const std::string sourcePath = dir.pathOf(sourceName);
  auto sourceFile = dir.openForReading(sourceName);
  if (!sourceFile) return std::unexpected(sourceFile.error());
  const std::string destName = sourceName + "." + std::string(kGzipFormat);
  const std::string destPath = dir.pathOf(destName);
  auto destFile = dir.createFile(destName, O_RDWR, 0666);
  if (!destFile) return std::unexpected(destFile.error());

  Result<void> copied;
  {
    GzipWriter writer(destFile->get(), destPath);
    copied = writer.start();
    std::vector<unsigned char> chunk(kChunk);
    while (copied) {
      ssize_t n = ::read(sourceFile->get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        copied = std::unexpected(osError("read", sourcePath, errno));
      } else if (n == 0) {
        break;
      } else {
        copied = writer.write(chunk.data(), static_cast<size_t>(n));
      }
    }
    // A stream whose writes failed gets no trailer: it is broken either way.
    if (copied) copied = writer.finish();
  }
  // A full disk can surface only at close; never let it pass as success.
  auto closed = closeFile(*destFile, destPath);
  if (!copied) return copied;
  return closed;
}

[[nodiscard]] Result<void> bzip2File(const OutputDirectory& dir, const std::string& sourceName,
                                     std::chrono::milliseconds timeLimit) {
  const std::string sourcePath = dir.pathOf(sourceName);
  const std::string destName = sourceName + "." + std::string(kBzip2Format);
  const std::string destPath = dir.pathOf(destName);
  ExternalCommand cmd = prepareCommand("bzip2", {"-c", sourcePath});
  // bzip2 takes options from these (a block size, even -d): the bytes must
  // not depend on the caller's environment.
  cmd.envOverrides = {"BZIP2=", "BZIP="};
  cmd.limits.timeLimit = timeLimit;
  auto outfile = dir.createFile(destName, O_RDWR, 0666);
  if (!outfile) return fail("failed to create destination file for bzip2: " + outfile.error().message);
  // bzip2 reads the source by name: the name must still lead here.
  if (auto inPlace = dir.checkInPlace(); !inPlace) return inPlace;
  cmd.stdoutFd = outfile->get();
  auto ran = runCommand(cmd);
  auto closed = closeFile(*outfile, destPath);
  if (!ran) return ran;
  return closed;
}

}  // namespace

Result<void> compressFile(const OutputDirectory& dir, const std::string& sourceName, std::string_view format,
                          std::chrono::milliseconds bzip2TimeLimit) {
  if (format == kGzipFormat) return gzipFile(dir, sourceName);
  if (format == kBzip2Format) return bzip2File(dir, sourceName, bzip2TimeLimit);
  return fail("unsupported compression format: " + std::string(format));
}
