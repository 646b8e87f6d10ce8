#include "KeyRangeLocking/ClientLockIntervalsManager.h"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "KeyRangeLocking/ClientLock.h"

namespace {

using KeyRangeLocking::LockType;

constexpr std::array<LockType, 5> kAscending = {LockType::ConcurrentRead, LockType::ConcurrentWrite,
                                                LockType::ProtectedRead, LockType::ProtectedWrite,
                                                LockType::Exclusive};

}  // namespace

ClientLockIntervalsManager::ClientLockIntervalsManager(TupleKeyStore* store) : store_(store) {
  for (LockType type : kAscending) {
    ReplaceBag(type, CreateLockedIntervalsBag(store, type, {}));
  }
}

ClientLockIntervalsManager::~ClientLockIntervalsManager() = default;

ClientLockIntervalsManager::Bag ClientLockIntervalsManager::CreateLockedIntervalsBag(
    TupleKeyStore* store, LockType type, std::vector<LockedInterval> intervals) {
  return Bag(
      store,
      [type](const LockedInterval& interval) {
        return SerializeClientLockRecord(
            ClientLockRecord{ClientLockFromIntervalKeys(interval.Start(), interval.End()), interval.owner.nodeId,
                             type, interval.lockTime});
      },
      std::move(intervals));
}

std::function<bool(const KeyRangeLocking::LockedInterval&)> ClientLockIntervalsManager::MakeOurNodeExclusionFunc(
    NodeId node) {
  return [node](const LockedInterval& interval) { return interval.owner.nodeId == node; };
}

ClientLockIntervalsManager::AcquireLockResult ClientLockIntervalsManager::Lock(const LockedInterval& interval,
                                                                               LockType type) {
  ORVIK_PROFILE_FUNCTION();
  if (type < LockType::ConcurrentRead || type > LockType::Exclusive) {
    ORVIK_THROW(std::out_of_range("Invalid lock type"), static_cast<unsigned>(type));
  }
  const ScopedAction after = TraceCall([&] {
    std::ostringstream text;
    text << "Lock called for " << interval.owner << " startKey " << interval.Start() << " endKey " << interval.End()
         << " lock type " << type;
    return text.str();
  });
  const auto [acquired, conflict] = CanAcquireLock(type, interval, MakeOurNodeExclusionFunc(interval.owner.nodeId));
  if (acquired) {
    LockOverride(interval, type);
  }
  ORVIK_LOG_DEBUG(*this, "Lock result " << (acquired ? 1 : 0));
  return {acquired, conflict};
}

void ClientLockIntervalsManager::LockOverride(const LockedInterval& interval, LockType type) {
  ORVIK_PROFILE_FUNCTION();
  UnlockInterval(interval);
  if (type == LockType::Nil) {
    return;
  }
  LockingManager::Lock(interval, type, MakeOurNodeExclusionFunc(interval.owner.nodeId));
}

std::optional<KeyRangeLocking::LockType> ClientLockIntervalsManager::GetLockTypeForInterval(
    const LockedInterval& interval) const {
  for (auto it = kAscending.rbegin(); it != kAscending.rend(); ++it) {
    if (BagOf(*it).FirstWithRange(interval.Start(), interval.End(), [&](const LockedInterval& held) {
          return held.owner == interval.owner;
        }) != nullptr) {
      return *it;
    }
  }
  return std::nullopt;
}

void ClientLockIntervalsManager::RestoreInterval(const LockedInterval& interval, LockType type) {
  // The index check of std::array names the offending value.
  const LockType checked = kAscending.at(static_cast<size_t>(type) - 1);
  BagOf(checked).AddInterval(interval);
}

void ClientLockIntervalsManager::UnlockInterval(const LockedInterval& interval) {
  UnlockExactRange(interval.owner, interval.Start(), interval.End());
}

bool ClientLockIntervalsManager::HasLocks() const { return GetTotalLockCount() != 0; }

std::array<uint64_t, 5> ClientLockIntervalsManager::GetLockCounts() const {
  return {BagOf(LockType::Exclusive).Size(), BagOf(LockType::ConcurrentRead).Size(),
          BagOf(LockType::ConcurrentWrite).Size(), BagOf(LockType::ProtectedRead).Size(),
          BagOf(LockType::ProtectedWrite).Size()};
}

uint64_t ClientLockIntervalsManager::GetTotalLockCount() const {
  uint64_t total = 0;
  for (uint64_t count : GetLockCounts()) {
    total += count;
  }
  return total;
}

void ClientLockIntervalsManager::SetStore(TupleKeyStore* store) {
  store_ = store;
  for (LockType type : kAscending) {
    BagOf(type).SetStore(store);
  }
}
