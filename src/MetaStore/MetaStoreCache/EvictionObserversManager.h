// The observers that hear about ranges the evictor removed from the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "MetaStore/Common/BoxedRange.h"

struct EvictionObserver {
  uint32_t id = 0;
  std::function<void(const BoxedRange&)> callback;
  /// Only ranges it accepts reach the callback.
  std::function<bool(const BoxedRange&)> filter;
};

/// Observers in registration order, with ids that are never reused.
///
/// Threading: on the metadata store's actor only; no locks. Callbacks run
/// on the caller's stack; one that throws ends the notification and the
/// exception passes to the caller.
class EvictionObserversManager {
 public:
  /// Appends the observer; its id, counted from 1.
  uint32_t RegisterEvictionObserver(std::function<bool(const BoxedRange&)> filter,
                                    std::function<void(const BoxedRange&)> callback);
  /// Removes the observer; an id that no observer has fails with
  /// InvalidArgumentException "Invalid registration id".
  void DeregisterEvictionObserver(uint32_t id);
  /// Calls, in order, every observer whose filter accepts the range.
  void NotifyEvicted(const BoxedRange& range);

 private:
  uint32_t nextId_ = 1;
  std::vector<EvictionObserver> observers_;
};
