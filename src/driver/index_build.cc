/*
 * Writes the three index files of each architecture in parallel and makes the result look as if
 * the work had been done in order. The workers share `firstFailure`, the lowest failing index so
 * far, which starts at the number of architectures and only falls; each keeps its outcome in a
 * slot of its own. Once they are joined, the calling thread clears the directories after that
 * index and reports its failure.
 */
#include "driver/index_build.h"

#include <atomic>
#include <cassert>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/layout.h"
#include "indexes/compress.h"
#include "indexes/packages_writer.h"

namespace {

struct IndexOutcome {
  Result<void> result;
  std::exception_ptr exception;
};

Result<void> writeIndex(const OutputDirectory& binDir, const std::string& arch,
                        std::span<const DebInfo* const> debs, const std::atomic<size_t>& firstFailure,
                        size_t index) {
  // Work that an earlier architecture's failure has made pointless stops
  // between steps; what it made is taken back afterwards either way.
  const auto abandoned = [&] { return firstFailure.load() < index; };
  // Returns success, so an abandoned index is not recorded as a failure. An index below the
  // failing one goes on, since it must end complete or become the first to fail itself.
  if (abandoned()) return {};
  if (auto written = writePackagesFile(binDir, debs); !written) {
    return fail("Failed to write Packages file for " + arch + ": " + written.error().message);
  }
  if (abandoned()) return {};
  if (auto gzipped = compressFile(binDir, std::string(kPackagesName), kGzipFormat); !gzipped) {
    return fail("Failed to gzip Packages file for " + arch + ": " + gzipped.error().message);
  }
  if (abandoned()) return {};
  if (auto bzipped = compressFile(binDir, std::string(kPackagesName), kBzip2Format); !bzipped) {
    return fail("Failed to bzip2 Packages file for " + arch + ": " + bzipped.error().message);
  }
  return {};
}

void lowerTo(std::atomic<size_t>& firstFailure, size_t index) {
  size_t seen = firstFailure.load();
  // A failed exchange reloads `seen`. If 3 and 1 fail together, 1 replaces a 3 that got in first;
  // the other way round, 3 < 1 is false and ends the loop.
  while (index < seen && !firstFailure.compare_exchange_weak(seen, index)) {
  }
}

}  // namespace

Result<void> writeIndexes(std::span<OutputDirectory> binDirs, const DebsByArch& debsByArch) {
  assert(binDirs.size() == architectures.size());
  const size_t count = architectures.size();
  std::vector<IndexOutcome> outcomes(count);
  std::atomic<size_t> firstFailure = count;
  const auto work = [&](size_t index) {
    IndexOutcome& outcome = outcomes[index];
    try {
      const std::string arch(architectures[index]);
      const auto group = debsByArch.find(arch);
      const std::span<const DebInfo* const> debs =
          group == debsByArch.end() ? std::span<const DebInfo* const>() : group->second;
      outcome.result = writeIndex(binDirs[index], arch, debs, firstFailure, index);
    } catch (...) {
      outcome.exception = std::current_exception();
    }
    if (!outcome.result || outcome.exception) lowerTo(firstFailure, index);
  };
  {
    std::vector<std::jthread> workers;
    // With the room reserved, emplace_back can only throw before its thread runs, so no index is
    // worked on twice.
    workers.reserve(count);
    for (size_t index = 0; index < count; ++index) {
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
