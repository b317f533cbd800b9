/*
 * Turns bytes into MD5, SHA-1 and SHA-256 sums through OpenSSL's EVP interface, and converts
 * SHA-256 values between 32 raw bytes and 64 hexadecimal digits. The path overload of getChecksums
 * opens the file and hands its descriptor to the other overload. That one and getSha256 each pair
 * a list of algorithms with the strings to fill, and leave the reading to digestDescriptor. There,
 * one loop passes each block to the chosen digests and then to the observer, so the input is read
 * once however many sums are wanted. A failure at any step returns an error in place of partly
 * filled sums.
 */
#include "base/checksums.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>
#include <memory>

#include "base/file_io.h"

namespace {

constexpr size_t kReadBlock = size_t{128} * 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// The high four bits come first: 0xE3 gives digit 14, then digit 3, hence "e3".
std::string hexText(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace

bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<Sha256Bytes> sha256FromHex(std::string_view hex) {
  if (!isSha256Hex(hex)) return std::nullopt;
  // The check above leaves only 0-9 and a-f, and the digits sort before the letters, so one
  // comparison tells them apart. For "e3" this gives 14 * 16 + 3 = 227, which is 0xE3.
  const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Sha256Bytes bytes;
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(value(hex[2 * i]) * 16 + value(hex[2 * i + 1]));
  }
  return bytes;
}

std::string sha256Hex(const Sha256Bytes& bytes) { return hexText(bytes.data(), bytes.size()); }

Result<Sha256Bytes> sha256Of(std::string_view bytes) {
  Sha256Bytes digest;
  unsigned int length = 0;
  // The digest must fill the array exactly; a shorter one would leave uninitialised bytes in the
  // result.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return fail("digest: cannot compute the digest");
  }
  return digest;
}

Result<Checksums> getChecksums(const std::string& filePath) {
  auto file = openFile(filePath, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  return getChecksums(file->get(), filePath);
}

namespace {

// Feeds what `fd` yields, up to `limit` bytes, to one digest per entry of
// `algorithms`, written into the matching entry of `sums`. Success: the
// number of bytes digested.
Result<int64_t> digestDescriptor(int fd, const std::string& filePath, std::span<const EVP_MD* const> algorithms,
                                 std::span<std::string* const> sums,
                                 const std::function<void(std::string_view)>& observe, uint64_t limit) {
  // Room for three digests: a longer `algorithms` would index past the end, and `sums` needs an
  // entry for each algorithm. The contexts free themselves on every early return.
  std::array<DigestContext, 3> contexts;
  for (size_t i = 0; i < algorithms.size(); ++i) {
    contexts[i].reset(EVP_MD_CTX_new());
    if (!contexts[i] || EVP_DigestInit_ex(contexts[i].get(), algorithms[i], nullptr) != 1) {
      return fail("digest " + filePath + ": cannot start the digest");
    }
  }

  // One buffer per thread for the whole run: allocating a block this size
  // per file would map and unmap fresh zeroed pages for every package.
  thread_local const std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  int64_t size = 0;
  for (;;) {
    // No read asks for more than is left, so `size` never passes `limit` and the subtraction
    // cannot wrap. With a limit of 3 on a six-byte file, the first read asks for 3 bytes, and once
    // they have come the loop ends without another read.
    const uint64_t left = limit - static_cast<uint64_t>(size);
    if (left == 0) break;
    ssize_t n = ::read(fd, block.get(), static_cast<size_t>(std::min<uint64_t>(kReadBlock, left)));
    if (n < 0) {
      // An interrupted read delivered nothing, so it is tried again with `size` unchanged.
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", filePath, errno));
    }
    if (n == 0) break;
    for (size_t i = 0; i < algorithms.size(); ++i) {
      if (EVP_DigestUpdate(contexts[i].get(), block.get(), static_cast<size_t>(n)) != 1) {
        return fail("digest " + filePath + ": cannot update the digest");
      }
    }
    // The view points into the thread's shared block, which the next read overwrites: an observer
    // that needs the bytes later must copy them.
    if (observe) observe(std::string_view(reinterpret_cast<const char*>(block.get()), static_cast<size_t>(n)));
    size += n;
  }

  for (size_t i = 0; i < algorithms.size(); ++i) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    // An unchecked failure here would leave an empty sum in the indexes.
    if (EVP_DigestFinal_ex(contexts[i].get(), digest.data(), &length) != 1) {
      return fail("digest " + filePath + ": cannot finish the digest");
    }
    *sums[i] = hexText(digest.data(), length);
  }
  return size;
}

}  // namespace

Result<Checksums> getChecksums(int fd, const std::string& filePath,
                               const std::function<void(std::string_view)>& observe, uint64_t limit) {
  const std::array<const EVP_MD*, 3> algorithms = {EVP_md5(), EVP_sha1(), EVP_sha256()};
  Checksums checksums;
  // In the same order as `algorithms`, since sums are matched to digests by index alone.
  const std::array<std::string*, 3> sums = {&checksums.MD5Sum, &checksums.SHA1Sum, &checksums.SHA256Sum};
  auto size = digestDescriptor(fd, filePath, algorithms, sums, observe, limit);
  if (!size) return std::unexpected(size.error());
  checksums.Size = *size;
  return checksums;
}

Result<Checksums> getSha256(int fd, const std::string& filePath) {
  const std::array<const EVP_MD*, 1> algorithms = {EVP_sha256()};
  Checksums checksums;
  const std::array<std::string*, 1> sums = {&checksums.SHA256Sum};
  auto size = digestDescriptor(fd, filePath, algorithms, sums, {}, UINT64_MAX);
  if (!size) return std::unexpected(size.error());
  checksums.Size = *size;
  return checksums;
}
