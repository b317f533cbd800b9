#include "indexes/index_build.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/layout.h"
#include "base/thread_limits.h"
#include "indexes/compress.h"
#include "indexes/copy_check.h"
#include "indexes/packages_writer.h"
#include "indexes/stanza_spool.h"

namespace {

struct IndexOutcome {
  Result<void> result;
  std::exception_ptr exception;
};

Result<void> writeIndex(const OutputDirectory& binDir, const std::string& arch, const std::string& indexDirectory,
                        std::span<const StanzaSpool* const> sources, StanzaSpool* spent,
                        std::chrono::milliseconds bzip2TimeLimit, const PreviousIndexes& previous,
                        const std::atomic<size_t>& firstFailure, size_t index) {
  // Work that an earlier architecture's failure has made pointless stops
  // between steps; what it made is taken back afterwards either way.
  const auto abandoned = [&] { return firstFailure.load() < index; };
  if (abandoned()) return {};
  if (auto written = writePackagesFile(binDir, sources); !written) {
    return fail("Failed to write Packages file for " + arch + ": " + written.error().message);
  }
  // Its stanzas are in the index now: their room on the disk goes to the copies.
  if (spent != nullptr) spent->release();
  if (abandoned()) return {};
  if (previous.reuseCopies(binDir, indexDirectory)) return {};
  // A copy is published only once it is known to unpack to its index: the
  // compressor's success says nothing of the bytes it wrote.
  const std::string packagesName(kPackagesName);
  if (auto gzipped = compressFile(binDir, packagesName, kGzipFormat, bzip2TimeLimit); !gzipped) {
    return fail("Failed to gzip Packages file for " + arch + ": " + gzipped.error().message);
  }
  if (auto checked = checkCompressedCopy(binDir, packagesName, kGzipFormat); !checked) {
    return fail("Failed to gzip Packages file for " + arch + ": " + checked.error().message);
  }
  if (abandoned()) return {};
  if (auto bzipped = compressFile(binDir, packagesName, kBzip2Format, bzip2TimeLimit); !bzipped) {
    return fail("Failed to bzip2 Packages file for " + arch + ": " + bzipped.error().message);
  }
  if (auto checked = checkCompressedCopy(binDir, packagesName, kBzip2Format); !checked) {
    return fail("Failed to bzip2 Packages file for " + arch + ": " + checked.error().message);
  }
  return {};
}

void lowerTo(std::atomic<size_t>& firstFailure, size_t index) {
  size_t seen = firstFailure.load();
  while (index < seen && !firstFailure.compare_exchange_weak(seen, index)) {
  }
}

}  // namespace

IndexSpools IndexSpools::open(std::span<const OutputDirectory> binDirs, const DistLayout& layout) {
  assert(binDirs.size() == layout.Architectures.size() && !binDirs.empty());
  std::vector<StanzaSpool> spools;
  std::vector<std::string> names = layout.Architectures;
  std::vector<std::string> indexDirectories;
  spools.reserve(binDirs.size() + 1);
  for (size_t index = 0; index < binDirs.size(); ++index) {
    spools.push_back(StanzaSpool::open(binDirs[index], packagesPathFor(binDirs[index].path())));
    indexDirectories.push_back(layout.indexDirectory(layout.Architectures[index]));
  }
  const auto listed = std::find(names.begin(), names.end(), kSharedArchitecture);
  const auto shared = static_cast<size_t>(listed - names.begin());
  if (listed == names.end()) {
    // No index of its own, but a part of every other: its stanzas wait on
    // the disk of the first.
    spools.push_back(StanzaSpool::open(binDirs[0], packagesPathFor(binDirs[0].path())));
    names.emplace_back(kSharedArchitecture);
  }
  return IndexSpools(std::move(spools), std::move(names), std::move(indexDirectories), shared);
}

bool IndexSpools::lists(std::string_view arch) const {
  return std::find(names_.begin(), names_.end(), arch) != names_.end();
}

void IndexSpools::add(const DebInfo& deb) {
  const std::string* arch = deb.ControlData.find("Architecture");
  if (arch == nullptr) return;
  for (size_t index = 0; index < names_.size(); ++index) {
    if (names_[index] != *arch) continue;
    stanza_.clear();
    appendStanza(stanza_, deb);
    spools_[index].append(stanza_);
    return;
  }
}

Result<void> writeIndexes(std::span<OutputDirectory> binDirs, IndexSpools spools,
                          std::chrono::milliseconds bzip2TimeLimit, const PreviousIndexes& previous) {
  assert(binDirs.size() == spools.indexDirectories_.size());
  const size_t count = binDirs.size();
  const size_t shared = spools.shared_;
  for (StanzaSpool& spool : spools.spools_) spool.flush();
  std::vector<IndexOutcome> outcomes(count);
  std::atomic<size_t> firstFailure = count;
  const auto work = [&](size_t index) {
    IndexOutcome& outcome = outcomes[index];
    try {
      const std::string& arch = spools.names_[index];
      // Each index lists its own packages, then those of "all". The spool of
      // "all", which every thread reads, goes when the call returns.
      StanzaSpool& own = spools.spools_[index];
      std::vector<const StanzaSpool*> sources = {&own};
      if (index != shared) sources.push_back(&spools.spools_[shared]);
      outcome.result =
          writeIndex(binDirs[index], arch, spools.indexDirectories_[index], sources, index != shared ? &own : nullptr,
                     bzip2TimeLimit, previous, firstFailure, index);
    } catch (...) {
      outcome.exception = std::current_exception();
    }
    if (!outcome.result || outcome.exception) lowerTo(firstFailure, index);
  };
  {
    // Each index runs bzip2: under a process limit, this thread makes those
    // that find no room, one after another, and always makes the last.
    const size_t threadCount = threadsWithinLimits(count - 1, 1);
    std::vector<std::jthread> workers;
    workers.reserve(threadCount);
    for (size_t index = 0; index < count; ++index) {
      if (workers.size() == threadCount) {
        work(index);
        continue;
      }
      try {
        workers.emplace_back(work, index);
      } catch (...) {
        work(index);  // No thread to be had (system_error, bad_alloc): this one does it.
      }
    }
  }  // Joins every worker.

  const size_t failed = firstFailure.load();
  if (failed == count) return {};
  // The directories after the failing one end as they began: empty.
  for (size_t later = failed + 1; later < count; ++later) static_cast<void>(binDirs[later].removeCreatedFiles());
  if (outcomes[failed].exception) std::rethrow_exception(outcomes[failed].exception);
  return outcomes[failed].result;
}

Result<OutputDirectory> makeIndexDirectory(const OutputDirectory& distDir, std::string_view component,
                                           std::string_view arch) {
  auto componentDir = distDir.makeSubdirectory(std::string(component));
  if (!componentDir) return std::unexpected(componentDir.error());
  return componentDir->makeSubdirectory("binary-" + std::string(arch));
}
