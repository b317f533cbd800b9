#include "indexes/index_build.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "base/layout.h"
#include "base/thread_limits.h"
#include "indexes/compress.h"
#include "indexes/copy_check.h"
#include "indexes/packages_writer.h"
#include "scan/scan_workers.h"

namespace {

// Runs `steps` on the calling thread and on helpers, within the cores and
// the process limits (each step may run one program). Once a step has
// failed, the steps not started yet are not started. The result of each
// step run, in the order of `steps`; an exception in a helper (memory ran
// out) reaches the caller once every helper has ended.
std::vector<Result<void>> runSideBySide(const std::vector<std::function<Result<void>()>>& steps) {
  std::vector<Result<void>> results(steps.size());
  std::atomic<size_t> next = 0;
  std::atomic<bool> failed = false;
  const auto drain = [&] {
    for (size_t step; !failed.load() && (step = next++) < steps.size();) {
      results[step] = steps[step]();
      if (!results[step]) failed = true;
    }
  };
  const size_t wanted = std::min(availableCores(), steps.size());
  const size_t helperCount = threadsWithinLimits(wanted > 0 ? wanted - 1 : 0, 1);
  std::vector<std::future<void>> helpers;
  for (size_t started = 0; started < helperCount; ++started) {
    try {
      helpers.push_back(std::async(std::launch::async, drain));
    } catch (const std::system_error&) {
      break;  // No thread to be had: those started, and this one, do the rest.
    }
  }
  drain();
  for (std::future<void>& helper : helpers) helper.get();
  return results;
}

// The first failure of `results`, or success.
Result<void> firstFailure(std::vector<Result<void>>& results) {
  for (Result<void>& result : results) {
    if (!result) return std::move(result);
  }
  return {};
}

// Makes one copy of the Packages of `dir` and reads it back: a copy is
// published only once it is known to unpack to its index, for the
// compressor's success says nothing of the bytes it wrote.
Result<void> writeCopy(const OutputDirectory& dir, const std::string& arch, std::string_view format,
                       std::chrono::milliseconds bzip2TimeLimit) {
  const std::string failed = std::string(format == kGzipFormat ? "Failed to gzip" : "Failed to bzip2") +
                             " Packages file for " + arch + ": ";
  const std::string packagesName(kPackagesName);
  if (auto made = compressFile(dir, packagesName, format, bzip2TimeLimit); !made) {
    return fail(failed + made.error().message);
  }
  if (auto checked = checkCompressedCopy(dir, packagesName, format); !checked) {
    return fail(failed + checked.error().message);
  }
  return {};
}

}  // namespace

Result<IndexBuild> IndexBuild::open(const OutputDirectory& distDir, const DistLayout& layout, int published) {
  std::vector<Index> indexes;
  for (const std::string& arch : layout.Architectures) {
    auto componentDir = distDir.makeSubdirectory(layout.Component);
    auto dir = componentDir ? componentDir->makeSubdirectory(indexDirectoryName(arch)) : std::move(componentDir);
    if (!dir) return fail("Failed to create directory " + layout.binPath(arch) + ": " + dir.error().message);
    StanzaSpool spool = StanzaSpool::open(*dir, packagesPathFor(dir->path()));
    indexes.push_back(Index{arch, layout.indexDirectory(arch), std::move(*dir), std::move(spool)});
  }
  const auto listed = std::find_if(indexes.begin(), indexes.end(),
                                   [](const Index& index) { return index.arch == kSharedArchitecture; });
  const auto shared = static_cast<size_t>(listed - indexes.begin());
  std::optional<StanzaSpool> sharedApart;
  // No index of its own, but a part of every other: its stanzas wait on the
  // disk of the first.
  if (listed == indexes.end()) {
    sharedApart = StanzaSpool::open(indexes.front().dir, packagesPathFor(indexes.front().dir.path()));
  }
  // Read before the scan, so that the published copies are checked while it runs.
  PreviousIndexes previous = PreviousIndexes::read(published, layout);
  return IndexBuild(std::move(indexes), std::move(sharedApart), shared, std::move(previous));
}

StanzaSpool& IndexBuild::sharedSpool() { return sharedApart_ ? *sharedApart_ : indexes_[shared_].spool; }

bool IndexBuild::lists(std::string_view arch) const {
  return arch == kSharedArchitecture ||
         std::any_of(indexes_.begin(), indexes_.end(), [&](const Index& index) { return index.arch == arch; });
}

void IndexBuild::add(const DebInfo& deb) {
  const std::string* arch = deb.ControlData.find("Architecture");
  if (arch == nullptr) return;
  StanzaSpool* spool = nullptr;
  if (*arch == kSharedArchitecture) {
    spool = &sharedSpool();
  } else {
    for (Index& index : indexes_) {
      if (index.arch == *arch) spool = &index.spool;
    }
  }
  if (spool == nullptr) return;
  stanza_.clear();
  appendStanza(stanza_, deb);
  spool->append(stanza_);
}

Result<void> IndexBuild::write(std::chrono::milliseconds bzip2TimeLimit) {
  for (Index& index : indexes_) index.spool.flush();
  if (sharedApart_) sharedApart_->flush();
  const StanzaSpool& shared = sharedSpool();

  // First every Packages, each followed by the copies it may take over.
  std::vector<char> copiesToMake(indexes_.size(), 0);  // not vector<bool>: written side by side
  std::vector<std::function<Result<void>()>> steps;
  for (size_t at = 0; at < indexes_.size(); ++at) {
    steps.emplace_back([this, &shared, &copiesToMake, at]() -> Result<void> {
      Index& index = indexes_[at];
      const bool own = &index.spool != &shared;
      std::vector<const StanzaSpool*> sources = {&index.spool};
      if (own) sources.push_back(&shared);
      if (auto written = writePackagesFile(index.dir, sources); !written) {
        return fail("Failed to write Packages file for " + index.arch + ": " + written.error().message);
      }
      // Its stanzas are in the index now: their room on the disk goes to the
      // copies. Those of "all", which every index reads, stay until the end.
      if (own) index.spool.release();
      copiesToMake[at] = previous_.reuseCopies(index.dir, index.relativeDir) ? 0 : 1;
      return {};
    });
  }
  std::vector<Result<void>> written = runSideBySide(steps);
  if (auto failed = firstFailure(written); !failed) return failed;

  // Then every copy still to make, all side by side: the bzip2 runs, the
  // longest, first.
  std::vector<const Index*> compressed;
  for (size_t at = 0; at < indexes_.size(); ++at) {
    if (copiesToMake[at]) compressed.push_back(&indexes_[at]);
  }
  steps.clear();
  for (std::string_view format : {kBzip2Format, kGzipFormat}) {
    for (const Index* index : compressed) {
      steps.emplace_back([index, format, bzip2TimeLimit] {
        return writeCopy(index->dir, index->arch, format, bzip2TimeLimit);
      });
    }
  }
  std::vector<Result<void>> copies = runSideBySide(steps);
  // Told in the order of the architectures, the gzip copy before the bzip2 one.
  const size_t count = compressed.size();
  for (size_t at = 0; at < count; ++at) {
    for (size_t step : {count + at, at}) {
      if (!copies[step]) return std::move(copies[step]);
    }
  }
  return {};
}
