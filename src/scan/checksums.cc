/*
 * Reads a file once from start to end and gives its digests as lowercase hex, with the number of
 * bytes read. Both public functions differ only in the kinds they hand to digestStream(), which
 * feeds every block to one OpenSSL context per kind. The sums come back by position, so a caller
 * must take them in the order in which it asked.
 */
#include "scan/checksums.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "base/file_io.h"

namespace {

constexpr size_t kReadBlock = size_t{128} * 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

const EVP_MD* algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::MD5:
      return EVP_md5();
    case DigestKind::SHA1:
      return EVP_sha1();
    case DigestKind::SHA256:
      return EVP_sha256();
  }
  // Reached for a kind without a case above; digestStream() then fails to start the digest.
  return nullptr;
}

std::string hexText(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3C gives "3c", and the 32 bytes of a SHA256 digest give 64
    // digits.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// Streams the file at `path` once through one context per kind; the digests
// come back in the order of `kinds`.
Result<std::vector<std::string>> digestStream(const std::string& path,
                                              std::span<const DigestKind> kinds, int64_t& size) {
  auto file = openFile(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());

  std::vector<DigestContext> contexts;
  for (DigestKind kind : kinds) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm(kind), nullptr) != 1) {
      return fail("digest " + path + ": cannot start the digest");
    }
    contexts.push_back(std::move(context));
  }

  // One buffer per thread for the whole run: allocating a block this size
  // per file would map and unmap fresh zeroed pages for every package.
  thread_local const std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  // Counted from the bytes read rather than asked of the file system, so size and digests describe
  // the same bytes even if the file changes meanwhile. After a failed read it holds a partial
  // count, which both callers drop.
  size = 0;
  for (;;) {
    ssize_t n = ::read(file->get(), block.get(), kReadBlock);
    if (n < 0) {
      // A signal came before anything was read; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", path, errno));
    }
    // An empty file ends here at once, with size 0 and the digests of no data.
    if (n == 0) break;
    for (DigestContext& context : contexts) EVP_DigestUpdate(context.get(), block.get(), static_cast<size_t>(n));
    size += n;
  }

  std::vector<std::string> sums;
  for (DigestContext& context : contexts) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    sums.push_back(hexText(digest.data(), length));
  }
  return sums;
}

}  // namespace

Result<Checksums> getChecksums(const std::string& filePath) {
  // The order must match the indexes 0, 1 and 2 below.
  static constexpr std::array<DigestKind, 3> kAll = {DigestKind::MD5, DigestKind::SHA1,
                                                     DigestKind::SHA256};
  Checksums checksums;
  auto sums = digestStream(filePath, kAll, checksums.Size);
  if (!sums) return std::unexpected(sums.error());
  checksums.MD5Sum = std::move((*sums)[0]);
  checksums.SHA1Sum = std::move((*sums)[1]);
  checksums.SHA256Sum = std::move((*sums)[2]);
  return checksums;
}

Result<FileDigest> digestFile(const std::string& filePath, DigestKind kind) {
  FileDigest digest;
  // A span of one over the parameter itself, which lives until the call returns.
  auto sums = digestStream(filePath, std::span<const DigestKind>(&kind, 1), digest.Size);
  if (!sums) return std::unexpected(sums.error());
  digest.sum = std::move(sums->front());
  return digest;
}
