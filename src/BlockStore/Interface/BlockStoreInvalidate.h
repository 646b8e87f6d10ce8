// The invalidation the data cache serves to the stages around it: a stage
// that cannot restore a block it read, or the log store when a file's layout
// changed elsewhere, has the cache drop cached blocks so that the next read
// goes below the cache again. The cache names itself to the log store below
// it.
#pragma once

#include "Actors/Fwd.h"
#include "BlockStore/Common/BlockRequests.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

class BlockStoreInvalidate {
 public:
  virtual ~BlockStoreInvalidate() = default;
  /// With `rangeOnly` only the interval [first, end) of the file, else the
  /// whole file.
  virtual void InvalidateRange(const FileId& id, Interval<unsigned int> interval, bool rangeOnly) = 0;
};

/// Served by a stage that learns of invalidations below the cache (the log
/// store): the cache names itself at its start and clears the name at its
/// stop, so the stage never keeps the cache alive.
class InvalidationSource {
 public:
  virtual ~InvalidationSource() = default;
  /// Replaces the stage the invalidations go to; an empty reference ends
  /// them.
  virtual void SetInvalidationObserver(ActorRefWeak observer) = 0;
};

}  // namespace BlockStore
