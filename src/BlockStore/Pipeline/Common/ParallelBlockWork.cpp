#include "BlockStore/Pipeline/Common/ParallelBlockWork.h"

#include <thread>
#include <utility>

#include "Common/Logging/Logger.h"

namespace BlockStore {

namespace {

uint32_t HardwareThreads() {
  // A platform that reports no count still gets one unit, or no block at or
  // above the threshold could ever start.
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace

ParallelBlockWork::ParallelBlockWork(ResumableActor* owner) : owner_(owner), semaphore_(owner, 0) {}

void ParallelBlockWork::SetConcurrency(uint32_t concurrency, const Logger& logger) {
  if (concurrency == 0) {
    concurrency = HardwareThreads();
  }
  if (concurrency == concurrency_) {
    return;
  }
  // The new count holds at once, before the wait for the units: a change
  // that comes while this one waits starts from it, so that the units out of
  // the semaphore always match the last count asked for.
  const uint32_t previous = std::exchange(concurrency_, concurrency);
  ORVIK_LOG_NOTICE(logger, "Concurrency set to " << concurrency);
  if (concurrency > previous) {
    semaphore_.Release(concurrency - previous);
  } else {
    // Waits until enough runs have given their units back.
    semaphore_.Acquire(previous - concurrency);
  }
}

void ParallelBlockWork::SetDestageThreshold(uint32_t threshold, const Logger& logger) {
  if (threshold == destageThreshold_) {
    return;
  }
  destageThreshold_ = threshold;
  ORVIK_LOG_NOTICE(logger, "Destage threshold set to " << threshold);
}

void ParallelBlockWork::AwaitOutstanding(const std::vector<FutureMessageRef>& futures) {
  std::vector<FutureMessageRef> outstanding;
  for (const FutureMessageRef& future : futures) {
    if (!future->IsConsumed()) {
      outstanding.push_back(future);
    }
  }
  AwaitAllFutures(*owner_, outstanding.begin(), outstanding.end());
  for (const FutureMessageRef& future : outstanding) {
    // Their failures belong to the failure already on its way.
    future->SetConsumed();
  }
}

}  // namespace BlockStore
