// The actor through which a client process owns and drives its local
// metadata store: a metadata-store actor that adds the client's own calls:
// synchronisation control, the hub connection's state, the cache and
// eviction controls of the cache stage, stale-metadata observers, and the
// calls it makes to itself (the periodic flush among them).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Actors/ActorRef.h"
#include "MetaStore/Interface/AwaitableSyncStoreAdapter.h"
#include "MetaStore/Interface/CachePrefetcher.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreServices.h"
#include "MetaStore/Interface/PushGate.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "MetaStore/Interface/SyncScheduler.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "Session/Interfaces/SessionInterfaces.h"

class StaleMetaObserversRegistry;
class Throttler;

/// Calls the client actor sends to itself, or that its store's stages ask
/// it to run on its own turn.
class ClientMetaStoreInternal {
 public:
  virtual ~ClientMetaStoreInternal() = default;
  /// Flushes the store and schedules the next flush one interval later,
  /// also when this flush fails.
  virtual void PeriodicFlush() = 0;
  /// Passes a stale-metadata announcement down the store's stages.
  virtual void NotifyStaleMetadata() = 0;
  /// Has the cache stage write out the access times it recorded.
  virtual void FlushAccessTimeCache() = 0;
};

/// Life cycle as MetaStoreActor. The start also creates the stale-metadata
/// registry and hands it to the store, registers with "ServerSession" for
/// the hub connection's state when that actor exists, and starts the
/// periodic flush (setting "keyStore.PeriodicFlushInterval", seconds,
/// default 5, 0 for none). A start that fails is absorbed: "Failed to
/// start: " and the error are logged, the store is closed and replaced by a
/// BadStateMetaStore that fails every store operation with that error, and
/// the actor goes on serving.
///
/// The store's calls to the hub travel through the AwaitableSyncStoreAdapter
/// side of the actor to "RemoteKeystore" (given at construction or looked
/// up at start; without one the stages are not given the adapter). The
/// stages hold the adapter while the hub connection is up: when
/// "ServerSession" exists, from its report that the connection is up to its
/// report that it is lost (none before its first report); without it, from
/// the start on.
///
/// Background synchronisation: when the actor has a remote store and was
/// given a scheduler factory, the start makes a scheduler over the store's
/// synchroniser; the synchronisation controls, the scheduler's timer call
/// and the hub connection's state go to it. Without one the controls only
/// switch eviction and the status is {0, 100}. A failed start drops the
/// scheduler with the store it drove.
///
/// Threading: as MetaStoreActor; every call runs on the actor's turn.
class ClientMetaStoreActor
    : public CallableActor<MetaStoreActor, MetaStoreServices, AwaitableSyncStoreAdapter, SynchronizerControl,
                           SyncSchedulerInternal, HeartbeatObserver, MetaStoreCacheControl, MetaStoreEvictionControl,
                           StaleMetadata, PushGateControl, ClientMetaStoreInternal> {
 public:
  /// `remoteStore` may be empty; then the actor "RemoteKeystore" is looked
  /// up at start. `schedulerFactory` may be empty: no background
  /// synchronisation.
  ClientMetaStoreActor(std::unique_ptr<MetaStoreInterfaces> store, std::shared_ptr<Settings> settings,
                       ActorRef remoteStore, SyncSchedulerFactory schedulerFactory = {});
  ~ClientMetaStoreActor() override;

  /// Observes the targets "MetaStore" and "FsMigration" under the actor's
  /// name at the configuration manager, hands their settings in force (in
  /// that order) to the store, then resumes synchronisation. A failure of
  /// the manager or the store reaches the caller and nothing resumes.
  void StartServices(ActorRef configManager) override;
  /// Suspends synchronisation.
  void StopServices() override;

  // AwaitableSyncStoreAdapter: calls to `remoteStore`; handed to the store's
  // stages while the hub connection is up. A stage calls them directly, on
  // the actor's turn.
  void FetchDataAsync(MessagePriority priority, const FetchQuery& query,
                      FutureMessage::CompleteCallback callback) override;
  void ApplyDataAsync(MessagePriority priority, StageKeyRangeData* data, const StageStoreTime& time,
                      FutureMessage::CompleteCallback callback) override;
  void InvokeStageProcAsync(MessagePriority priority, const ProcParams& params,
                            FutureMessage::CompleteCallback callback) override;
  FetchResult AwaitFetchData(const FetchQuery& query) override;
  /// Both pushes ask the push gate first: its refusal is thrown before
  /// anything is sent.
  ApplyDataResult AwaitApplyData(StageKeyRangeData* data, const StageStoreTime& time) override;
  StageProcResult AwaitInvokeStageProc(const ProcParams& params) override;

  // SynchronizerControl: without a scheduler only eviction is switched.
  void Synchronize() override;
  void Push() override;
  void SuspendSync() override;
  void ResumeSync() override;
  SyncStatus GetSyncStatus() const override;
  /// The scheduler's timer call; nothing without a scheduler.
  void SynchronizeAndReschedule() override;

  /// Eviction and the stages' hub connection follow the connection; the
  /// cache goes offline without it.
  void OnHeartbeat(bool connected) override;

  // MetaStoreCacheControl and MetaStoreEvictionControl: forwarded.
  void RegisterRequestBuilder(RequestBuilder builder) override;
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) override;
  void SetOfflineMode(bool offline) override;
  void SetEvictionEnabled(bool enabled) override;
  void DropCache() override;
  void PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) override;
  void UnpinRanges(const std::vector<TupleRange>& ranges) override;
  uint64_t GetCacheSize() const override;
  void FetchRange(const TupleRange& range) override;
  void SetForcedEviction(bool forced) override;
  void EvictMetadata() override;
  uint32_t RegisterEvictionObserver(const RangeFilter& filter, ActorRef observer) override;
  void DeregisterEvictionObserver(uint32_t id) override;

  /// Served by the registry, which exists from the start until the stop;
  /// outside that time they throw InvalidStateException.
  uint32_t RegisterStaleMetaObserver(const ActorRef& observer) override;
  void DeregisterStaleMetaObserver(uint32_t id) override;

  void SetPushGate(std::shared_ptr<const PushGate> gate) override;

  void PeriodicFlush() override;
  void NotifyStaleMetadata() override;
  void FlushAccessTimeCache() override;

  /// The flush interval the last start read, in seconds.
  uint64_t GetFlushIntervalSeconds() const { return flushIntervalSeconds_; }

 protected:
  void OnStart() override;
  /// Each step guarded, so a failing one is logged and the next still
  /// runs: suspending the scheduler, heartbeat deregistration, detaching and destroying the registry,
  /// then MetaStoreActor's stop.
  void OnStop() override;

 private:
  void StartUp();
  void SetHeartbeatObserver(bool add);
  void SchedulePeriodicFlush();
  void CreateSyncScheduler();
  Logger& ActorLogger();
  StaleMetaObserversRegistry& RequireRegistry() const;

  // Sends a call to `remoteStore` at once; `callback` gets its future.
  template <typename M, typename... Args>
  void SendNow(MessagePriority priority, FutureMessage::CompleteCallback callback, M method, Args&&... args);

  // From the start; suspended but kept after the stop.
  std::unique_ptr<SyncScheduler> syncScheduler_;
  std::unique_ptr<StaleMetaObserversRegistry> staleObservers_;
  ActorRef remoteStore_;
  SyncSchedulerFactory schedulerFactory_;
  // At most 4 throttled calls to the remote store run at once; shared with
  // the completions of the calls in flight.
  std::shared_ptr<Throttler> throttler_;
  uint64_t flushIntervalSeconds_ = 0;
  std::shared_ptr<const PushGate> pushGate_;
};
