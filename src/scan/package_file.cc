/*
 * Follows the framing of an ar archive through blocks cut at any byte, and copies the start of the
 * package into a memory file. ArFraming holds back only the bytes of an unfinished magic or header
 * and otherwise just counts; PackagePrefix asks it where the control member ends. A block should
 * be fed to the framing before it is kept, so that the copy can stop there, and finish() comes
 * last because the sealed copy takes no more writes. mostlyHoles stands apart and asks the file
 * system how much of a file is holes.
 */
#include "scan/package_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr size_t kHeaderSize = 60;

}  // namespace

void ArFraming::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t taken = bytes.size();
    switch (state_) {
      case State::kMagic:
        taken = std::min(bytes.size(), kArMagic.size() - pending_.size());
        pending_.append(bytes.substr(0, taken));
        if (pending_.size() == kArMagic.size()) {
          state_ = pending_ == kArMagic ? State::kHeader : State::kUnchecked;
          pending_.clear();
        }
        break;
      case State::kHeader:
        taken = std::min(bytes.size(), kHeaderSize - pending_.size());
        pending_.append(bytes.substr(0, taken));
        if (pending_.size() == kHeaderSize) {
          // Counted before readHeader, which takes position_ as the first byte of the member's
          // content. The continue then skips the shared step below, which would count the header
          // twice.
          position_ += taken;
          readHeader();
          bytes.remove_prefix(taken);
          continue;
        }
        break;
      case State::kMember:
        taken = static_cast<size_t>(std::min<uint64_t>(bytes.size(), nextHeader_ - position_));
        if (position_ + taken == nextHeader_) state_ = State::kHeader;
        break;
      case State::kDataMember:
      case State::kUnchecked:
        break;
    }
    position_ += taken;
    bytes.remove_prefix(taken);
  }
}

void ArFraming::readHeader() {
  const std::string_view header = pending_;
  // Read as dpkg reads it: blanks, then digits up to a blank or the end.
  std::string_view sizeField = header.substr(48, 10);
  while (!sizeField.empty() && sizeField.front() == ' ') sizeField.remove_prefix(1);
  uint64_t size = 0;
  size_t digits = 0;
  while (digits < sizeField.size() && sizeField[digits] >= '0' && sizeField[digits] <= '9') {
    size = size * 10 + static_cast<uint64_t>(sizeField[digits] - '0');
    ++digits;
  }
  const bool endsWell = digits == sizeField.size() || sizeField[digits] == ' ';
  if (!endsWell || header.substr(58, 2) != "`\n") {
    state_ = State::kUnchecked;
    return;
  }
  memberEnd_ = position_ + size;
  // Members are padded to an even length. With the 8-byte magic and a first member of 60 + 4
  // bytes, the next header starts at 72 and its content at 132; a size of 1001 gives a memberEnd_
  // of 1133 and a nextHeader_ of 1134.
  nextHeader_ = memberEnd_ + (size % 2);
  state_ = header.starts_with("data.tar") ? State::kDataMember : State::kMember;
  if (!controlEnd_ && header.starts_with("control.tar")) controlEnd_ = nextHeader_;
  // header is a view into pending_, so this must come after its last use.
  pending_.clear();
  if (state_ == State::kMember && nextHeader_ == position_) state_ = State::kHeader;
}

bool ArFraming::truncated() const {
  switch (state_) {
    case State::kMagic:
    case State::kUnchecked:
      return false;
    case State::kHeader:
    case State::kMember:
      // Cut inside a member, or at a member boundary before the data member.
      return true;
    case State::kDataMember:
      // Measured to the end of the content, so a missing pad byte is no truncation.
      return position_ < memberEnd_;
  }
  return false;
}

Result<PackagePrefix> PackagePrefix::create(uint64_t limit, const std::string& name) {
  // The kernel takes names of up to 249 bytes.
  const int fd = ::memfd_create(name.substr(0, 249).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(osError("memfd_create", errno));
  return PackagePrefix(UniqueFd(fd), limit, name);
}

void PackagePrefix::keep(std::string_view block, const ArFraming& framing) {
  const uint64_t start = seen_;
  seen_ += block.size();
  const std::optional<uint64_t> end = framing.controlEnd();
  if (end && *end > limit_) overflowed_ = true;
  // Until the control member's header has been read its end is unknown, and everything up to
  // limit_ is kept.
  const uint64_t wanted = end ? std::min(*end, limit_) : limit_;
  if (start >= wanted || writeErrno_ != 0) return;
  block = block.substr(0, static_cast<size_t>(std::min<uint64_t>(block.size(), wanted - start)));
  while (!block.empty()) {
    const ssize_t written = ::write(file_.get(), block.data(), block.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 bytes sets no errno, so ENOSPC is recorded for it. Later blocks are then
      // dropped, and finish() reports the error.
      writeErrno_ = written < 0 ? errno : ENOSPC;
      return;
    }
    block.remove_prefix(static_cast<size_t>(written));
  }
}

Result<int> PackagePrefix::finish() {
  if (writeErrno_ != 0) return std::unexpected(osError("write", copyName_, writeErrno_));
  // Nothing can change the copy once dpkg-deb may read it.
  if (::fcntl(file_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(osError("seal", copyName_, errno));
  }
  // The writes left the offset at the end, where a reader of this descriptor would find nothing.
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) return std::unexpected(osError("lseek", copyName_, errno));
  return file_.get();
}

bool mostlyHoles(int fd, const struct stat& status) {
  // Small files read fast whatever they hold.
  constexpr int64_t kSmall = int64_t{1} << 20;
  constexpr int kMostHoles = 4096;
  const int64_t size = status.st_size;
  if (size < kSmall) return false;
  int64_t holes = 0;
  off_t position = 0;
  int count = 0;
  for (; position < size; ++count) {
    if (count == kMostHoles) {
      // So many holes are no upload's; the space taken tells the rest (it
      // alone could mislead where it is reported late, as on some file
      // systems just after a write).
      ::lseek(fd, 0, SEEK_SET);
      return static_cast<int64_t>(status.st_blocks) * 512 < size / 2;
    }
    const off_t hole = ::lseek(fd, position, SEEK_HOLE);
    // Where holes are not reported, the whole file counts as data.
    if (hole < 0 || hole >= size) break;
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    // When SEEK_DATA fails, the hole is taken to run to the end of the file.
    const off_t holeEnd = data < 0 ? static_cast<off_t>(size) : data;
    holes += holeEnd - hole;
    position = holeEnd;
  }
  ::lseek(fd, 0, SEEK_SET);
  return holes > size / 2;
}
