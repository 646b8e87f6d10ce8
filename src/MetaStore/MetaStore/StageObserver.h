// The stage interface through which a stage above the synchroniser hears of
// the entries the synchroniser took in from the hub, whatever way they came:
// a pulled transaction, a fetched range or a conflict's resolution.
#pragma once

#include <memory>
#include <vector>

#include "MetaStore/Common/MetaStoreUpdates.h"

/// Called on the store's actor, after the entries are committed.
class StageObserver {
 public:
  virtual ~StageObserver() = default;
  /// Each entry: put or delete, the key, the value it now has and, where
  /// there was one, the value it replaced.
  virtual void OnUpdatesApplied(std::vector<std::shared_ptr<MetaStoreUpdate>> updates) = 0;
};
