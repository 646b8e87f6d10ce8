/*
 * Ends an eviction pass when the stop condition holds or, once armed, when the time since Start
 * exceeds the limit.
 */
#include "MetaStore/MetaStoreCache/EvictionLimitChecker.h"

#include <utility>

EvictionLimitChecker::EvictionLimitChecker(const uint64_t& timeLimitMs, const std::function<bool()>& stopCondition,
                                           TimeSourcePtr time)
    : timeLimitMs_(timeLimitMs), stopCondition_(stopCondition), time_(OrRealTime(std::move(time))) {}

void EvictionLimitChecker::Start() { startTime_ = time_->SteadyNow(); }

bool EvictionLimitChecker::IsLimitReached() {
  if (stopCondition_()) return true;
  if (!timeLimitArmed_ || timeLimitMs_ == 0) return false;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(time_->SteadyNow() - startTime_).count();
  // Compared in microseconds, so that no part of a millisecond is lost: with a limit of 5, an
  // elapsed 5000 goes on and 5001 stops.
  return elapsed > 0 && static_cast<uint64_t>(elapsed) > timeLimitMs_ * 1000;
}
