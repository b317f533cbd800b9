// The index files of the published tree, as its Release lists them. Where a
// new Packages comes out byte for byte as the listed one, its compressed
// copies come out as the listed ones too (the same bytes compress to the same
// bytes), so they are linked over instead of made again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/layout.h"
#include "base/output_directory.h"
#include "base/unique_fd.h"

class PreviousIndexes {
 public:
  // Nothing to reuse.
  PreviousIndexes() = default;

  // The published distribution directory `distFd` (-1: there is none; a
  // descriptor of its own is kept) and the SHA256 section of its Release.
  // A tree without a Release, or with one that is not a regular file or
  // larger than 16 MiB, offers nothing, and so does a process whose umask
  // cannot be read; nothing here is a failure. Starts checking, in a thread
  // per index directory (without threads, when reuseCopies asks), that the
  // published Packages and its copies are as listed and that the copies
  // decompress to it: a run that takes them over need not wait for that.
  // The object waits for these checks when it goes.
  // Only the index directories of `layout` are checked and offered.
  [[nodiscard]] static PreviousIndexes read(int distFd, const DistLayout& layout);

  // For the index directory `binDir`, `relativeDir` below the distribution
  // ("main/binary-amd64"), whose Packages was just written: when the
  // Release listed that very Packages, links the published Packages.gz and
  // Packages.bz2 into `binDir`, each kept only if it still has the size and
  // SHA-256 listed beside it and the permission bits (0666 less the umask)
  // and owner of a copy made now, and both only if the published copies
  // were found to decompress to the published Packages (read). True when
  // both were linked; otherwise nothing
  // is left behind, and the copies are to be made as usual.
  [[nodiscard]] bool reuseCopies(const OutputDirectory& binDir, const std::string& relativeDir) const;

  // The SHA256 section of a Release text: path -> (digest, size). Lines
  // that are not " DIGEST SIZE PATH" are passed over.
  struct Listed {
    std::string sha256;
    int64_t size = 0;
  };
  [[nodiscard]] static std::map<std::string, Listed, std::less<>> parseSha256Section(std::string_view release);

 private:
  PreviousIndexes(UniqueFd distFd, std::map<std::string, Listed, std::less<>> listed, mode_t copyMode)
      : dist_(std::move(distFd)), listed_(std::move(listed)), copyMode_(copyMode) {}

  void startChecks(const DistLayout& layout);

  UniqueFd dist_;
  std::map<std::string, Listed, std::less<>> listed_;
  mode_t copyMode_ = 0;  // of a copy made now: 0666 less the umask
  // By index directory ("main/binary-amd64"): whether its published copies
  // decompress to its published Packages. Last, so that it goes first.
  std::map<std::string, std::shared_future<bool>, std::less<>> copiesDecompress_;
};

// The packages the published distribution directory `distFd` lists (-1:
// there is none): the distinct Filename values of the Packages files of
// the index directories of `layout`, each
// opened never through a link; a missing index, or one that is no regular
// file, lists none. Failure: an index directory or Packages that cannot be
// opened or read, named by its path.
[[nodiscard]] Result<size_t> countPublishedPackages(int distFd, const DistLayout& layout);
