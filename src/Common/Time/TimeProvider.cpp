/*
 * Reads the process-wide steady clock afresh on each call.
 */
#include "Common/Time/TimeProvider.h"

#include "Common/Time/Utils/TimeUtils.h"

int64_t SteadyTimeProvider::Now() { return SteadyClockNow(); }
