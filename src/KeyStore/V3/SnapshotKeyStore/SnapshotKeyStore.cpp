#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStore.h"

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "KeyStore/Common/IteratorTupleWrapper.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotIterator.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotManager.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreAtomicCounter.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/SnapshotRecords.h"

namespace V3 {

std::function<bool(const ConstTuple&)> MakeNotificationFilter(const TupleRange& range) {
  return [begin = Tuple(ConstTuple(range.start.GetRange())),
          end = Tuple(ConstTuple(range.end.GetRange()))](const ConstTuple& key) {
    if (ConstTuple::Compare(begin, key, true) > 0) {
      return false;
    }
    return ConstTuple::Compare(key, end, true) <= 0;
  };
}

SnapshotKeyStore::SnapshotKeyStore(std::unique_ptr<VersionedKeyStore> store,
                                   std::unique_ptr<SnapshotManager> manager,
                                   std::unique_ptr<KeyStoreAtomicCounter> atomicCounter,
                                   std::function<bool(const ConstTuple&)> isSnapshotKey)
    : VersionedStoreActor(std::move(store)),
      manager_(std::move(manager)),
      atomicCounter_(std::move(atomicCounter)),
      isSnapshotKey_(std::move(isSnapshotKey)) {}

SnapshotKeyStore::~SnapshotKeyStore() = default;

// ---- Start and stop ------------------------------------------------------------

void SnapshotKeyStore::OnStart() {
  if (opened_) {
    return;
  }
  if (atomicCounter_) {
    atomicCounter_->Load();
  }
  Store().Start();
  manager_->Open();
  // From the mailbox, after the start: the cleanup may wait for the hub.
  (void)MakeQueryCall(*this, GetCurrentPriority(), GetSelf().lock(), &SnapshotCleanup::RemoveStaleSnapshots);
  observerId_ = Store().RegisterObserver(MakeNotificationFilter(MakeSnapshotsRange()), GetSelf().lock(),
                                         MetaStoreObservable::Scope::AllKeys);
  opened_ = true;
}

void SnapshotKeyStore::OnStop() {
  AwaitBackups();
  if (opened_) {
    opened_ = false;
    if (observerId_ != 0) {
      Store().DeregisterObserver(observerId_);
      observerId_ = 0;
    }
    manager_->Close();
    Store().Stop(true);
  }
  Actor::OnStop();
}

// ---- Atomic counters -------------------------------------------------------------

AtomicCounterBase& SnapshotKeyStore::Counter() const {
  if (!atomicCounter_) {
    ORVIK_THROW(InvalidStateException("No atomic counter"));
  }
  return *atomicCounter_;
}

int64_t SnapshotKeyStore::Exchange(const std::string& name, int64_t value) {
  return Counter().Exchange(name, value);
}

int64_t SnapshotKeyStore::Increment(const std::string& name, int64_t delta) {
  return Counter().Increment(name, delta);
}

int64_t SnapshotKeyStore::ClampToMin(const std::string& name, int64_t lowerBound) {
  return Counter().ClampToMin(name, lowerBound);
}

void SnapshotKeyStore::SetNodeIdReservedCount(int64_t count) { Counter().SetNodeIdReservedCount(count); }

// ---- Reads and writes -------------------------------------------------------------

std::unique_ptr<IteratorBase<ConstTuple>> SnapshotKeyStore::GetIterator(const KeyRangeQuery& query) const {
  ORVIK_PROFILE_FUNCTION();
  if (query.snapshotId == kNoSnapshotId) {
    return VersionedStoreActor::GetIterator(query);
  }
  // The snapshot iterator reads through the internal interface, which does
  // not change the store; it is released before the call returns, so no
  // snapshot read outlives the actor's turn. One fill: a read stopped by
  // maxSize must not take a further slice beyond what was asked for.
  SnapshotIterator source(const_cast<SnapshotKeyStore*>(this), query);
  return std::make_unique<IteratorTupleWrapper<Tuple, IteratorBase<ConstTuple>>>(query.maxKeys, query.maxSize,
                                                                                 &source);
}

std::unique_ptr<KeyStoreIterator> SnapshotKeyStore::GetInnerIterator(const KeyRange& range) const {
  ORVIK_PROFILE_FUNCTION();
  return Store().GetConsistentStore()->GetIterator(range);
}

std::unique_ptr<KeyStoreIterator> SnapshotKeyStore::GetSnapshotIterator(const KeyRange& range) {
  return MakePhysicalSnapshotIterator(manager_->GetSnapshotIds(), *this, range);
}

VersionVector SnapshotKeyStore::GetSnapshotVersion(uint32_t snapshotId) {
  return manager_->GetSnapshotVersion(snapshotId);
}

std::vector<uint32_t> SnapshotKeyStore::GetSnapshotChain(uint32_t snapshotId) {
  return manager_->GetSnapshotChain(snapshotId);
}

// ---- Control -----------------------------------------------------------------------

void SnapshotKeyStore::PeriodicFlush() {
  if (opened_) {
    VersionedStoreActor::PeriodicFlush();
  }
}

void SnapshotKeyStore::ClearLocalRange(const KeyRangeQuery& range) {
  if (isSnapshotKey_(ConstTuple(range.start.GetRange())) || isSnapshotKey_(ConstTuple(range.end.GetRange()))) {
    ORVIK_THROW(NotImplementedException("ClearLocalRange for snapshotted keys is not implemented"));
  }
  VersionedStoreActor::ClearLocalRange(range);
}

void SnapshotKeyStore::SetControlPeer(ActorRef peer) {
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), peer, &ConfigManagerBase::RegisterActorForTargets, GetHost()->GetName(),
                std::vector<std::string>{"FsMigration"});
  manager_->OnConfigChanged(settings);
}

// ---- Snapshots, passed to the manager ----------------------------------------------------

void SnapshotKeyStore::CheckSnapshots() { manager_->CheckSnapshots(); }

SnapshotList SnapshotKeyStore::CreateSnapshot(const std::string& label) { return manager_->CreateSnapshot(label); }

SnapshotList SnapshotKeyStore::CreateScheduledSnapshot(const std::string& label,
                                                       const boost::uuids::uuid& scheduleId) {
  return manager_->CreateScheduledSnapshot(label, scheduleId);
}

SnapshotList SnapshotKeyStore::DeleteSnapshot(uint32_t id) { return manager_->DeleteSnapshot(id); }

SnapshotList SnapshotKeyStore::ListSnapshots() { return manager_->ListSnapshots(); }

SnapshotStats SnapshotKeyStore::GetSnapshotStats() const { return manager_->GetSnapshotStats(); }

void SnapshotKeyStore::RemoveStaleSnapshots() { manager_->RemoveStaleSnapshots(); }

void SnapshotKeyStore::OnRemoteUpdates(MetaStoreTransaction transaction) {
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
    if (observerId_ == 0) {
      return;
    }
    const Tuple none;
    const Tuple& value = update->value ? *update->value : none;
    const Tuple& previous = update->previousValue ? *update->previousValue : none;
    manager_->OnRemoteSnapshotUpdate(static_cast<uint8_t>(update->operation), update->key, value, previous);
  }
}

std::vector<SnapshotObservable::SnapshotEntry> SnapshotKeyStore::RegisterSnapshotHandler(
    std::shared_ptr<SnapshotObservable::Handler> handler) {
  return manager_->RegisterSnapshotHandler(std::move(handler));
}

void SnapshotKeyStore::DeregisterSnapshotHandler(std::shared_ptr<SnapshotObservable::Handler> handler) {
  manager_->DeregisterSnapshotHandler(std::move(handler));
}

void SnapshotKeyStore::OnConfigChanged(const Config::SettingList& settings) { manager_->OnConfigChanged(settings); }

}  // namespace V3
