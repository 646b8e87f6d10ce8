// The in-process lock table of one locking domain: granted intervals kept in
// five bags, one per lock type, decided by the compatibility table of the
// lock modes. Each bag can mirror its intervals into a tuple key store, so a
// subclass that persists can rebuild its state after a restart.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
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

/// The intervals of one lock type, optionally mirrored into a store: while a
/// store is set, every interval held has its record there. Memory and store
/// change together: a record write or delete that fails leaves the bag's
/// intervals as they were and passes the store's exception on. The bag never
/// reads the store.
///
/// The intervals are kept twice over: in the order they were added (visits,
/// listings, "the first" of every search), and in a balanced search tree by
/// start key whose nodes know the largest end below them, so that the
/// intervals overlapping a range are found in O(log n + k) of the n held and
/// the k found; an index by owner finds an owner's or a node's intervals the
/// same way. Intervals given backwards (start after end) overlap as the
/// single key of their start, and two of them never overlap each other,
/// exactly as LockedInterval::Intersects says.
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
  LockedIntervalsBag();
  /// Persisted into `store` (not owned; null: not persisted) with records of
  /// `makeRecord`, holding `initial` (whose records must be in the store
  /// already: nothing is written for them).
  LockedIntervalsBag(TupleKeyStore* store, MakeRecord makeRecord, std::vector<LockedIntervalT> initial = {});
  /// As above over a store the bag owns and destroys with itself.
  LockedIntervalsBag(std::unique_ptr<TupleKeyStore> ownedStore, MakeRecord makeRecord,
                     std::vector<LockedIntervalT> initial = {});
  ~LockedIntervalsBag();

  LockedIntervalsBag(LockedIntervalsBag&&) noexcept;
  LockedIntervalsBag& operator=(LockedIntervalsBag&&) noexcept;
  LockedIntervalsBag(const LockedIntervalsBag&) = delete;
  LockedIntervalsBag& operator=(const LockedIntervalsBag&) = delete;

  /// Calls the visitor on each interval in the order added until it answers
  /// Stop.
  void Visit(const Visitor& visitor) const;
  /// Appends a copy and writes its record (one batch) when persisted.
  void AddInterval(const LockedIntervalT& interval);
  /// Adds a copy without writing anything: its record is in the store
  /// already (another writer put it there).
  void AdoptInterval(const LockedIntervalT& interval);
  /// Removes the first interval the predicate holds for, with its record.
  /// False, and no change, when there is none. The rest keep their order.
  bool RemoveFirstInterval(const RemovePred& predicate);
  /// Removes every interval the predicate holds for, deleting their records
  /// in one batch; the rest keep their order. Returns how many went.
  uint64_t RemoveAllIntervals(const RemovePred& predicate);

  /// The first interval added that overlaps `query` (Intersects) and for
  /// which `exclude` (may be empty) does not hold; null when there is none.
  /// Valid until the bag changes.
  const LockedIntervalT* FirstOverlapping(const LockedIntervalT& query, const RemovePred& exclude = {}) const;
  /// The first interval added with exactly this start and end key for which
  /// `predicate` (may be empty) holds; null when there is none.
  const LockedIntervalT* FirstWithRange(const ConstTuple& start, const ConstTuple& end,
                                        const RemovePred& predicate = {}) const;
  /// Removes, with its record, what FirstWithRange finds; false when nothing.
  bool RemoveFirstWithRange(const ConstTuple& start, const ConstTuple& end, const RemovePred& predicate = {});
  /// As RemoveFirstWithRange, deleting nothing: another writer deleted the
  /// record already.
  bool ForgetFirstWithRange(const ConstTuple& start, const ConstTuple& end, const RemovePred& predicate = {});
  /// Removes every interval of the owner that overlaps `query`, deleting
  /// their records in one batch. Returns how many went.
  uint64_t RemoveOverlapping(const LockOwner& owner, const LockedIntervalT& query);

  bool HoldsAny(const LockOwner& owner) const;
  bool HoldsAny(NodeId node) const;
  /// Removes every interval of the owner, or of every owner on the node,
  /// deleting their records in one batch. Returns how many went.
  uint64_t RemoveOwner(const LockOwner& owner);
  uint64_t RemoveNode(NodeId node);

  /// Binds the bag to another store (not owned; null: not persisted). Writes
  /// nothing for the intervals held.
  void SetStore(TupleKeyStore* store);

  /// Copies of the intervals in the order added.
  std::vector<LockedIntervalT> Intervals() const;
  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

 private:
  struct Node {
    LockedIntervalT interval;
    uint64_t sequence = 0;
    uint64_t priority = 0;
    bool backward = false;
    // The largest key the interval covers: its end, or its start when given
    // backwards.
    MemRange coverEnd;
    // The largest coverEnd in the subtree of this node.
    MemRange subtreeEnd;
    Node* left = nullptr;
    Node* right = nullptr;
  };
  using Entries = std::map<uint64_t, Node>;
  using OwnerIndex = std::set<std::pair<LockOwner, uint64_t>>;

  Node& Insert(const LockedIntervalT& interval);
  void Erase(uint64_t sequence);
  void EraseAll(const std::vector<uint64_t>& sequences);
  void Link(Node* node);
  void Unlink(Node* node);
  template <typename Found>
  void CollectOverlapping(const LockedIntervalT& query, Found&& found) const;
  template <typename Found>
  void CollectStartingAt(const ConstTuple& start, Found&& found) const;
  const Node* FindWithRange(const ConstTuple& start, const ConstTuple& end, const RemovePred& predicate) const;
  // Removes the intervals of these index entries, with their records.
  uint64_t RemoveIndexed(typename OwnerIndex::const_iterator begin, typename OwnerIndex::const_iterator end);

  void PersistInterval(const LockedIntervalT& interval);
  void DeletePersistedInterval(const LockedIntervalT& interval);
  void DeletePersistedIntervals(const std::vector<const LockedIntervalT*>& intervals);

  // Destroyed in this order from the bottom up: intervals, record maker,
  // owned store.
  std::unique_ptr<TupleKeyStore> ownedStore_;
  TupleKeyStore* store_ = nullptr;
  MakeRecord makeRecord_;
  // By the order added; the tree's nodes live here and point into each
  // other.
  Entries entries_;
  OwnerIndex owners_;
  Node* root_ = nullptr;
  uint64_t nextSequence_ = 0;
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
  std::pair<bool, const LockedIntervalT*> CanAcquireLock(LockType type, const LockedIntervalT& interval,
                                                         const RemovePred& exclude = {}) const;

  /// Removes every interval of the owner (both fields).
  void Unlock(const LockOwner& owner);
  /// Removes every interval of every owner on the node; returns how many.
  uint64_t Unlock(NodeId node);
  /// Removes one interval of the owner with exactly this range, the
  /// strongest type first; false when it holds none.
  bool UnlockExactRange(const LockOwner& owner, const ConstTuple& startKey, const ConstTuple& endKey);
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

  /// The rule of the file-lock managers: as Lock without exclusion (the
  /// owner's own locks count too), except that an owner holding
  /// ProtectedWrite on an overlapping range may add ProtectedRead where
  /// every conflict is one of its own locks.
  /// Traced and logged as a call of "Lock".
  bool LockReadingUnderOwnWrite(const LockedIntervalT& interval, LockType type);
  /// Whether LockReadingUnderOwnWrite would grant it now; changes nothing.
  bool MayLockReadingUnderOwnWrite(const LockedIntervalT& interval, LockType type) const;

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
