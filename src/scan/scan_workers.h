// A small pool of threads that describe packages side by side while the scan
// commits their results strictly in walk order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/tree_walk.h"
#include "scan/deb_info.h"

// One package handed to the pool. `result` is set once a worker is done;
// it stays empty for a job skipped because an earlier one had failed.
struct PackageJob {
  explicit PackageJob(std::string packagePath, std::optional<EntryInfo> walkedEntry = std::nullopt)
      : path(std::move(packagePath)), walked(std::move(walkedEntry)) {}
  const std::string path;
  const std::optional<EntryInfo> walked;  // what the walk learnt of it, if it is to be used
  std::optional<Result<DebInfo>> result;
  // Not even the failure could be told: memory ran out. The commit throws
  // std::bad_alloc on the scan's thread, where the run reports it.
  bool exhausted = false;
  bool finished = false;
};

// The number of cores this process may run on (at least 1).
size_t availableCores();

class ScanWorkers {
 public:
  using Describe = std::function<Result<DebInfo>(const PackageJob& job)>;
  // Called by a worker before and after the jobs of one batch.
  struct BatchHooks {
    std::function<void()> before;
    std::function<void()> after;
  };

  // Starts up to `count` threads, each running `describe` on one job at a
  // time. A thread that cannot be started (a process or memory limit) means
  // one worker fewer; with none, submit runs each job on the calling thread.
  ScanWorkers(size_t count, Describe describe, BatchHooks hooks = {});
  // Skips every job not yet started and waits for those running.
  ~ScanWorkers();
  ScanWorkers(const ScanWorkers&) = delete;
  ScanWorkers& operator=(const ScanWorkers&) = delete;

  // Batches are taken in the order they are submitted. Once any job has
  // failed, no job taken after it starts: all of those come later in walk
  // order, and the scan ends at or before the failure.
  // Jobs that one worker takes together, one after the other, between the
  // batch hooks.
  void submitBatch(std::vector<std::shared_ptr<PackageJob>> batch);
  // The threads started, or 1 when the calling thread does the work.
  size_t workerCount() const { return threads_.empty() ? 1 : threads_.size(); }
  void waitFor(const PackageJob& job);
  bool isFinished(const PackageJob& job);
  bool failureKnown();

 private:
  void work();
  void describeBatch(const std::vector<std::shared_ptr<PackageJob>>& batch);
  void describeJob(PackageJob& job);
  [[nodiscard]] Result<DebInfo> describeCatchingExhaustion(const PackageJob& job);

  Describe describe_;
  BatchHooks hooks_;
  std::mutex mutex_;
  std::condition_variable jobQueued_;
  std::condition_variable jobFinished_;
  std::deque<std::vector<std::shared_ptr<PackageJob>>> queue_;
  bool stopping_ = false;
  bool failureKnown_ = false;
  std::vector<std::thread> threads_;
};
