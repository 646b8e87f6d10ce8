// The cache's logical clock and its stale marking, served by the evictor to
// the accessor, the registry and the prefetch manager.
#pragma once

#include <cstdint>

#include "MetaStore/Interface/MetaStoreFwd.h"

/// A cache time is not wall-clock time: it is a counter that every fetch,
/// refresh and registration draws from, so ranges can be ordered by when they
/// were last cached. Fetches in progress lock the time they drew so that
/// nothing cached at or after it is evicted under them.
///
/// Threading: the metadata store's actor only.
class CacheTimeManager {
 public:
  virtual ~CacheTimeManager() = default;
  /// Returns the current time and advances the clock by one.
  virtual uint64_t NextCacheTime() = 0;
  /// The current time, not advanced.
  virtual uint64_t GetCacheTime() const = 0;
  /// Protects every range cached at or after `time` from eviction until the
  /// matching unlock. Locking a time twice has no further effect.
  virtual void LockCacheTime(uint64_t time) = 0;
  virtual void UnlockCacheTime(uint64_t time) = 0;
  /// True while a request to treat the cache as stale is being carried out;
  /// a completely fetched range then takes a new cache time.
  virtual bool HasStaleTime() const = 0;
};

/// Treating everything cached so far as stale.
class StaleCachedRanges {
 public:
  virtual ~StaleCachedRanges() = default;
  /// Marks every range cached up to now as stale: it is refreshed before its
  /// next read and evicted by the next stale pass.
  virtual void MarkAllStale() = 0;
  virtual bool IsStale(const BoxedRange& range) const = 0;
};
