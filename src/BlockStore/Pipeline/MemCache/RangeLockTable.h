// Block-range locks per object for the calls of one resumable actor: a
// fetch holds its range until its blocks are in memory, so that an
// overlapping fetch waits and then finds them there.
#pragma once

#include <list>
#include <map>
#include <memory>

#include "Actors/WaiterList.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Pipeline/Common/BlockHelpers.h"

namespace BlockStore {

/// Used only on the owner actor's turns; waiting parks the running call.
class RangeLockTable {
 public:
  /// Whether a held range of the object overlaps [first, end).
  bool IsLocked(const ExtendedObjectId& objectId, BlockInterval range) const;
  /// Waits until no held range of the object overlaps the range, then holds
  /// it. An empty range is neither waited for nor held.
  void Lock(const ExtendedObjectId& objectId, BlockInterval range);
  /// Gives a held range back and wakes the calls that wait for it.
  void Unlock(const ExtendedObjectId& objectId, BlockInterval range);

 private:
  struct Held {
    BlockInterval range;
    std::shared_ptr<WaiterList> waiters;
  };
  struct Less {
    bool operator()(const ExtendedObjectId& a, const ExtendedObjectId& b) const {
      if (!(a.objectId == b.objectId)) {
        return a.objectId < b.objectId;
      }
      return a.snapshotId < b.snapshotId;
    }
  };

  /// The held range overlapping [first, end), if any.
  std::shared_ptr<WaiterList> FindOverlap(const ExtendedObjectId& objectId, BlockInterval range) const;

  std::map<ExtendedObjectId, std::list<Held>, Less> held_;
};

}  // namespace BlockStore
