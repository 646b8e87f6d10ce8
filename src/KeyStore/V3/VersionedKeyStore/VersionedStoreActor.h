// An actor that owns one versioned key store and serves the store's own
// interfaces (TupleKeyStore, KeyStoreUpdater, KeyStoreControl,
// MetaStoreBackup, MetaStoreObservable, ConflictResolvable) by running each
// call on the store in the actor's turn with the same arguments and result.
// Backup is the one exception: it runs on the actor system's worker pool and
// the call awaits it, so the actor goes on serving other calls meanwhile.
// The store reaches the resolution strategies registered with it through
// this actor: each conflict is sent to a strategy's actor and awaited in the
// call that met it.
//
// `Is` is the actor's whole interface list as CallableActor takes it; it
// must name the six interfaces above and may add others, which the derived
// actor implements. A derived actor overrides the calls whose meaning it
// changes and decides the store's life cycle (OnStart, OnStop): this class
// neither starts nor stops the store.
//
// Threads: the store is called only from the actor's calls, one at a time;
// no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Actors/OperationTracker.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/MetaStoreBackup.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

namespace V3 {

namespace VersionedKeyStoreInternal {

/// Runs the store's backup on the worker pool of the actor's system and
/// awaits it from `actor`'s current call; the worker's exception is thrown.
void BackupOnWorker(ResumableActor& actor, VersionedKeyStore& store, const boost::filesystem::path& target);

}  // namespace VersionedKeyStoreInternal

template <typename... Is>
class VersionedStoreActor : public CallableActor<Is...> {
 public:
  /// Takes the store over (not null).
  explicit VersionedStoreActor(std::unique_ptr<VersionedKeyStore> store) : store_(std::move(store)) {
    // A strategy gets its own copy of the resolver in the call message; the
    // store keeps what the copy refers to alive until the answer arrives.
    store_->SetStrategyCaller([this](const ActorRef& strategy, const ConflictResolver& resolver) {
      return AwaitCall(*this, this->GetCurrentPriority(), strategy, &ResolutionStrategy::ResolveConflict, resolver);
    });
  }
  ~VersionedStoreActor() override = default;

  // TupleKeyStore.
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return store_->CreateWriteBatch(); }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override { store_->Commit(std::move(batch)); }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    return store_->GetIterator(query);
  }
  void Flush() override { store_->Flush(); }

  /// Runs the store's backup on the worker pool and awaits it; other calls
  /// are served meanwhile. The worker's exception fails the call; once the
  /// actor stops, ActorStoppedException.
  void Backup(const boost::filesystem::path& target) override {
    if (!backups_.TryEnter()) {
      ORVIK_THROW(ActorStoppedException());
    }
    const ScopedAction leave([this] { backups_.Leave(); });
    VersionedKeyStoreInternal::BackupOnWorker(*this, *store_, target);
  }

  // KeyStoreUpdater.
  VersionVector GetSyncTime() override { return store_->GetSyncTime(); }
  std::unique_ptr<RawKeyStoreIterator> FetchUpdates(VersionVector& start, VersionVector& end, uint64_t maxFetchSize,
                                                    VersionVector& gcTime,
                                                    const FetchUpdatesOptions& options) override {
    return store_->FetchUpdates(start, end, maxFetchSize, gcTime, options);
  }
  uint64_t ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                        const VersionVector& endTime) override {
    return store_->ApplyUpdates(updates, updateTime, endTime);
  }
  std::unique_ptr<RawKeyStoreIterator> FetchRanges(const std::vector<TupleRange>& ranges, VersionVector& syncTime,
                                                   const FetchRangesOptions& options) override {
    return store_->FetchRanges(ranges, syncTime, options);
  }
  void ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) override {
    store_->ApplyRanges(records, syncTime);
  }

  // KeyStoreControl.
  void PeriodicFlush() override { store_->PeriodicFlush(); }
  void ScheduleGCIteration(uint64_t delayMs, uint64_t argument) override {
    store_->ScheduleGCIteration(delayMs, argument);
  }
  void PerformGCIteration(uint64_t argument) override { store_->PerformGCIteration(argument); }
  void UpdateGCSettings(Settings* settings) override { store_->UpdateGCSettings(settings); }
  Version ApplyFullSyncUpdates(RawKeyStoreIterator& theirs, const VersionVector& updateTime, const Version& progress,
                               const VersionVector& limit, FullSyncStats* stats) override {
    return store_->ApplyFullSyncUpdates(theirs, updateTime, progress, limit, stats);
  }
  void SetNodeSyncPoint(const VersionVector& point) override { store_->SetNodeSyncPoint(point); }
  VersionVector GetNodeSyncPoint() const override { return store_->GetNodeSyncPoint(); }
  Version GetKeyVersion(const ConstTuple& key) const override { return store_->GetKeyVersion(key); }
  KeyStoreStats GetKeyStoreStats() override { return store_->GetKeyStoreStats(); }
  VersionedKeyStoreStats GetVersionedKeyStoreStats() override { return store_->GetVersionedKeyStoreStats(); }
  std::pair<MutableBuffer, MutableBuffer> GetLastInRange(uint8_t kind, const TupleRange& range) const override {
    return store_->GetLastInRange(kind, range);
  }
  void AddLocalUpdateHandler(const KeyUpdateHandler& handler) override { store_->AddLocalUpdateHandler(handler); }
  void AddRemoteUpdateHandler(const KeyUpdateHandler& handler) override { store_->AddRemoteUpdateHandler(handler); }
  void ClearLocalRange(const KeyRangeQuery& range) override { store_->ClearLocalRange(range); }
  void SetControlPeer(ActorRef peer) override { store_->SetControlPeer(std::move(peer)); }

  // MetaStoreObservable.
  uint32_t RegisterObserver(const MetaStoreObservable::KeyFilter& filter, ActorRef observer,
                            MetaStoreObservable::Scope scope) override {
    return store_->RegisterObserver(filter, std::move(observer), scope);
  }
  void DeregisterObserver(uint32_t id) override { store_->DeregisterObserver(id); }
  // ConflictResolvable.
  uint32_t RegisterResolutionStrategy(const ConflictResolvable::KeyFilter& filter, ActorRef strategy) override {
    return store_->RegisterResolutionStrategy(filter, std::move(strategy));
  }
  void DeregisterResolutionStrategy(uint32_t id) override { store_->DeregisterResolutionStrategy(id); }

 protected:
  /// The owned store; for the derived actor's own calls and life cycle.
  VersionedKeyStore& Store() const { return *store_; }
  /// For the stop, before the store stops: a backup under way reads the
  /// store on a worker, which a call parked in it cannot hold back; the stop
  /// waits for it and refuses new ones.
  void AwaitBackups() {
    if (backups_.GetRunningCount() > 0) {
      ORVIK_LOG_INFO(this->GetHost()->GetLogger(),
                     "Waiting for " << backups_.GetRunningCount() << " backups before the store stops");
    }
    backups_.Stop();
  }

 private:
  // Set in the constructor, never replaced; touched only in the actor's turn.
  std::unique_ptr<VersionedKeyStore> store_;
  // The backups under way; owner actor only.
  OperationTracker backups_{this};
};

}  // namespace V3
