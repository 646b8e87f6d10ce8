// The actor through which every other component reaches a metadata store.
// It owns the store and serves its interfaces by typed method calls, one at
// a time on its own turn. Most calls go to the store unchanged; the actor
// itself copies iterators so that nothing of the store outlives a call, runs
// backups on the worker pool, answers pings, serves observer registration
// through a notifier of its own and carries the store's conflict-resolution
// requests to strategy actors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "Actors/OperationTracker.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/MetaStoreBackup.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "ConfigManager/Configurable.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Interface/ConflictResolutionProvider.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/Interface/MetaStoreInterfaces.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/MetaStoreViewControl.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SyncStore.h"

class EventTracer;
class MetaStoreNotifier;
class Settings;

/// Liveness probe of a metadata-store actor.
class MetaStorePing {
 public:
  virtual ~MetaStorePing() = default;
  /// Returns once the actor serves calls; while the debug condition
  /// "MetaStoreActor.Ping.Delay" is set (and not used up), after blocking
  /// its worker thread for one second.
  virtual void Ping() = 0;
};

/// Life cycle: constructed over a store that is not open yet; the actor
/// system starts it (OnStart opens the store, creates the notifier and
/// queues a snapshot cleanup to itself) and stops it once (OnStop closes and
/// destroys the store and the notifier). It is not restarted.
///
/// Threading: every operation runs on the actor's turn; the store, its
/// stages and the notifier are used only there, except the store's backup,
/// which runs on a worker of "WorkerPool" while the actor goes on serving.
/// No locks: the actor runtime serialises the turns.
///
/// Errors: whatever the store, the notifier or a strategy actor throws
/// reaches the caller unchanged through the reply of its call.
///
/// Tracing: FetchData, ApplyData and InvokeStageProc record a begin and an
/// end event, with the call's traceId, on the process-wide tracer
/// "metastore" (taken at start) while it records; the end event also when
/// the call throws. With the tracer off no event text is built.
class MetaStoreActor
    : public CallableActor<TupleKeyStore, MetaStoreSetupControl, MetaStoreBase, SyncStore, MetaStoreObservable,
                           ConflictResolvable, MetaStoreViewControl, MetaStoreIndexControl, MetaStoreProcControl,
                           MetaStoreControlInternal, MetaStoreBackup, UpgradeProcedure, SnapshotManagerBase,
                           SnapshotCleanup, SnapshotInternals, SnapshotObservable, SnapshotObserver,
                           MetaStoreGCControl, MetaStoreModTime, MetaStoreSynchronizerTime, MetaStoreLoadAdapter,
                           MetaStorePing, Config::ConfigObserver>,
      public ConflictResolutionProvider {
 public:
  /// Takes the store (not open yet) and the settings, and registers itself
  /// with the store as its conflict-resolution provider; a store without a
  /// value-version stage makes that throw NotImplementedException, which
  /// passes to the creator. `useReadTransactions` is kept for the read
  /// operations; the key stores here keep no read scope of their own.
  MetaStoreActor(std::unique_ptr<MetaStoreInterfaces> store, std::shared_ptr<Settings> settings,
                 bool useReadTransactions);
  MetaStoreActor(std::unique_ptr<MetaStoreInterfaces> store, std::shared_ptr<Settings> settings);
  ~MetaStoreActor() override;

  // TupleKeyStore
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  /// An in-memory copy of the store's entries, bounded by the query's
  /// count and byte limits (IteratorTupleWrapper), so that no iterator of
  /// the store outlives the call.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;

  void SetUp(const MetaStoreSetupParams& params) override;
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;

  FetchResult FetchData(const FetchQuery& query) override;
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override;
  StageProcResult InvokeStageProc(const ProcParams& params) override;

  /// Served by the notifier; before a start that created one (or after a
  /// failed start) they throw InvalidStateException.
  uint32_t RegisterObserver(const MetaStoreObservable::KeyFilter& filter, ActorRef observer, Scope scope) override;
  void DeregisterObserver(uint32_t id) override;
  std::shared_ptr<const MetaStoreObserverProgress> GetObserverProgress(uint32_t id) override;

  uint32_t RegisterResolutionStrategy(const ConflictResolvable::KeyFilter& filter, ActorRef strategy) override;
  void DeregisterResolutionStrategy(uint32_t id) override;
  void RegisterView(const TupleRange& range, MetaStoreViewGenerator generator) override;
  void RegisterIndex(const MetaStoreIndexBuilder& builder) override;
  void RegisterFetchProcedure(const std::string& name, Procedure procedure) override;
  void RegisterProcedure(const std::string& name, Procedure procedure) override;

  MetaStorePerf GetMetaStorePerf() override;
  KeyStoreStats GetKeyStoreStats() override;
  MetaStoreInfo GetMetaStoreInfo() override;
  IntegrityCheckData GetIntegrityCheckData() override;
  void FlushCacheAccessTimes() override;

  /// Runs the store's backup on the worker pool and awaits it; the backup's
  /// exception is rethrown here.
  void Backup(const boost::filesystem::path& target) override;
  void DropKeys(const KeyRangeQuery& query) override;

  SnapshotList CreateSnapshot(const std::string& name) override;
  SnapshotList CreateScheduledSnapshot(const std::string& name, const boost::uuids::uuid& scheduleId) override;
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  SnapshotStats GetSnapshotStats() const override;
  void RemoveStaleSnapshots() override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetPhysicalSnapshotIterator(const KeyRangeQuery& query) const override;
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<SnapshotObservable::Handler> handler) override;
  void DeregisterSnapshotHandler(std::shared_ptr<SnapshotObservable::Handler> handler) override;
  void OnSnapshotChanged(SnapshotEntry entry) override;

  bool PerformGC(uint64_t limit) override;
  MetaStoreGCPerf GetGCPerf() const override;
  Version GetModTime() const override;
  Version GetSyncTime() const override;
  Version GetHubTime() const override;
  bool HoldsUnsentChanges(const std::vector<TupleRange>& ranges) override;
  bool KnowsSyncTime() const override;
  void AwaitPushesOut() override;
  void DecreaseFetchSize(float factor) override;
  void IncreaseFetchSize(float factor) override;
  void ResetFetchSize() override;

  void Ping() override;
  /// Hands changed settings to the stages that follow them; the
  /// configuration manager calls it for the targets the actor observes.
  void OnConfigChanged(const Config::SettingList& settings) override;

  /// Sends ResolveConflict to the strategy at the priority of the call being
  /// served and awaits the answer. `conflicts` is passed by reference: the
  /// calling stage waits on this actor's turn until the answer is back.
  std::vector<TransactionUpdates> CallStrategy(const TransactionConflictsProvider& conflicts,
                                               const ActorRef& strategy) override;

 protected:
  /// Opens the store, creates the notifier and hands it to the store, and
  /// queues one snapshot cleanup to the actor itself. An exception from
  /// opening ends the start there and passes on.
  void OnStart() override;
  /// Closes and destroys the store, then destroys the notifier.
  void OnStop() override;

  /// The owned store; empty after the stop. A derived actor may replace it.
  std::unique_ptr<MetaStoreInterfaces>& Store() { return metaStore_; }
  MetaStoreInterfaces& RequireStore() const;
  const std::shared_ptr<Settings>& GetSettings() const { return settings_; }

 private:
  MetaStoreObservable& RequireNotifier() const;

  // Set at construction.
  bool useReadTransactions_;
  std::unique_ptr<MetaStoreInterfaces> metaStore_;
  std::shared_ptr<Settings> settings_;
  // From the start until the stop.
  std::unique_ptr<MetaStoreNotifier> notifier_;
  // Taken at start; owned by the process-wide tracer manager.
  EventTracer* tracer_ = nullptr;
  // The backups under way; the stop waits for them.
  OperationTracker backups_{this};
};

/// Registers `observer` with the metadata-store actor `metaStore` from
/// `caller`'s running call at `priority` and returns the observer id, or
/// rethrows the registration's exception.
uint32_t RegisterMetaStoreObserver(ResumableActor& caller, MessagePriority priority, const ActorRef& metaStore,
                                   const MetaStoreObservable::KeyFilter& filter, const ActorRef& observer,
                                   MetaStoreObservable::Scope scope);
