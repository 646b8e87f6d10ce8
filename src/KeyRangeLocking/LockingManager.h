// The in-process lock table of one locking domain: granted intervals kept in
// five bags, one per lock type, decided by the compatibility table of the
// lock modes. Each bag can mirror its intervals into a tuple key store, so a
// subclass that persists can rebuild its state after a restart.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyRangeLocking/LockedInterval.h"

class TupleKeyStore;
class TupleRange;

namespace KeyRangeLocking {

enum class VisitCondition : uint8_t { Continue = 0, Stop = 1 };

/// The intervals of one lock type, in the order they were added, optionally
/// mirrored into a store: while a store is set, every interval held has its
/// record there. Memory and store change together: a record write or delete
/// that fails leaves the bag's intervals as they were and passes the store's
/// exception on. The bag never reads the store.
///
/// Used by the one owner of its manager; takes no locks. Visitors and
/// predicates must not change the bag they are given.
template <typename LockedIntervalT>
class LockedIntervalsBag {
 public:
  using Visitor = std::function<VisitCondition(const LockedIntervalT&)>;
  using RemovePred = std::function<bool(const LockedIntervalT&)>;
  /// The stored record of an interval: key, then value.
  using MakeRecord = std::function<std::pair<Tuple, Tuple>(const LockedIntervalT&)>;

  /// Not persisted, empty.
  LockedIntervalsBag() = default;
  /// Persisted into `store` (not owned; null: not persisted) with records of
  /// `makeRecord`, holding `initial` (whose records must be in the store
  /// already: nothing is written for them).
  LockedIntervalsBag(TupleKeyStore* store, MakeRecord makeRecord,
                     std::vector<LockedIntervalT> initial = {});
  /// As above over a store the bag owns and destroys with itself.
  LockedIntervalsBag(std::unique_ptr<TupleKeyStore> ownedStore, MakeRecord makeRecord,
                     std::vector<LockedIntervalT> initial = {});
  ~LockedIntervalsBag();

  LockedIntervalsBag(LockedIntervalsBag&&) noexcept;
  LockedIntervalsBag& operator=(LockedIntervalsBag&&) noexcept;
  LockedIntervalsBag(const LockedIntervalsBag&) = delete;
  LockedIntervalsBag& operator=(const LockedIntervalsBag&) = delete;

  /// Calls the visitor on each interval in order until it answers Stop.
  void Visit(const Visitor& visitor) const;
  /// Appends a copy and writes its record (one batch) when persisted.
  void AddInterval(const LockedIntervalT& interval);
  /// Removes the first interval the predicate holds for, with its record.
  /// False, and no change, when there is none. The rest keep their order.
  bool RemoveFirstInterval(const RemovePred& predicate);
  /// Removes every interval the predicate holds for, deleting their records
  /// in one batch; the rest keep their order. Returns how many went.
  uint64_t RemoveAllIntervals(const RemovePred& predicate);

  /// Binds the bag to another store (not owned; null: not persisted). Writes
  /// nothing for the intervals held.
  void SetStore(TupleKeyStore* store);

  const std::vector<LockedIntervalT>& Intervals() const { return intervals_; }
  size_t Size() const { return intervals_.size(); }
  bool Empty() const { return intervals_.empty(); }

 private:
  void PersistInterval(const LockedIntervalT& interval);
  void DeletePersistedInterval(const LockedIntervalT& interval);
  void DeletePersistedIntervals(const std::vector<const LockedIntervalT*>& intervals);

  // Destroyed in this order from the bottom up: intervals, record maker,
  // owned store.
  std::unique_ptr<TupleKeyStore> ownedStore_;
  TupleKeyStore* store_ = nullptr;
  MakeRecord makeRecord_;
  std::vector<LockedIntervalT> intervals_;
};

/// The lock table: decides requests by the compatibility table (and an
/// optional exclusion predicate of the caller naming intervals that must not
/// count as conflicts), releases by owner, node, exact range or overlapping
/// range, lists and describes what is held. Unlocks walk the types from
/// Exclusive down; listings and descriptions go from ConcurrentRead up.
///
/// A refused lock is the answer false, never an exception. Exceptions come
/// only from the stores of persisted bags and pass on unchanged; each bag
/// keeps exactly the intervals whose records its store holds (a call that
/// changes several bags may have changed those before the failing one).
///
/// Used by one owner (an actor, or one stored-procedure run) at a time;
/// takes no locks. At trace level every state-changing call logs what was
/// asked and the whole state before and after.
template <typename LockedIntervalT>
class LockingManager : public Logger {
 public:
  using Bag = LockedIntervalsBag<LockedIntervalT>;
  using RemovePred = typename Bag::RemovePred;
  using LockedRange = std::pair<LockedIntervalT, LockType>;

  /// Five empty bags without store.
  LockingManager();
  virtual ~LockingManager();

  LockingManager(const LockingManager&) = delete;
  LockingManager& operator=(const LockingManager&) = delete;

  /// Grants the interval at `type` when no interval of a conflicting type
  /// overlaps it (intervals for which `exclude` holds do not count). Nil is
  /// granted at once and stores nothing; a type above Exclusive throws
  /// std::out_of_range before anything is looked at.
  bool Lock(const LockedIntervalT& interval, LockType type, const RemovePred& exclude = {});
  /// Whether `type` (ConcurrentRead to Exclusive) could be granted on the
  /// interval, and when not, the conflicting interval with the smallest
  /// lockTime (on equal times the one of the first type in the order
  /// ConcurrentRead .. Exclusive). The pointer is valid until the manager
  /// changes. Nil is always possible; a type above Exclusive throws
  /// std::out_of_range.
  std::pair<bool, const LockedIntervalT*> CanAcquireLock(LockType type,
                                                         const LockedIntervalT& interval,
                                                         const RemovePred& exclude = {}) const;

  /// Removes every interval of the owner (both fields).
  void Unlock(const LockOwner& owner);
  /// Removes every interval of every owner on the node; returns how many.
  uint64_t Unlock(NodeId node);
  /// Removes one interval of the owner with exactly this range, the
  /// strongest type first; false when it holds none.
  bool UnlockExactRange(const LockOwner& owner, const ConstTuple& startKey,
                        const ConstTuple& endKey);
  /// Removes every interval of the owner that overlaps the closed range,
  /// whole (nothing is split).
  void UnlockAllWithinRange(const LockOwner& owner, const TupleRange& range);

  bool HasActiveLocks(const LockOwner& owner) const;
  bool HasActiveLocks(NodeId node) const;
  /// Whether any interval of any type satisfies the predicate.
  bool HasActiveLocksImpl(const RemovePred& predicate) const;

  /// Copies of every interval with its type: types ascending, each in the
  /// order its intervals were added.
  std::vector<LockedRange> ListLockedRanges() const;
  /// The prefix, " LockingManager state:", then "\nNo locks acquired in
  /// locking manager" or, per non-empty type ascending, a line break, the
  /// type's name, " intervals: " and each interval's text and a blank.
  std::string GetLockingStateDescription(const std::string& prefix) const;

 protected:
  /// The bag of a type from ConcurrentRead to Exclusive; std::out_of_range
  /// for any other value.
  Bag& BagOf(LockType type);
  const Bag& BagOf(LockType type) const;
  /// Replaces the bag of a type, as a subclass that persists does after
  /// construction.
  void ReplaceBag(LockType type, Bag&& bag);

  /// The trace lines of a state-changing call: `describe()` (a text naming
  /// the call) and the state with the prefix "Before operation" now, and the
  /// returned guard logs the state with the prefix "After operation" however
  /// the call ends. Nothing is built unless the logger is at trace level.
  template <typename Describe>
  ScopedAction TraceCall(Describe&& describe) const {
    if (!IsEnabled(LogLevel::kTrace)) {
      return ScopedAction();
    }
    TraceBefore(describe());
    return ScopedAction([this] { TraceAfter(); });
  }

  // The bags from the strongest type down, the order of every unlock.
  std::array<Bag*, 5> StrongestFirst();

 private:
  void TraceBefore(const std::string& call) const;
  void TraceAfter() const;

  // Declaration order fixed: destroyed from the last up.
  Bag exclusive_;
  Bag concurrentRead_;
  Bag concurrentWrite_;
  Bag protectedRead_;
  Bag protectedWrite_;
  // Per requestable type (ConcurrentRead .. Exclusive), the bags of the held
  // types ConcurrentRead .. Exclusive it conflicts with; null where the two
  // are compatible. Points into this object: the bags are replaced in place.
  std::array<std::array<const Bag*, 5>, 5> conflicts_{};
};

extern template class LockedIntervalsBag<LockedInterval>;
extern template class LockingManager<LockedInterval>;

}  // namespace KeyRangeLocking
