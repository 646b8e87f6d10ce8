#include "KeyRangeLocking/AppLocksManager.h"

#include <array>
#include <sstream>

#include "Common/Utils/ScopedAction.h"
#include "KeyRangeLocking/ClientLock.h"
#include "KeyRangeLocking/FileLockKeys.h"

AppLocksManager::AppLocksManager() = default;
AppLocksManager::~AppLocksManager() = default;

bool AppLocksManager::Lock(const LockedInterval& interval, LockType type) {
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "Lock called for " << interval.owner << " startKey " << interval.Start() << " endKey " << interval.End()
         << " lock type " << type;
    return text.str();
  });
  const bool granted = MayLock(interval, type);
  if (granted && type != LockType::Nil) {
    // One lock a range and owner: unlocked once, the range is free.
    for (Bag* bag : StrongestFirst()) {
      bag->RemoveFirstWithRange(interval.Start(), interval.End(),
                                [&](const LockedInterval& held) { return held.owner == interval.owner; });
    }
    BagOf(type).AddInterval(interval);
  }
  ORVIK_LOG_DEBUG(*this, "Lock result " << (granted ? 1 : 0));
  return granted;
}

bool AppLocksManager::MayLock(const LockedInterval& interval, LockType type) const {
  return CanAcquireLock(type, interval, [&](const LockedInterval& held) { return held.owner == interval.owner; })
      .first;
}

AppLocksManager::LockType AppLocksManager::GetPrivilegeLevel(const ClientLock& lock) const {
  static constexpr std::array<LockType, 5> kStrongestFirst = {LockType::Exclusive, LockType::ProtectedWrite,
                                                              LockType::ProtectedRead, LockType::ConcurrentWrite,
                                                              LockType::ConcurrentRead};
  // Looked up by its keys, as the handles locked it: asked for every client
  // lock of every release pass, a walk of the bags would cost what all the
  // node's handles hold for each.
  const Tuple start = lock.range ? FileLockKeys::BytePositionKey(lock.fileId, lock.range->start)
                                 : FileLockKeys::WholeFileKey(lock.fileId);
  const Tuple end = lock.range ? FileLockKeys::BytePositionKey(lock.fileId, lock.range->end) : start;
  for (LockType type : kStrongestFirst) {
    if (BagOf(type).FirstWithRange(ConstTuple(start.GetRange()), ConstTuple(end.GetRange())) != nullptr) {
      return type;
    }
  }
  return LockType::Nil;
}
