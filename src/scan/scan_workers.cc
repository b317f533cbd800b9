/*
 * Runs package descriptions on a pool of threads, or on the submitting thread if none could be
 * started. A submitted batch goes through a queue to one worker, which runs its jobs in sequence
 * and publishes each outcome in the job itself. One mutex guards the queue, the stop and failure
 * flags and the jobs' outcome fields; the describe call runs outside it, so jobs from different
 * batches can overlap.
 */
#include "scan/scan_workers.h"

#include <sched.h>

#include <new>
#include <system_error>

size_t availableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // The call fails if the kernel's CPU mask is larger than the fixed-size cpu_set_t; the pool is
  // then sized for one core.
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  int count = CPU_COUNT(&cores);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

ScanWorkers::ScanWorkers(size_t count, Describe describe, BatchHooks hooks)
    : describe_(std::move(describe)), hooks_(std::move(hooks)) {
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
  // Every idle worker must wake to see the stop flag, or its join would never return.
  jobQueued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ScanWorkers::submitBatch(std::vector<std::shared_ptr<PackageJob>> batch) {
  if (threads_.empty()) {
    describeBatch(batch);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(batch));
  }
  // One wake-up is enough, since a single worker takes the whole batch.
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

Result<DebInfo> ScanWorkers::describeCatchingExhaustion(const PackageJob& job) {
  // An exception leaving a thread would abort the process; running out of
  // memory is a failure of this package like any other.
  try {
    return describe_(job);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading " + job.path);
  }
}

void ScanWorkers::work() {
  for (;;) {
    std::vector<std::shared_ptr<PackageJob>> batch;
    {
      std::unique_lock lock(mutex_);
      jobQueued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // Moved out under the lock but run after its release, so other workers can take the next
      // batch meanwhile.
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    describeBatch(batch);
  }
}

void ScanWorkers::describeBatch(const std::vector<std::shared_ptr<PackageJob>>& batch) {
  if (hooks_.before) hooks_.before();
  for (const std::shared_ptr<PackageJob>& job : batch) describeJob(*job);
  if (hooks_.after) hooks_.after();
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
    result = describeCatchingExhaustion(job);
  } catch (const std::bad_alloc&) {
    // Thrown while the failure was being told: leaving the thread would abort.
  }
  {
    std::lock_guard lock(mutex_);
    // An empty optional means even the error message could not be allocated; a Result holding an
    // error is an ordinary failure. Both stop further jobs from starting.
    if (!result || !*result) failureKnown_ = true;
    job.exhausted = !result;
    job.result = std::move(result);
    // Set under the same lock as the result, so a caller that has seen it through waitFor or
    // isFinished can read the outcome.
    job.finished = true;
  }
  // Waiters for different jobs share this condition variable, so all are woken and each rechecks
  // its own job.
  jobFinished_.notify_all();
}
