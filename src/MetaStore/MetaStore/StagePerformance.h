// The figures of the stages that cache and synchronise, as the store takes
// them into its performance and information records. Declared beside the
// store so that it finds those stages by interface without depending on
// their areas.
#pragma once

#include <array>
#include <cstdint>

#include "Common/BasicTypes/Version.h"

/// The cache stage's figures, in this order: client fetches completed, failed,
/// their microseconds; prefetches completed, failed, their microseconds;
/// data sets applied for clients and for prefetches, the microseconds of
/// both applies; keys of both; cache hits (local reads included); ranges
/// and keys evicted, eviction milliseconds, stale evictions started; the
/// maximum and current cache size; the cache time; pinned and all ranges;
/// the eviction target (0 unless the store is above 80 % of its maximum).
using MetaStoreCachePerf = std::array<uint64_t, 23>;

class MetaStoreCachePerformance {
 public:
  virtual ~MetaStoreCachePerformance() = default;
  virtual MetaStoreCachePerf GetPerformance() = 0;
};

/// The synchroniser's figures, named as the store's statistics report them.
struct MetaStoreSynchronizerPerf {
  // Kept by the client synchroniser.
  uint64_t totalPushes = 0;
  uint64_t totalPushTime = 0;
  uint64_t totalPushedKeys = 0;
  uint64_t totalPulls = 0;
  uint64_t totalPullTime = 0;
  uint64_t totalPulledKeys = 0;
  /// Local sets holding at least one App key.
  uint64_t totalLocalUpdates = 0;
  /// Sets of any origin but Local.
  uint64_t totalRemoteUpdates = 0;
  /// Entries of all local sets, App keys or not.
  uint64_t totalLocalUpdateKeys = 0;
  uint64_t totalRemoteUpdateKeys = 0;
  /// Entries and bytes handed out by fetches.
  uint64_t totalFetchDataKeys = 0;
  uint64_t totalFetchDataSize = 0;
  // Kept by the hub synchroniser.
  uint64_t currentFetchDataPercentage = 0;
  Version syncTime;
};

class MetaStoreSynchronizerPerformance {
 public:
  virtual ~MetaStoreSynchronizerPerformance() = default;
  virtual MetaStoreSynchronizerPerf GetPerformance() = 0;
};
