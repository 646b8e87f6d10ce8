#include "Python/PythonDataStoresManager.h"

#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"

namespace PythonModule {

namespace {

using KeyRangeLocking::KeyRangeLockingBase;
using KeyRangeLocking::LockOwner;

constexpr char kConfigManager[] = "ClientConfigManager";
// Mailbox priority of the lock calls, ahead of the locking proxy's other
// traffic.
constexpr MessagePriority kLockPriority = 5;
constexpr int64_t kLockWaitSeconds = 30;
constexpr uint64_t kRangeRetention = 60;

}  // namespace

PythonDataStoresManager::PythonDataStoresManager(ActorSystem* actorSystem, NodeId localNodeId,
                                                 ActorRef keyRangeLocking)
    : KeyStoreProxyHolder(actorSystem),
      ::PythonDataStoresManager(keyStoreOwner.get()),
      actorSystem_(actorSystem),
      localNodeId_(localNodeId),
      keyRangeLocking_(std::move(keyRangeLocking)) {}

PythonDataStoresManager::~PythonDataStoresManager() = default;

LockOwner PythonDataStoresManager::LockDataStoresRange() const {
  if (keyRangeLocking_ == nullptr) {
    ORVIK_THROW(InitException());
  }
  const LockOwner owner{localNodeId_, nextLockId_.fetch_add(1)};
  MutableBufferPair range = ExternalFileRecords::KindRange(ExternalFileRecords::kDataStoreKind);
  KeyRangeLocking::LockRangeParams lock;
  lock.owner = owner;
  lock.lockType = KeyRangeLocking::LockType::Exclusive;
  lock.start = std::move(range.first);
  lock.end = std::move(range.second);
  lock.retentionTime = kRangeRetention;
  KeyRangeLocking::LockParams params;
  params.ranges.push_back(std::move(lock));
  params.waitTime = kLockWaitSeconds;
  params.timeout = 0;
  if (!CallExternal(kLockPriority, keyRangeLocking_, &KeyRangeLockingBase::Lock, params)) {
    ORVIK_THROW(LockingException("Failed to acquire data stores lock"));
  }
  return owner;
}

void PythonDataStoresManager::UnlockDataStoresRange(const LockOwner& owner) const {
  if (keyRangeLocking_ == nullptr) {
    ORVIK_THROW(InitException());
  }
  MutableBufferPair range = ExternalFileRecords::KindRange(ExternalFileRecords::kDataStoreKind);
  std::vector<KeyRangeLocking::UnlockRangeParams> ranges(1);
  ranges[0].owner = owner;
  ranges[0].start = std::move(range.first);
  ranges[0].end = std::move(range.second);
  CallExternal(kLockPriority, keyRangeLocking_, &KeyRangeLockingBase::UnlockRanges, std::move(ranges));
}

bool PythonDataStoresManager::IsExternalFilesEnabled() const {
  const ActorRef manager = actorSystem_->GetActorRef(kConfigManager);
  if (manager == nullptr) {
    return false;
  }
  Config::Setting setting;
  if (!CallExternal(0, manager, &ConfigManagerBase::GetSetting, std::string("FileSystem"),
                    std::string("ExternalFilesEnabled"), ConfigManagerBase::GetSettingScope::Effective, &setting)) {
    return false;
  }
  // 0 is unset and 2 switched off after having been on: only 1 enables, as
  // the file-system actor reads the same setting.
  return setting.GetUInt32() == 1;
}

void PythonDataStoresManager::PutSingle(const ConstTuple& key, const ConstTuple& value) const {
  std::shared_ptr<TupleWriteBatch> batch = keyStoreOwner->CreateWriteBatch();
  batch->Put(key, value);
  keyStoreOwner->Commit(std::move(batch));
}

DataStoresLock::~DataStoresLock() {
  try {
    manager_.UnlockDataStoresRange(owner_);
  } catch (...) {
    // The lease at the hub ends a lock whose release was lost.
  }
}

}  // namespace PythonModule
