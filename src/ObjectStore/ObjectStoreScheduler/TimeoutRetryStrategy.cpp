#include "ObjectStore/ObjectStoreScheduler/TimeoutRetryStrategy.h"

#include <algorithm>
#include <map>
#include <string>

#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Common/ThreadAnnotations.h"

namespace {

// Several scheduler actors may run on different workers, so the per-kind
// counters share one lock.
ThreadMutex countersMutex;
std::map<std::string, uint64_t, std::less<>> counters GUARDED_BY(countersMutex);

}  // namespace

TimeoutRetryStrategy::TimeoutRetryStrategy(uint64_t maxRetryTimeMs,
                                           std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy)
    : policy_(std::move(policy)), maxRetryTimeMs_(maxRetryTimeMs) {}

TimeoutRetryStrategy::~TimeoutRetryStrategy() = default;

uint64_t TimeoutRetryStrategy::NextOperationNumber(const char* name) {
  ThreadMutexLock lock(countersMutex);
  return ++counters[name];
}

bool TimeoutRetryStrategy::ShouldRetry(const ObjectStoreException& exception, uint64_t operationNumber,
                                       Clock::time_point& firstFailure, int32_t retriesMade) const {
  if (!enabled_) {
    return false;
  }
  if (!policy_->ShouldRetry(exception) || maxRetryTimeMs_ == 0) {
    return false;
  }
  const Clock::time_point now = Now();
  if (retriesMade == 0) {
    firstFailure = now;
    ORVIK_LOG_DEBUG(logger_, "Op " << operationNumber << ": First retry");
  } else if (now - firstFailure >= std::chrono::milliseconds(maxRetryTimeMs_)) {
    ORVIK_LOG_DEBUG(logger_, "Op " << operationNumber << ": Timeout | attemptedRetries=" << retriesMade);
    return false;
  }
  ORVIK_LOG_DEBUG(logger_, "Op " << operationNumber << ": attemptedRetries=" << retriesMade << ". Retrying...");
  return true;
}

int32_t TimeoutRetryStrategy::GetRetryDelay(Clock::time_point firstFailure, int32_t retriesMade) const {
  if (retriesMade <= 0) {
    return 0;
  }
  // From ten retries on the doubling has long passed the maximum; stopping
  // there keeps the shift far from overflow.
  int64_t delay = maxDelayMs_;
  if (retriesMade < 10) {
    delay = std::min<int64_t>(static_cast<int64_t>(initialDelayMs_) << (retriesMade - 1), maxDelayMs_);
  }
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - firstFailure).count();
  const auto maxRetryTime = static_cast<int64_t>(std::min<uint64_t>(maxRetryTimeMs_, INT64_MAX / 2));
  if (maxRetryTime >= elapsed + delay) {
    return static_cast<int32_t>(delay);
  }
  if (maxRetryTime < elapsed) {
    return 0;
  }
  return static_cast<int32_t>(maxRetryTime - elapsed);
}

void TimeoutRetryStrategy::LogRaised(const char* name, uint64_t operationNumber,
                                     const ObjectStoreException& failure) const {
  if (!logger_.IsEnabled(LogLevel::kDebug)) {
    return;
  }
  const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&failure);
  ORVIK_LOG_DEBUG(logger_, name << " opID " << operationNumber
                                << " raised: " << (wrapped != nullptr ? wrapped->GetMessage() : failure.what()));
}

TimeoutRetryStrategy::Clock::time_point TimeoutRetryStrategy::Now() const { return Clock::now(); }

void TimeoutRetryStrategy::Wait(int32_t delayMs) const {
  ResumableActor* actor = CurrentActor();
  if (actor == nullptr) {
    ORVIK_THROW(AssertionFailedException("Retry delay outside an actor call"));
  }
  actor->AwaitDelay(delayMs);
}
