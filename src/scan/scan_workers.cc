#include "scan/scan_workers.h"

#include <sched.h>

#include <new>
#include <system_error>

size_t availableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  int count = CPU_COUNT(&cores);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

ScanWorkers::ScanWorkers(size_t count, Describe describe) : describe_(std::move(describe)) {
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // No thread to be had: those started do the work.
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

ScanWorkers::~ScanWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  jobQueued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ScanWorkers::submit(std::shared_ptr<PackageJob> job) {
  if (threads_.empty()) {
    describeJob(*job);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  jobQueued_.notify_one();
}

void ScanWorkers::waitFor(const PackageJob& job) {
  std::unique_lock lock(mutex_);
  jobFinished_.wait(lock, [&] { return job.finished; });
}

bool ScanWorkers::isFinished(const PackageJob& job) {
  std::lock_guard lock(mutex_);
  return job.finished;
}

bool ScanWorkers::failureKnown() {
  std::lock_guard lock(mutex_);
  return failureKnown_;
}

Result<DebInfo> ScanWorkers::describeCatchingExhaustion(const std::string& path) {
  // An exception leaving a thread would abort the process; running out of
  // memory is a failure of this package like any other.
  try {
    return describe_(path);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading " + path);
  }
}

void ScanWorkers::work() {
  for (;;) {
    std::shared_ptr<PackageJob> job;
    {
      std::unique_lock lock(mutex_);
      jobQueued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    describeJob(*job);
  }
}

void ScanWorkers::describeJob(PackageJob& job) {
  {
    std::lock_guard lock(mutex_);
    if (failureKnown_) {
      // Later in walk order than a failure: never committed, never started.
      job.finished = true;
      jobFinished_.notify_all();
      return;
    }
  }
  std::optional<Result<DebInfo>> result;
  try {
    result = describeCatchingExhaustion(job.path);
  } catch (const std::bad_alloc&) {
    // Thrown while the failure was being told: leaving the thread would abort.
  }
  {
    std::lock_guard lock(mutex_);
    if (!result || !*result) failureKnown_ = true;
    job.exhausted = !result;
    job.result = std::move(result);
    job.finished = true;
  }
  jobFinished_.notify_all();
}
