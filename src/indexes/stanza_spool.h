// The stanzas of one index, held on disk from the scan until the index is
// written, so that memory stays flat however many packages the pool holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output_directory.h"
#include "base/unique_fd.h"

class StanzaSpool {
 public:
  // A file made in `dir`, the index's own directory (so on the disk the
  // index goes to), and removed from it at once: it goes with its
  // descriptor whatever ends the run. Its failures are named `indexPath`,
  // for its stanzas are that index's content. Never fails itself: a
  // failure to make the spool, like one to write it, is kept and reported
  // by copyTo, where writing the index would have met it.
  [[nodiscard]] static StanzaSpool open(const OutputDirectory& dir, std::string indexPath);

  StanzaSpool(StanzaSpool&&) noexcept = default;
  StanzaSpool& operator=(StanzaSpool&&) noexcept = default;
  StanzaSpool(const StanzaSpool&) = delete;
  StanzaSpool& operator=(const StanzaSpool&) = delete;
  ~StanzaSpool() = default;

  // Adds `stanza` after those before it. Buffered; after a failure nothing
  // more is written.
  void append(std::string_view stanza);

  // Writes out what append holds in its buffer; copyTo must come after it.
  void flush();

  // Writes every stanza appended, in order, to `fd`, named `destPath` in
  // failures; any number of threads may copy one spool at once. Failure:
  // the spool's own, kept from open, append or flush (named INDEX), then a
  // failed read of the spool or write of `fd`.
  [[nodiscard]] Result<void> copyTo(int fd, std::string_view destPath) const;

  // Gives the spool's disk space back; copyTo must not follow.
  void release();

 private:
  StanzaSpool(UniqueFd file, std::string indexPath, std::optional<Error> failure)
      : file_(std::move(file)), indexPath_(std::move(indexPath)), failure_(std::move(failure)) {}

  void write(std::string_view bytes);

  UniqueFd file_;
  std::string indexPath_;
  std::optional<Error> failure_;  // the first of the spool itself
  std::string pending_;  // appended, not yet written
  uint64_t written_ = 0;
};
