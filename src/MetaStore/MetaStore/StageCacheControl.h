// The stage interfaces through which the store steers the stage that caches
// metadata: going offline, eviction, dropping what is cached, fetching a
// range on request, and the work the client's actor runs on the stage's
// behalf (eviction passes and access-time flushes it posted to itself).
#pragma once

#include <cstdint>
#include <functional>

#include "MetaStore/Common/BoxedRange.h"

/// Served by the cache stage on its store's actor.
class StageCacheControl {
 public:
  virtual ~StageCacheControl() = default;
  /// Offline: reads are served from local data only and updates register
  /// what they touch instead of fetching it. Going offline waits until every
  /// fetch still outstanding has ended.
  virtual void SetOfflineMode(bool offline) = 0;
  virtual void SetEvictorEnabled(bool enabled) = 0;
  /// Evicts everything that can be fetched again, at once.
  virtual void DropCache() = 0;
  virtual uint64_t GetPinnedRangeCount() = 0;
  /// Brings the range into the cache and returns once it is there (at once
  /// while not connected); then asks the next stage below that caches.
  virtual void FetchRange(const BoxedRange& range) = 0;
  /// The periodic flush of recorded access times, which posts the next one.
  virtual void FlushAccessTimes() = 0;
};

/// Eviction as the store's users and the client's actor drive it.
class StageEvictionControl {
 public:
  virtual ~StageEvictionControl() = default;
  /// Off: a cycle over the cached ranges ends at those cached before now.
  virtual void SetContinuousEviction(bool continuous) = 0;
  /// One eviction pass, when one is due; the call the stage posts to its
  /// actor comes back here.
  virtual void EvictMetadata() = 0;
  /// `callback` hears of each evicted range that `filter` accepts; returns
  /// the registration's id.
  virtual uint32_t RegisterEvictionObserver(std::function<bool(const BoxedRange&)> filter,
                                            std::function<void(const BoxedRange&)> callback) = 0;
  virtual void DeregisterEvictionObserver(uint32_t id) = 0;
};
