#include "scan/pool_scan.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <utility>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_limits.h"
#include "base/tree_walk.h"
#include "scan/cache_serving.h"
#include "scan/package_reading.h"
#include "scan/scan_cache.h"
#include "scan/scan_workers.h"

namespace {

bool isPackageFile(const EntryInfo& info) {
  return !info.isDirectory() && info.name.size() >= 4 && info.name.ends_with(".deb");
}

int64_t wallClockNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Each worker runs dpkg-deb, which runs two processes of its own, one of
// them with a decompressing thread per online CPU (liblzma's count, which
// ignores affinity). With no room for a worker, this thread is the one.
size_t defaultWorkerCount() {
  const long onlineCpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const size_t dpkgDebTasks = 3 + static_cast<size_t>(std::max(onlineCpus, 1L));
  return threadsWithinLimits(availableCores(), dpkgDebTasks);
}

// Packages in walk order, described by the workers (or served from the
// cache by them) and committed in that order whatever finished first: each
// logged, its record handed to the sink. It holds at most `limit` packages
// at once: the walk waits on the oldest beyond that.
class CommitQueue {
 public:
  CommitQueue(ScanWorkers& workers, const RecordSink& sink, size_t limit)
      : workers_(workers), sink_(sink), limit_(limit) {}

  // The jobs, in walk order, handed to one worker together.
  void add(std::vector<std::shared_ptr<PackageJob>> batch) {
    queue_.insert(queue_.end(), batch.begin(), batch.end());
    workers_.submitBatch(std::move(batch));
  }

  // Commits what is done, and waits while the queue is over its limit.
  [[nodiscard]] Result<void> commitReady() {
    while (!queue_.empty() && (queue_.size() > limit_ || workers_.isFinished(*queue_.front()))) {
      if (auto committed = commitOldest(); !committed) return committed;
    }
    return {};
  }
  [[nodiscard]] Result<void> commitAll() {
    while (!queue_.empty()) {
      if (auto committed = commitOldest(); !committed) return committed;
    }
    return {};
  }
  size_t committed() const { return committed_; }

 private:
  [[nodiscard]] Result<void> commitOldest() {
    std::shared_ptr<PackageJob> job = std::move(queue_.front());
    queue_.pop_front();
    workers_.waitFor(*job);
    if (job->exhausted) throw std::bad_alloc();
    logLine("  -> Processing " + job->path);
    // Only a job after a failure is skipped, and the commit stops at that failure.
    Result<DebInfo>& result = job->result.value();
    if (!result) return std::unexpected(result.error());
    if (auto taken = sink_(std::move(*result)); !taken) return taken;
    ++committed_;
    return {};
  }

  ScanWorkers& workers_;
  const RecordSink& sink_;
  const size_t limit_;
  std::deque<std::shared_ptr<PackageJob>> queue_;
  size_t committed_ = 0;
};

// With a cache, the walk's packages go to the workers a run at a time: a
// worker serves a run from the cache under one read of its file
// (ScanCache::holdReads), describing itself what the cache cannot serve.
// Without one, each package is a job of its own.
class PoolScan {
 public:
  // At most 32 packages a run, and some runs per worker waiting.
  static constexpr size_t kRun = 32;

  PoolScan(const ScanContext& context, ScanWorkers& workers, const RecordSink& sink)
      : context_(context),
        queue_(workers, sink, (workers.workerCount() + 1) * (context.cache != nullptr ? kRun : 1)) {}

  [[nodiscard]] Result<void> visit(const std::string& path, const EntryInfo* info, const Error* incoming) {
    // Every failure ends the scan, but packages met earlier come first.
    if (incoming != nullptr) return endWith(*incoming);
    if (!isPackageFile(*info)) return {};
    // A line break in the path would forge lines in the index and in the
    // log; other control characters would reach the operator's terminal,
    // and clients refuse to fetch such a file.
    if (path.find_first_of("\n\r") != std::string::npos) {
      return endWith(Error{"package path contains a line break: " + escapeControlCharacters(path)});
    }
    if (std::any_of(path.begin(), path.end(), isControlCharacter)) {
      return endWith(Error{"package path contains a control character: " + escapeControlCharacters(path)});
    }
    run_.push_back(std::make_shared<PackageJob>(path, context_.cache != nullptr ? std::optional(*info) : std::nullopt));
    if (context_.cache != nullptr && run_.size() < kRun) return {};
    return takeRun();
  }

  [[nodiscard]] Result<size_t> finish() {
    if (auto taken = takeRun(); !taken) return std::unexpected(taken.error());
    if (auto committed = queue_.commitAll(); !committed) return std::unexpected(committed.error());
    return queue_.committed();
  }

 private:
  [[nodiscard]] Result<void> endWith(const Error& failure) {
    if (auto taken = takeRun(); !taken) return taken;
    if (auto committed = queue_.commitAll(); !committed) return committed;
    return std::unexpected(failure);
  }

  [[nodiscard]] Result<void> takeRun() {
    if (run_.empty()) return {};
    queue_.add(std::exchange(run_, {}));
    return queue_.commitReady();
  }

  const ScanContext& context_;
  CommitQueue queue_;
  std::vector<std::shared_ptr<PackageJob>> run_;
};

// A package as a worker describes it: served from the cache by what the
// walk learnt of it where it can be, else read. The cache's read, held for
// the worker's run, is given back while the package is read.
Result<DebInfo> describeJob(const PackageJob& job, const ScanContext& context) {
  if (context.cache != nullptr && job.walked) {
    auto served = serveWalkedEntry(job.path, *job.walked, context);
    if (!served) return std::unexpected(served.error());
    if (*served) return std::move(**served);
    context.cache->releaseReads();
    auto described = describePackage(job.path, context);
    context.cache->holdReads();
    return described;
  }
  return describePackage(job.path, context);
}

}  // namespace

Result<size_t> scanDebs(const std::string& root, const ScanOptions& options, const RecordSink& sink) {
  const DpkgDeb found = options.dpkgDeb != nullptr ? *options.dpkgDeb : DpkgDeb::find();
  // The pool as the kernel resolves it (the root itself may be a link).
  const ScanContext context{realPath(root).value_or(root), options.limits, &found, options.cache,
                            options.wallClock ? options.wallClock : wallClockNs};
  ScanWorkers::BatchHooks heldReads;
  if (options.cache != nullptr) {
    heldReads = {[&] { options.cache->holdReads(); }, [&] { options.cache->releaseReads(); }};
  }
  ScanWorkers workers(options.workerCount > 0 ? options.workerCount : defaultWorkerCount(),
                      [&](const PackageJob& job) { return describeJob(job, context); }, std::move(heldReads));
  PoolScan scan(context, workers, sink);
  auto walked = walkTree(root, [&](const std::string& path, const EntryInfo* info, const Error* incoming) {
    return scan.visit(path, info, incoming);
  });
  if (!walked) return std::unexpected(walked.error());
  return scan.finish();
}
