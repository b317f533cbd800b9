// What the scan checks of a package file's bytes as it reads them: that an
// ar archive is whole and the file not mostly holes; and the copy of its
// first bytes that dpkg-deb is given.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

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
  // Where the control member ("control.tar...") and its padding end, once
  // its header has passed: all that dpkg-deb reads to give its control
  // archive. Unknown for files in another format.
  std::optional<uint64_t> controlEnd() const { return controlEnd_; }

 private:
  enum class State { kMagic, kHeader, kMember, kDataMember, kUnchecked };
  void readHeader();

  State state_ = State::kMagic;
  uint64_t position_ = 0;   // bytes fed so far
  std::string pending_;     // the magic or a member header, as collected
  uint64_t memberEnd_ = 0;  // end of the current member's data
  uint64_t nextHeader_ = 0; // after its padding byte
  std::optional<uint64_t> controlEnd_;
};

// The first bytes of a package as they pass the digests, kept in a sealed
// memory file: what dpkg-deb reads to give the control archive, so that it
// describes exactly the bytes digested, whatever happens to the package
// file meanwhile. Keeps up to the end of the control member when that is
// known, else up to `limit` bytes.
class PackagePrefix {
 public:
  // `name` (the package's path) shows what a descriptor of the copy holds,
  // as "/memfd:NAME (deleted)".
  [[nodiscard]] static Result<PackagePrefix> create(uint64_t limit, const std::string& name);

  // The next block of the file; `framing` has seen it already.
  void keep(std::string_view block, const ArFraming& framing);
  // True when the control member ends past the limit.
  bool overflowed() const { return overflowed_; }
  // Seals the file and rewinds it for the reader. Failures: "write copy of
  // NAME: ..." (a write past RLIMIT_FSIZE: "file too large"), "seal copy of
  // NAME: ...".
  [[nodiscard]] Result<int> finish();

 private:
  PackagePrefix(UniqueFd file, uint64_t limit, std::string name)
      : file_(std::move(file)), limit_(limit), copyName_("copy of " + std::move(name)) {}

  UniqueFd file_;
  uint64_t limit_;
  std::string copyName_;
  uint64_t seen_ = 0;
  bool overflowed_ = false;
  int writeErrno_ = 0;
};

// True when holes (ranges the file system stores as nothing) make up more
// than half of the file open on `fd` (`status` its fstat): digesting such a
// file would keep the scan reading zeros for as long as its apparent size
// asks, minutes or days, for nothing any upload of a real package has.
// Holes are counted up to a bound; a file with more is judged by the space
// it takes. Leaves the file offset at 0.
bool mostlyHoles(int fd, const struct stat& status);
