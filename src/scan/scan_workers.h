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
#include "scan/deb_info.h"

// One package handed to the pool. `result` is set once a worker is done;
// it stays empty for a job skipped because an earlier one had failed.
struct PackageJob {
  explicit PackageJob(std::string packagePath) : path(std::move(packagePath)) {}
  const std::string path;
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
  using Describe = std::function<Result<DebInfo>(const std::string& path)>;

  // Starts up to `count` threads, each running `describe` on one job at a
  // time. A thread that cannot be started (a process or memory limit) means
  // one worker fewer; with none, submit runs each job on the calling thread.
  ScanWorkers(size_t count, Describe describe);
  // Skips every job not yet started and waits for those running.
  ~ScanWorkers();
  ScanWorkers(const ScanWorkers&) = delete;
  ScanWorkers& operator=(const ScanWorkers&) = delete;

  // Jobs are taken in the order they are submitted. Once any job has
  // failed, no job taken after it starts: all of those come later in walk
  // order, and the scan ends at or before the failure.
  void submit(std::shared_ptr<PackageJob> job);
  // The threads started, or 1 when the calling thread does the work.
  size_t workerCount() const { return threads_.empty() ? 1 : threads_.size(); }
  void waitFor(const PackageJob& job);
  bool isFinished(const PackageJob& job);
  bool failureKnown();

 private:
  void work();
  void describeJob(PackageJob& job);
  [[nodiscard]] Result<DebInfo> describeCatchingExhaustion(const std::string& path);

  Describe describe_;
  std::mutex mutex_;
  std::condition_variable jobQueued_;
  std::condition_variable jobFinished_;
  std::deque<std::shared_ptr<PackageJob>> queue_;
  bool stopping_ = false;
  bool failureKnown_ = false;
  std::vector<std::thread> threads_;
};
