// The strict reading of a control archive's tar stream that the scan accepts.
//
// The installing side extracts the control archive with an external tar and
// reads the file that lands as "control"; the scan reads the stream
// in-process. Tar readers differ on much of the format (name prefixes of the
// older header, extended and long-name headers, links and the directories
// they lead through, numbers written in odd ways, what follows the end), so
// only archives that hold nothing they could differ on are accepted: ustar
// or GNU headers with valid checksums, regular files and directories with
// plain names given once, and extended headers that set nothing but times,
// owners and their names. Like every reader, it stops at the first zero
// block, and at most the rest of a record may follow it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class PlainTar {
 public:
  struct Member {
    std::string name;  // without a leading "./" or a trailing "/"; "" for the top
    bool directory = false;
    uint64_t size = 0;
    bool operator==(const Member&) const = default;
  };

  // Takes the next bytes of the stream.
  void feed(std::string_view bytes);
  // After the last byte: why the archive is refused, or "" when it is plain.
  std::string refusal() const;
  // The members in stream order, as far as the stream was plain.
  const std::vector<Member>& members() const { return members_; }

 private:
  static constexpr size_t kBlock = 512;
  // The rest of the last record (tar writes records of 20 blocks) may follow
  // the first zero block.
  static constexpr size_t kMaxAfterEnd = 20 * kBlock;
  enum class State { kHeader, kData, kExtended, kEnded, kRefused };

  void readHeader();
  void readExtendedHeader();
  void refuse(std::string reason);

  State state_ = State::kHeader;
  std::string block_;      // a header being collected
  std::string extended_;   // an extended header's records being collected
  uint64_t remaining_ = 0; // bytes of data (with padding) still to pass
  uint64_t extendedSize_ = 0;
  size_t afterEnd_ = 0;     // bytes seen after the first zero block
  bool extendedPending_ = false;  // an extended header waits for its member
  std::vector<Member> members_;
  std::string refusal_;
};
