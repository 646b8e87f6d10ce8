#include "Common/Time/MonotonicClock.h"

#include "Common/Time/Utils/TimeUtils.h"

int64_t MonotonicClock::Now() { return SteadyClockNow() / 1000; }

std::unique_ptr<MonotonicClockBase> CreateMonotonicClock(const std::string& /*name*/) {
  return std::make_unique<MonotonicClock>();
}
