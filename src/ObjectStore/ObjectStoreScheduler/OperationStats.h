// The scheduler's statistics row of one operation kind.
#pragma once

#include <cstdint>

#include "Common/Utils/Gauges.h"

struct OperationStats {
  /// Attempts currently at the store.
  uint64_t scheduled = 0;
  /// Operations started and not finished.
  uint64_t active = 0;
  uint64_t completed = 0;
  /// Each retried failure and each final failure.
  uint64_t failed = 0;
  uint64_t canceled = 0;
  uint64_t totalTimeUs = 0;
  /// Latencies in milliseconds; the last band is open upwards.
  BandedCounter<unsigned long> latencies{
      {0, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000}};
};
