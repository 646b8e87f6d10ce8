#include "MetaStore/MetaStoreCache/EvictionLimitChecker.h"

#include <utility>

EvictionLimitChecker::EvictionLimitChecker(const uint64_t& timeLimitMs, const std::function<bool()>& stopCondition,
                                           Clock clock)
    : timeLimitMs_(timeLimitMs), stopCondition_(stopCondition), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void EvictionLimitChecker::Start() { startTime_ = clock_(); }

bool EvictionLimitChecker::IsLimitReached() {
  if (stopCondition_()) return true;
  if (!timeLimitArmed_ || timeLimitMs_ == 0) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_() - startTime_).count();
  return elapsed > 0 && static_cast<uint64_t>(elapsed) > timeLimitMs_ * 1000;
}
