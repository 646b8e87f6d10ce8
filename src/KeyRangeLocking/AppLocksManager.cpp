#include "KeyRangeLocking/AppLocksManager.h"

#include <array>
#include <sstream>

#include "Common/Utils/ScopedAction.h"
#include "KeyRangeLocking/ClientLock.h"
#include "KeyRangeLocking/FileLockKeys.h"

namespace {

using KeyRangeLocking::LockType;
using KeyRangeLocking::VisitCondition;

bool OnTarget(const KeyRangeLocking::LockedInterval& interval, const ClientLock& lock) {
  const ConstTuple start = interval.Start();
  if (FileLockKeys::GetFileId(start) != lock.fileId) {
    return false;
  }
  if (!FileLockKeys::IsBytePosition(start)) {
    return !lock.range;
  }
  return lock.range && lock.range->start == FileLockKeys::GetPosition(start) &&
         lock.range->end == FileLockKeys::GetPosition(interval.End());
}

}  // namespace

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
  for (LockType type : kStrongestFirst) {
    bool found = false;
    BagOf(type).Visit([&](const LockedInterval& held) {
      found = OnTarget(held, lock);
      return found ? VisitCondition::Stop : VisitCondition::Continue;
    });
    if (found) {
      return type;
    }
  }
  return LockType::Nil;
}
