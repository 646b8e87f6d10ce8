// Operations of the data cache suspend on the cache's actor while they read
// and write pages; those on overlapping block ranges of one object must not
// interleave. The lock table gives each caller a range of an object for
// itself: a caller whose range overlaps a held one waits on that lock's event
// and looks again when it is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "Actors/ActorEvent.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"

class ResumableActor;

namespace BlockStore {

/// Exclusive block-range locks per object, used on the owner actor only.
/// There is no queue per range: a caller that finds no conflicting lock takes
/// its range at once, even before woken waiters have run.
class ObjectLockTable {
 public:
  explicit ObjectLockTable(ResumableActor* owner) : owner_(owner) {}
  /// A table of whichever resumable actor runs the locking call: for stages
  /// that are served by an actor but do not know it.
  ObjectLockTable() = default;

  ObjectLockTable(const ObjectLockTable&) = delete;
  ObjectLockTable& operator=(const ObjectLockTable&) = delete;

  /// Returns once the caller holds the (non-empty) range; parks the calling
  /// call while an overlapping range of the object is held.
  void Lock(const ExtendedObjectId& objectId, const BlockInterval& range);
  /// Gives the range back and wakes its waiters in the order they came.
  void Unlock(const ExtendedObjectId& objectId, const BlockInterval& range);

  /// Objects with a lock or a waiter.
  size_t GetObjectCount() const { return objects_.size(); }
  /// Whether a held range of the object overlaps the range.
  bool IsLocked(const ExtendedObjectId& objectId, const BlockInterval& range) const;

 private:
  // a before b when a ends at or before b's start: overlapping ranges are
  // equal, so no two held ranges overlap.
  struct RangeLess {
    bool operator()(const BlockInterval& a, const BlockInterval& b) const { return a.end <= b.first; }
  };
  struct ObjectLocks {
    // Each held range's event, set when it is given back; none until a
    // caller waits for it.
    std::map<BlockInterval, std::shared_ptr<ActorEvent>, RangeLess> locks;
    uint64_t waiters = 0;
  };

  using ObjectMap = std::map<ExtendedObjectId, ObjectLocks>;
  using LockMap = decltype(ObjectLocks::locks);

  // The object's entry, made from the spare node when there is one.
  ObjectLocks& EntryOf(const ExtendedObjectId& objectId);

  ResumableActor* owner_ = nullptr;
  ObjectMap objects_;
  // The last entry and the last range taken out, kept for the next lock:
  // most callers lock one range of one object and give it back before the
  // next comes, so each would otherwise make and free both nodes. Their
  // contents are replaced before use (a spare entry holds no range and no
  // waiter, a spare range no event).
  ObjectMap::node_type spareObject_;
  LockMap::node_type spareLock_;
};

/// Holds one range of a table until it is destroyed (also by an exception);
/// a guard of an empty range or without a table holds nothing.
class AwaitableBlockRangeGuard {
 public:
  AwaitableBlockRangeGuard() = default;
  /// Locks the range unless it is empty.
  AwaitableBlockRangeGuard(ObjectLockTable* table, const ExtendedObjectId& objectId, const BlockInterval& range);
  ~AwaitableBlockRangeGuard();

  AwaitableBlockRangeGuard(AwaitableBlockRangeGuard&& other) noexcept;
  AwaitableBlockRangeGuard& operator=(AwaitableBlockRangeGuard&& other) noexcept;
  AwaitableBlockRangeGuard(const AwaitableBlockRangeGuard&) = delete;
  AwaitableBlockRangeGuard& operator=(const AwaitableBlockRangeGuard&) = delete;

  /// Gives the range back now; the guard holds nothing afterwards.
  void Release() noexcept;
  bool HoldsLock() const { return table_ != nullptr && !range_.IsEmpty(); }

 private:
  ObjectLockTable* table_ = nullptr;
  ExtendedObjectId objectId_;
  BlockInterval range_;
};

}  // namespace BlockStore
