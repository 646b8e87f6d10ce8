// The client locks of one kelsum file, as the file-locking stored procedures
// keep them: a lock manager whose intervals are persisted as client-lock
// records, in which a node never conflicts with itself and re-locking the
// same keys replaces the node's level (upgrade or downgrade alike).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "KeyRangeLocking/LockingManager.h"

class TupleKeyStore;

/// Intervals: owner LockOwner::ForNode(node), keys MakeIntervalKeys of the
/// client lock, lockTime that of the request. Each bag writes the interval's
/// ClientLockRecord when it gains it and deletes it when it loses it, while
/// the store is set (null while the state is being rebuilt).
///
/// Used by the one actor that runs the file-locking stored procedures; takes
/// no locks. Store errors pass through; every bag keeps exactly the
/// intervals whose records the store holds.
class ClientLockIntervalsManager : public KeyRangeLocking::LockingManager<KeyRangeLocking::LockedInterval> {
 public:
  using LockType = KeyRangeLocking::LockType;
  using LockedInterval = KeyRangeLocking::LockedInterval;

  struct AcquireLockResult {
    bool acquired = false;
    /// The conflicting interval with the smallest lockTime; null when
    /// acquired. Valid until the manager changes.
    const LockedInterval* conflict = nullptr;
  };

  /// `store` is not owned and may be null (nothing is written then).
  explicit ClientLockIntervalsManager(TupleKeyStore* store);
  ~ClientLockIntervalsManager() override;

  /// A bag of `type` persisted into `store` as client-lock records, holding
  /// `intervals` (written by nobody: their records exist already).
  static Bag CreateLockedIntervalsBag(TupleKeyStore* store, LockType type, std::vector<LockedInterval> intervals);

  /// Grants `type` (ConcurrentRead to Exclusive) when no other node holds a
  /// conflicting overlapping interval, replacing the node's own interval
  /// with these keys at whatever level. Any other type throws
  /// std::out_of_range "Invalid lock type": there is no sense in which Nil
  /// could be granted here (a demotion to Nil is an unlock).
  AcquireLockResult Lock(const LockedInterval& interval, LockType type);
  /// Removes the owner's interval with these keys, then, unless `type` is
  /// Nil, adds it at `type` when no other node's interval conflicts.
  void LockOverride(const LockedInterval& interval, LockType type);

  /// True for every interval held by `node`.
  static std::function<bool(const LockedInterval&)> MakeOurNodeExclusionFunc(NodeId node);

  /// The level at which exactly this interval (same owner and keys) is held;
  /// the strongest if several.
  std::optional<LockType> GetLockTypeForInterval(const LockedInterval& interval) const;
  /// Adds without conflict check and without writing (used while rebuilding).
  /// A type outside ConcurrentRead..Exclusive throws std::out_of_range.
  void RestoreInterval(const LockedInterval& interval, LockType type);
  /// Removes the owner's interval with exactly these keys, whatever its level.
  void UnlockInterval(const LockedInterval& interval);

  bool HasLocks() const;
  /// Interval counts in the order Exclusive, ConcurrentRead, ConcurrentWrite,
  /// ProtectedRead, ProtectedWrite.
  std::array<uint64_t, 5> GetLockCounts() const;
  uint64_t GetTotalLockCount() const;

  /// Binds the manager and its bags to `store` (not owned); nothing is
  /// written for the intervals already held.
  void SetStore(TupleKeyStore* store);
  TupleKeyStore* GetStore() const { return store_; }

 private:
  TupleKeyStore* store_;
};
