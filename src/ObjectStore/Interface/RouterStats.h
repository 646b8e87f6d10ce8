// The read counters of the object-store router, and the interface through
// which they are asked for: the router answers it, and every stage above the
// router (the scheduler) passes the question down to it.
#pragma once

#include <cstdint>

/// The reads of one GetObject operation, by the route that served them.
struct StoreGetStats {
  uint64_t directGets = 0;
  /// Bytes of the ranges the direct reads returned.
  uint64_t directGetTotalBytes = 0;
  uint64_t cacheGets = 0;
  uint64_t cacheGetTotalBytes = 0;
  /// Cache reads that failed and were served by the direct route instead.
  uint64_t cacheGetFallbacks = 0;
  /// Cache reads after which the store reported a hit, and the others.
  uint64_t cacheHits = 0;
  uint64_t cacheMisses = 0;
  bool operator==(const StoreGetStats&) const = default;
};

/// Counters only grow while the router lives.
struct RouterStats {
  /// ObjectStore::GetObject.
  StoreGetStats objectStore;
  /// HttpObjectStore::GetObject.
  StoreGetStats httpStore;
  bool operator==(const RouterStats&) const = default;
};

class RouterStatsProvider {
 public:
  virtual ~RouterStatsProvider() = default;
  virtual RouterStats GetRouterStats() = 0;
};
