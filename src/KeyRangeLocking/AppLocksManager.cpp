#include "KeyRangeLocking/AppLocksManager.h"

#include <array>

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
  return LockReadingUnderOwnWrite(interval, type);
}

bool AppLocksManager::MayLock(const LockedInterval& interval, LockType type) const {
  return MayLockReadingUnderOwnWrite(interval, type);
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
