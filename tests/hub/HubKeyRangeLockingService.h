// The hub's "KeyRangeLockingService" for tests: key-range locks of every
// node of one kelsum, decided by the key-range lock manager and held as
// leases that each node renews.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Common/Time/TimeSource.h"
#include "KeyRangeLocking/LockingManager.h"
#include "Service/ServiceBase/ServiceBase.h"

class LockMsg;
class UnlockMsg;
class ListResponseMsg;

namespace TestHub {

/// One decided LOCK request, as a test observes it.
struct KeyRangeLockDecision {
  std::string kelsumId;
  /// The node of the request's first range (0 for a request without any).
  NodeId node = 0;
  bool granted = false;
};

/// Handling (the hub's own choices; the client fixes only the messages):
/// - LOCK grants all its ranges or none. Ranges conflict by the lock-mode
///   compatibility table with every overlapping range of another owner; an
///   owner's own ranges never stand in its way, and a range it already holds
///   at the same level is not held twice. NIL ranges are granted and not
///   kept. Keys that are no valid tuples, a start above its end, or more than
///   kMaxRangesPerLock ranges fail the request as INVALID_ARGUMENT. A request
///   costs O(r log n) for r ranges of n locks held, plus the overlaps found
///   (its owner's own overlapping ranges among them).
/// - Leases: a node's locks live while the node shows itself: every LOCK of
///   the node and every RENEW_LOCK renews them all. They decay together once
///   the node's retention time (the retention_time of its latest granted
///   range, in seconds; 0 counts as 60) has passed without that; decay is
///   applied before every request is handled, so no locks are kept beyond
///   their time by a hub that idles.
/// - UNLOCK releases every field present: the node's locks, the owner's
///   locks, and per range every lock of its owner with exactly that range,
///   whatever its level. An empty UNLOCK releases nothing.
/// - LIST_LOCKED_RANGES lists the types ascending, each in the order granted,
///   with the owner's retention time.
/// - Locks are kept in memory only: a restarted hub holds none (clients
///   release and take their locks again).
///
/// Threading: one actor; `time` is read and `observer` runs in its turns.
class KeyRangeLockingService : public ServiceBase<CallableActor<>> {
 public:
  static constexpr uint64_t kDefaultRetentionSeconds = 60;

  /// `time`: its system clock times the leases (null: the machine's
  /// clocks). `observer`: told every LOCK decision before it is answered
  /// (may be empty).
  KeyRangeLockingService(KeyStackVersion keyStackVersion, std::string kelsumId, TimeSourcePtr time,
                         std::function<void(const KeyRangeLockDecision&)> observer);
  ~KeyRangeLockingService() override;

  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

 private:
  // The lock manager with the roll-back of a partly granted request.
  class Locks : public KeyRangeLocking::LockingManager<KeyRangeLocking::LockedInterval> {
   public:
    /// Removes the one interval equal to `interval` (owner and range) from
    /// the bag of `type`.
    void Remove(const KeyRangeLocking::LockedInterval& interval, KeyRangeLocking::LockType type);
    /// Whether the owner holds exactly this range at exactly this type.
    bool Holds(const KeyRangeLocking::LockedInterval& interval, KeyRangeLocking::LockType type) const;
  };

  struct Lease {
    uint64_t renewedMs = 0;
    uint64_t retentionMs = 0;
  };

  uint64_t NowMs() const;
  void DecayExpiredLeases(uint64_t nowMs);
  bool Lock(const LockMsg& lock, uint64_t nowMs);
  void Unlock(const UnlockMsg& unlock);
  void List(ListResponseMsg* list) const;
  // Forgets the leases of nodes that hold nothing any more.
  void DropIdleLeases();

  const std::string kelsumId_;
  TimeSourcePtr time_;
  std::function<void(const KeyRangeLockDecision&)> observer_;
  Locks locks_;
  std::map<NodeId, Lease> leases_;
};

}  // namespace TestHub
