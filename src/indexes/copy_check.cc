#include "indexes/copy_check.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "base/layout.h"

namespace {

constexpr size_t kChunk = size_t{128} * 1024;
constexpr int kGzipOnlyWindowBits = 15 + 16;  // any window, gzip wrapper only

// Why a copy is not a copy of its source; none when it is one.
using Mismatch = std::optional<std::string>;

[[nodiscard]] Result<size_t> readSome(int fd, unsigned char* data, size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(osError("read", path, errno));
  }
}

// The source, read alongside the decompressed bytes that must equal it, one
// piece at a time: neither file is ever held whole.
class SourceComparison {
 public:
  SourceComparison(int fd, std::string path, std::string name)
      : fd_(fd), path_(std::move(path)), name_(std::move(name)), buffer_(kChunk) {}

  // Compares the next bytes of the source with `data`.
  [[nodiscard]] Result<Mismatch> compare(const unsigned char* data, size_t size) {
    while (size > 0) {
      if (pending_ == 0) {
        auto n = readSome(fd_, buffer_.data(), buffer_.size(), path_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return Mismatch("more bytes than " + name_);
        start_ = 0;
        pending_ = *n;
      }
      const size_t length = std::min(pending_, size);
      const unsigned char* expected = buffer_.data() + start_;
      const auto [differs, unused] = std::mismatch(data, data + length, expected);
      if (differs != data + length) {
        return Mismatch("it differs from byte " + std::to_string(offset_ + static_cast<uint64_t>(differs - data)) +
                        " on");
      }
      offset_ += length;
      start_ += length;
      pending_ -= length;
      data += length;
      size -= length;
    }
    return Mismatch();
  }

  // After the last decompressed byte: the source must end there too.
  [[nodiscard]] Result<Mismatch> finish() {
    if (pending_ == 0) {
      auto n = readSome(fd_, buffer_.data(), buffer_.size(), path_);
      if (!n) return std::unexpected(n.error());
      pending_ = *n;
    }
    if (pending_ != 0) return Mismatch("fewer bytes than " + name_);
    return Mismatch();
  }

 private:
  int fd_;
  std::string path_;
  std::string name_;
  std::vector<unsigned char> buffer_;
  size_t start_ = 0;
  size_t pending_ = 0;
  uint64_t offset_ = 0;
};

// The input side shared by both formats: the copy read piece by piece, with
// its first bytes checked for the format's magic before anything else.
class CopyReader {
 public:
  CopyReader(int fd, std::string path) : fd_(fd), path_(std::move(path)), buffer_(kChunk) {}

  // Whether the file starts with `magic` (read without moving the offset).
  [[nodiscard]] Result<bool> startsWith(std::string_view magic) const {
    std::string head(magic.size(), '\0');
    ssize_t n;
    while ((n = ::pread(fd_, head.data(), head.size(), 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return std::unexpected(osError("read", path_, errno));
    return static_cast<size_t>(n) == magic.size() && head == magic;
  }

  // The next piece of the copy; empty at its end.
  [[nodiscard]] Result<std::pair<unsigned char*, size_t>> next() {
    auto n = readSome(fd_, buffer_.data(), buffer_.size(), path_);
    if (!n) return std::unexpected(n.error());
    return std::pair(buffer_.data(), *n);
  }

 private:
  int fd_;
  std::string path_;
  std::vector<unsigned char> buffer_;
};

class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&stream, kGzipOnlyWindowBits) != Z_OK) throw std::bad_alloc();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream); }
  z_stream stream{};
};

class Bunzipper {
 public:
  Bunzipper() {
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  Bunzipper(const Bunzipper&) = delete;
  Bunzipper& operator=(const Bunzipper&) = delete;
  ~Bunzipper() { BZ2_bzDecompressEnd(&stream); }
  bz_stream stream{};
};

// One decompression step of either library, in the terms both share.
enum class Step { kMore, kEnd, kCorrupt };

// Feeds the copy through `decompress` (which fills `out` from what it was
// given and reports how far it got) and compares every piece it yields.
template <typename Stream, typename Decompress>
[[nodiscard]] Result<Mismatch> decompressAndCompare(CopyReader& copy, SourceComparison& source, Stream& stream,
                                                    Decompress decompress) {
  std::vector<unsigned char> out(kChunk);
  bool ended = false;
  for (;;) {
    auto piece = copy.next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->second == 0) break;
    if (ended) return Mismatch("data after the end of the stream");
    stream.next_in = reinterpret_cast<decltype(stream.next_in)>(piece->first);
    stream.avail_in = static_cast<unsigned>(piece->second);
    // Both libraries stop when the input is used up or the output is full.
    do {
      stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out.data());
      stream.avail_out = static_cast<unsigned>(out.size());
      const Step step = decompress();
      if (step == Step::kCorrupt) return Mismatch("corrupt data");
      auto compared = source.compare(out.data(), out.size() - stream.avail_out);
      if (!compared || *compared) return compared;
      ended = step == Step::kEnd;
    } while (stream.avail_out == 0 && !ended);
    if (ended && stream.avail_in > 0) return Mismatch("data after the end of the stream");
  }
  if (!ended) return Mismatch("the stream is cut short");
  return source.finish();
}

[[nodiscard]] Result<Mismatch> gunzipAndCompare(CopyReader& copy, SourceComparison& source) {
  Inflater inflater;
  z_stream& stream = inflater.stream;
  return decompressAndCompare(copy, source, stream, [&] {
    switch (inflate(&stream, Z_NO_FLUSH)) {
      case Z_STREAM_END:
        return Step::kEnd;
      case Z_OK:
      case Z_BUF_ERROR:  // no progress for want of room or input: more follows
        return Step::kMore;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:
        return Step::kCorrupt;
    }
  });
}

[[nodiscard]] Result<Mismatch> bunzip2AndCompare(CopyReader& copy, SourceComparison& source) {
  Bunzipper bunzipper;
  bz_stream& stream = bunzipper.stream;
  return decompressAndCompare(copy, source, stream, [&] {
    switch (BZ2_bzDecompress(&stream)) {
      case BZ_STREAM_END:
        return Step::kEnd;
      case BZ_OK:
        return Step::kMore;
      case BZ_MEM_ERROR:
        throw std::bad_alloc();
      default:
        return Step::kCorrupt;
    }
  });
}

}  // namespace

Result<std::optional<std::string>> compressedCopyMismatch(int copyFd, const std::string& copyPath,
                                                          std::string_view format, int sourceFd,
                                                          const std::string& sourcePath, const std::string& sourceName) {
  const bool gzip = format == kGzipFormat;
  assert(gzip || format == kBzip2Format);
  for (const auto& [fd, path] : {std::pair(copyFd, &copyPath), std::pair(sourceFd, &sourcePath)}) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(osError("lseek", *path, errno));
  }
  CopyReader copy(copyFd, copyPath);
  SourceComparison source(sourceFd, sourcePath, sourceName);
  // Checked first, so that data of another kind reads as such, not as corrupt.
  auto magic = copy.startsWith(gzip ? std::string_view("\x1F\x8B") : std::string_view("BZh"));
  if (!magic) return std::unexpected(magic.error());
  if (!*magic) return Mismatch("not " + std::string(gzip ? "gzip" : "bzip2") + " data");
  return gzip ? gunzipAndCompare(copy, source) : bunzip2AndCompare(copy, source);
}

Result<void> checkCompressedCopy(const OutputDirectory& dir, const std::string& sourceName, std::string_view format) {
  const std::string copyName = sourceName + "." + std::string(format);
  const std::string copyPath = dir.pathOf(copyName);
  auto copyFile = dir.openForReading(copyName);
  if (!copyFile) return std::unexpected(copyFile.error());
  auto sourceFile = dir.openForReading(sourceName);
  if (!sourceFile) return std::unexpected(sourceFile.error());
  auto mismatch = compressedCopyMismatch(copyFile->get(), copyPath, format, sourceFile->get(),
                                         dir.pathOf(sourceName), sourceName);
  if (!mismatch) return std::unexpected(mismatch.error());
  if (*mismatch) return fail(copyPath + " does not decompress to its " + sourceName + ": " + **mismatch);
  return {};
}
