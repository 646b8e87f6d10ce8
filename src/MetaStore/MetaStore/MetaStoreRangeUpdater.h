// How the stage that keeps cache ranges (the metadata cache) takes part in a
// commit: the range updates of a write batch and the pins of the cache
// interface become entries of the commit's update set before the prepare
// pass.
#pragma once

#include <cstdint>

#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/MetaStore/MetaStoreWriteBatch.h"

class MetaStoreUpdates;

/// Called by the store on its actor's turn, with the set that the following
/// prepare and commit passes carry; the stage adds to the set what the
/// ranges mean to it. Throwing ends the commit before the prepare pass.
class MetaStoreRangeUpdater {
 public:
  virtual ~MetaStoreRangeUpdater() = default;
  /// Registers (operation 1) or removes (any other) each cache range.
  virtual void UpdateRanges(const RangeUpdates& rangeUpdates, MetaStoreUpdates* updates) = 0;
  virtual void PinRange(const RangeUpdate& range, MetaStoreUpdates* updates, MetaStorePinType type) = 0;
  virtual void UnpinRange(const RangeUpdate& range, MetaStoreUpdates* updates) = 0;
  /// Removes every record of the index-1 range from this store's copy at
  /// once, below the stages that version and synchronise: nothing of it is
  /// stamped, pushed or told to observers.
  virtual void DropRange(const BoxedRange& range) = 0;
};
