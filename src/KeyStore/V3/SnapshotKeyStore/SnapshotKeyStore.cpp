#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStore.h"

#include <boost/filesystem/path.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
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

SnapshotKeyStore::SnapshotKeyStore(std::unique_ptr<VersionedKeyStore> store, std::unique_ptr<SnapshotManager> manager,
                                   std::unique_ptr<KeyStoreAtomicCounter> atomicCounter,
                                   std::function<bool(const ConstTuple&)> isSnapshotKey)
    : store_(std::move(store)),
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
  store_->Start();
  manager_->Open();
  // From the mailbox, after the start: the cleanup may wait for the hub.
  (void)MakeQueryCall(*this, GetCurrentPriority(), GetSelf().lock(), &SnapshotCleanup::RemoveStaleSnapshots);
  observerId_ = store_->RegisterObserver(MakeNotificationFilter(MakeSnapshotsRange()), GetSelf().lock(),
                                         MetaStoreObservable::Scope::AllKeys);
  opened_ = true;
}

void SnapshotKeyStore::OnStop() {
  if (opened_) {
    opened_ = false;
    if (observerId_ != 0) {
      store_->DeregisterObserver(observerId_);
      observerId_ = 0;
    }
    manager_->Close();
    store_->Stop(true);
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

int64_t SnapshotKeyStore::Exchange(const std::string& name, int64_t value) { return Counter().Exchange(name, value); }

int64_t SnapshotKeyStore::Increment(const std::string& name, int64_t delta) {
  return Counter().Increment(name, delta);
}

int64_t SnapshotKeyStore::ClampToMin(const std::string& name, int64_t lowerBound) {
  return Counter().ClampToMin(name, lowerBound);
}

void SnapshotKeyStore::SetNodeIdReservedCount(int64_t count) { Counter().SetNodeIdReservedCount(count); }

// ---- Reads and writes -------------------------------------------------------------

std::shared_ptr<TupleWriteBatch> SnapshotKeyStore::CreateWriteBatch() const { return store_->CreateWriteBatch(); }

void SnapshotKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) { store_->Commit(std::move(batch)); }

std::unique_ptr<IteratorBase<ConstTuple>> SnapshotKeyStore::GetIterator(const KeyRangeQuery& query) const {
  ORVIK_PROFILE_FUNCTION();
  if (query.snapshotId == kNoSnapshotId) {
    return store_->GetIterator(query);
  }
  // The snapshot iterator reads through the internal interface, which does
  // not change the store; it is released before the call returns, so no
  // snapshot read outlives the actor's turn. One fill: a read stopped by
  // maxSize must not take a further slice beyond what was asked for.
  SnapshotIterator source(const_cast<SnapshotKeyStore*>(this), query);
  return std::make_unique<IteratorTupleWrapper<Tuple, IteratorBase<ConstTuple>>>(query.maxKeys, query.maxSize,
                                                                                 &source);
}

void SnapshotKeyStore::Flush() { store_->Flush(); }

void SnapshotKeyStore::Backup(const boost::filesystem::path& target) {
  VersionedKeyStore* store = store_.get();
  auto future = PostAsyncFunction<void>(*GetActorSystem(), [store, target] { store->Backup(target); });
  future->Get(*this);
}

std::unique_ptr<KeyStoreIterator> SnapshotKeyStore::GetInnerIterator(const KeyRange& range) const {
  ORVIK_PROFILE_FUNCTION();
  return store_->GetConsistentStore()->GetIterator(range);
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

// ---- Synchronisation, passed on ------------------------------------------------------

VersionVector SnapshotKeyStore::GetSyncTime() { return store_->GetSyncTime(); }

std::unique_ptr<RawKeyStoreIterator> SnapshotKeyStore::FetchUpdates(VersionVector& start, VersionVector& end,
                                                                    uint64_t maxFetchSize, VersionVector& gcTime,
                                                                    const FetchUpdatesOptions& options) {
  return store_->FetchUpdates(start, end, maxFetchSize, gcTime, options);
}

uint64_t SnapshotKeyStore::ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                                        const VersionVector& endTime) {
  return store_->ApplyUpdates(updates, updateTime, endTime);
}

std::unique_ptr<RawKeyStoreIterator> SnapshotKeyStore::FetchRanges(const std::vector<TupleRange>& ranges,
                                                                   VersionVector& syncTime,
                                                                   const FetchRangesOptions& options) {
  return store_->FetchRanges(ranges, syncTime, options);
}

void SnapshotKeyStore::ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) {
  store_->ApplyRanges(records, syncTime);
}

// ---- Control -----------------------------------------------------------------------

void SnapshotKeyStore::PeriodicFlush() {
  if (opened_) {
    store_->PeriodicFlush();
  }
}

void SnapshotKeyStore::ScheduleGCIteration(uint64_t delayMs, uint64_t argument) {
  store_->ScheduleGCIteration(delayMs, argument);
}

void SnapshotKeyStore::PerformGCIteration(uint64_t argument) { store_->PerformGCIteration(argument); }

void SnapshotKeyStore::UpdateGCSettings(Settings* settings) { store_->UpdateGCSettings(settings); }

Version SnapshotKeyStore::ApplyFullSyncUpdates(RawKeyStoreIterator& theirs, const VersionVector& updateTime,
                                               const Version& progress, const VersionVector& limit,
                                               FullSyncStats* stats) {
  return store_->ApplyFullSyncUpdates(theirs, updateTime, progress, limit, stats);
}

void SnapshotKeyStore::SetNodeSyncPoint(const VersionVector& point) { store_->SetNodeSyncPoint(point); }

VersionVector SnapshotKeyStore::GetNodeSyncPoint() const { return store_->GetNodeSyncPoint(); }

Version SnapshotKeyStore::GetKeyVersion(const ConstTuple& key) const { return store_->GetKeyVersion(key); }

KeyStoreStats SnapshotKeyStore::GetKeyStoreStats() { return store_->GetKeyStoreStats(); }

VersionedKeyStoreStats SnapshotKeyStore::GetVersionedKeyStoreStats() { return store_->GetVersionedKeyStoreStats(); }

std::pair<MutableBuffer, MutableBuffer> SnapshotKeyStore::GetLastInRange(uint8_t kind,
                                                                        const TupleRange& range) const {
  return store_->GetLastInRange(kind, range);
}

void SnapshotKeyStore::AddLocalUpdateHandler(const KeyUpdateHandler& handler) {
  store_->AddLocalUpdateHandler(handler);
}

void SnapshotKeyStore::AddRemoteUpdateHandler(const KeyUpdateHandler& handler) {
  store_->AddRemoteUpdateHandler(handler);
}

void SnapshotKeyStore::ClearLocalRange(const KeyRangeQuery& range) {
  if (isSnapshotKey_(ConstTuple(range.start.GetRange())) || isSnapshotKey_(ConstTuple(range.end.GetRange()))) {
    ORVIK_THROW(NotImplementedException("ClearLocalRange for snapshotted keys is not implemented"));
  }
  store_->ClearLocalRange(range);
}

void SnapshotKeyStore::SetControlPeer(ActorRef peer) {
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), peer, &ConfigManagerBase::RegisterActorForTargets, GetHost()->GetName(),
                std::vector<std::string>{"FsMigration"});
  manager_->OnConfigChanged(settings);
}

uint32_t SnapshotKeyStore::RegisterObserver(const MetaStoreObservable::KeyFilter& filter, ActorRef observer,
                                            Scope scope) {
  return store_->RegisterObserver(filter, std::move(observer), scope);
}

void SnapshotKeyStore::DeregisterObserver(uint32_t id) { store_->DeregisterObserver(id); }

uint32_t SnapshotKeyStore::RegisterResolutionStrategy(const ConflictResolvable::KeyFilter& filter,
                                                      ActorRef strategy) {
  return store_->RegisterResolutionStrategy(filter, std::move(strategy));
}

void SnapshotKeyStore::DeregisterResolutionStrategy(uint32_t id) { store_->DeregisterResolutionStrategy(id); }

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
