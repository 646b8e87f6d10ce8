// The key-range locking service as its users reach it (the configuration
// manager among them): the request records and the operations they call. The
// locking service and its client proxy implement the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MutableBuffer.h"

namespace KeyRangeLocking {

/// One-byte lock mode.
enum class LockType : uint8_t {
  Nil = 0,
  ConcurrentRead = 1,
  ConcurrentWrite = 2,
  ProtectedRead = 3,
  ProtectedWrite = 4,
  Exclusive = 5,
};

/// Who holds a lock: a node, and a holder within it (0 for the node itself).
struct LockOwner {
  NodeId nodeId = 0;
  uint64_t lockId = 0;

  static LockOwner ForNode(NodeId node) { return LockOwner{node, 0}; }
  friend bool operator==(const LockOwner&, const LockOwner&) = default;
};

/// One range to lock. Owns copies of its two encoded keys (both inclusive).
struct LockRangeParams {
  LockOwner owner;
  LockType lockType = LockType::Nil;
  MutableBuffer start;
  MutableBuffer end;
  /// Handed to the service with the range.
  uint64_t retentionTime = 60;
};

/// One range to release.
struct UnlockRangeParams {
  LockOwner owner;
  MutableBuffer start;
  MutableBuffer end;
};

/// The most ranges one lock request may hold: a request is decided in one
/// turn of the service, which serves no other node meanwhile. Ranges of one
/// owner that overlap each other cost the service a walk past each other,
/// so a request of n nested ranges costs n^2/2 steps: at this bound a few
/// tens of milliseconds. More is refused with InvalidArgumentException "Too
/// many ranges in one lock request" before anything is locked.
inline constexpr size_t kMaxRangesPerLock = 1000;
inline constexpr char kTooManyRangesText[] = "Too many ranges in one lock request";

/// One lock request: every range, locked together.
struct LockParams {
  std::vector<LockRangeParams> ranges;
  /// How long, in seconds, a refused lock is retried; 0 = one attempt.
  int64_t waitTime = 0;
  /// Time-out of each attempt in seconds; 0 = the service's default.
  int64_t timeout = 0;
};

struct LockResult {
  /// Whether every range was locked.
  bool granted = false;
  explicit operator bool() const { return granted; }
};

/// The key-range locking service (on a client, its proxy to the hub).
class KeyRangeLockingBase {
 public:
  virtual ~KeyRangeLockingBase() = default;
  /// A request that cannot be sent fails with TransportException
  /// "Transport failure.".
  virtual LockResult Lock(const LockParams& params) = 0;
  /// Releases every lock of the node.
  virtual void Unlock(NodeId node) = 0;
  /// Releases every lock of the owner.
  virtual void Unlock(const LockOwner& owner) = 0;
  /// Releases those ranges of their owners.
  virtual void UnlockRanges(const std::vector<UnlockRangeParams>& ranges) = 0;
  /// Everything locked, in the service's order.
  virtual std::vector<LockRangeParams> ListLockedRanges() = 0;
  /// Keeps the node's locks alive.
  virtual void RenewLock(NodeId node) = 0;
};

}  // namespace KeyRangeLocking
