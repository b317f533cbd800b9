#include "scan/package_file.h"

#include <algorithm>

namespace {

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr size_t kHeaderSize = 60;

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileIdentity identityOf(const struct stat& status) {
  return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                      static_cast<int64_t>(status.st_size), nanoseconds(status.st_mtim),
                      nanoseconds(status.st_ctim)};
}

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
  const std::string_view sizeField = header.substr(48, 10);
  uint64_t size = 0;
  size_t digits = 0;
  while (digits < sizeField.size() && sizeField[digits] >= '0' && sizeField[digits] <= '9') {
    size = size * 10 + static_cast<uint64_t>(sizeField[digits] - '0');
    ++digits;
  }
  const bool blanksAfter = sizeField.find_first_not_of(' ', digits) == std::string_view::npos;
  if (digits == 0 || !blanksAfter || header.substr(58, 2) != "`\n") {
    state_ = State::kUnchecked;
    return;
  }
  memberEnd_ = position_ + size;
  nextHeader_ = memberEnd_ + (size % 2);
  state_ = header.starts_with("data.tar") ? State::kDataMember : State::kMember;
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
      return position_ < memberEnd_;
  }
  return false;
}
