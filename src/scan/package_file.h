// What the scan checks of a package file itself: that it stays the same
// file while it is read, and that an ar archive is whole.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

// The file a path leads to, as stat(2) saw it: any change of content or
// any replacement changes one of these.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& status);

// Follows the ar framing of a package as its bytes stream past. A file that
// starts with the ar magic must hold every member up to the end of its data
// member ("data.tar..."); what follows that member, and files in any other
// format, are left to dpkg-deb's judgment, as is a malformed member header.
class ArFraming {
 public:
  void feed(std::string_view bytes);
  // After the last byte: true when the archive ends before its data member
  // does (a partial upload).
  bool truncated() const;

 private:
  enum class State { kMagic, kHeader, kMember, kDataMember, kUnchecked };
  void readHeader();

  State state_ = State::kMagic;
  uint64_t position_ = 0;   // bytes fed so far
  std::string pending_;     // the magic or a member header, as collected
  uint64_t memberEnd_ = 0;  // end of the current member's data
  uint64_t nextHeader_ = 0; // after its padding byte
};
