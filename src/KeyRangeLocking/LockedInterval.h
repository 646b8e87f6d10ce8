// The vocabulary every lock manager speaks: the text forms and order of the
// lock modes and owners of the key-range locking interface, and the locked
// interval, one lock of one owner on a closed range of encoded tuple keys.
#pragma once

#include <iosfwd>
#include <string_view>

#include "Common/Buffers/MutableBuffer.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"

class ConstTuple;

namespace KeyRangeLocking {

/// "Nil", "ConcurrentRead", "ConcurrentWrite", "ProtectedRead",
/// "ProtectedWrite", "Exclusive"; an empty text for any other value.
std::string_view LockTypeName(LockType type);

/// Whether two locks of different owners on overlapping ranges may coexist.
/// Symmetric; Nil is compatible with everything.
bool AreCompatible(LockType requested, LockType held);

/// Whether a holder of `strong` keeps out every lock a holder of `weak`
/// does: ConcurrentWrite and ProtectedRead cover neither each other.
bool Covers(LockType strong, LockType weak);
/// The weakest level that covers both: ProtectedWrite for ConcurrentWrite
/// and ProtectedRead, else the stronger of the two. Never below either in
/// number either.
LockType Join(LockType a, LockType b);

/// Writes LockTypeName.
std::ostream& operator<<(std::ostream& stream, LockType type);

/// By node, then by lockId, both as unsigned numbers.
bool operator<(const LockOwner& a, const LockOwner& b);

/// "NodeId: <node> LockId: <lockId>", both in decimal.
std::ostream& operator<<(std::ostream& stream, const LockOwner& owner);

/// One granted lock: its owner and a closed range [startKey, endKey] of
/// encoded tuples, compared in the case-sensitive tuple order. The lock type
/// is not part of it: the container that holds the interval gives it. Owns
/// copies of its keys; a plain value.
struct LockedInterval {
  LockOwner owner;
  MutableBuffer startKey;
  MutableBuffer endKey;
  /// Nanoseconds since the Unix epoch on the system clock when the lock was
  /// taken, as its creator sets it; 0 where the creator sets none.
  uint64_t lockTime = 0;

  LockedInterval() = default;
  LockedInterval(const LockOwner& lockOwner, const ConstTuple& start, const ConstTuple& end, uint64_t time = 0);

  /// Whether the two closed ranges share at least one key. Owners and
  /// lockTime play no part. Symmetric.
  bool Intersects(const LockedInterval& other) const;
  /// Equal start keys and equal end keys; owners play no part.
  bool SameRange(const LockedInterval& other) const;

  ConstTuple Start() const;
  ConstTuple End() const;
};

/// Same owner and the same range; lockTime is ignored.
bool operator==(const LockedInterval& a, const LockedInterval& b);

/// "Interval [<start tuple>, <end tuple>] LockOwner <owner>".
std::ostream& operator<<(std::ostream& stream, const LockedInterval& interval);

}  // namespace KeyRangeLocking
