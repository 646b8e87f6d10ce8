// How the evictor has itself called back: the cache stage posts the eviction
// call to its own actor, which answers it with the stage's EvictMetadata.
#pragma once

#include <cstdint>

/// Served by the cache stage. Both calls only post a message to the
/// metadata store's actor and return at once; the eviction call never runs
/// inside the operation that posted it.
class CacheEvictorControl {
 public:
  virtual ~CacheEvictorControl() = default;
  /// The eviction call, delivered after `delayMs` milliseconds.
  virtual void ScheduleEviction(uint64_t delayMs) = 0;
  /// The eviction call, delivered as soon as the actor gets to it.
  virtual void RequestEviction() = 0;
};
