#include "indexes/stanza_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <vector>

#include "base/file_io.h"

namespace {

// Stanzas are a few hundred bytes each: gathered, they cost one write per
// block rather than one per package.
constexpr size_t kBlock = size_t{64} * 1024;
constexpr size_t kCopyChunk = size_t{128} * 1024;

// Beside the index, in a directory nothing else writes to; it is removed
// as soon as it is made. A name rather than O_TMPFILE, so that one way
// works on every file system, those without unnamed files too.
constexpr const char* kSpoolName = ".Packages.spool";

}  // namespace

StanzaSpool StanzaSpool::open(const OutputDirectory& dir, std::string indexPath) {
  auto file = openAt(dir.fd(), kSpoolName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, indexPath);
  if (!file) return StanzaSpool(UniqueFd(), std::move(indexPath), file.error());
  if (::unlinkat(dir.fd(), kSpoolName, 0) != 0) {
    Error failure = osError("unlinkat", indexPath, errno);
    return StanzaSpool(UniqueFd(), std::move(indexPath), std::move(failure));
  }
  return StanzaSpool(std::move(*file), std::move(indexPath), std::nullopt);
}

void StanzaSpool::append(std::string_view stanza) {
  if (pending_.size() + stanza.size() > kBlock) flush();
  if (stanza.size() >= kBlock) {
    write(stanza);
  } else {
    pending_ += stanza;
  }
}

void StanzaSpool::flush() {
  write(pending_);
  pending_.clear();
}

void StanzaSpool::write(std::string_view bytes) {
  if (failure_ || bytes.empty()) return;
  if (auto written = writeAll(file_.get(), bytes, indexPath_); !written) {
    failure_ = written.error();
    return;
  }
  written_ += bytes.size();
}

Result<void> StanzaSpool::copyTo(int fd, std::string_view destPath) const {
  if (failure_) return std::unexpected(*failure_);
  assert(file_.valid() && pending_.empty());
  std::vector<char> chunk(kCopyChunk);
  uint64_t offset = 0;
  while (offset < written_) {
    // pread: threads copying one spool share no file offset.
    ssize_t n = ::pread(file_.get(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", indexPath_, errno));
    }
    if (n == 0) return fail("read " + indexPath_ + ": unexpected end of file");
    offset += static_cast<uint64_t>(n);
    if (auto written = writeAll(fd, std::string_view(chunk.data(), static_cast<size_t>(n)), destPath); !written) {
      return written;
    }
  }
  return {};
}

void StanzaSpool::release() { file_.reset(); }
