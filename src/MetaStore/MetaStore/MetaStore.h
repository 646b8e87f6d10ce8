// The metadata store: one object serving every metadata-store interface on
// top of a chain of stages that ends in the persistent key store. The store
// keeps almost no data of its own. It owns the stages, opens and closes
// them, hands each operation to the upper-most stage that implements the
// matching stage interface, and adds what belongs to the whole chain: the
// commit pipeline, plain reads, statistics and the flush-duration warning.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "Common/Utils/Gauges.h"
#include "KeyStore/Common/KeyValueUpdate.h"
#include "KeyStore/Common/TupleKeyStoreWrapper.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/MetaStoreInterfaces.h"
#include "MetaStore/MetaStore/MetaStoreParams.h"
#include "MetaStore/MetaStore/MetaStoreRangeUpdater.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStore/MetaStoreWriteBatch.h"

class MetaStoreUpdates;
class Settings;
class CachePrefetcherContext;
class StageCachePrefetcher;

/// Life cycle: construction, AddStage (bottom stage first) and LinkStages by
/// the builder, Open, the operations, Close, destruction (which closes an
/// open store). Open and Close are idempotent; a closed store may be opened
/// again. An operation whose stage interface no stage implements throws
/// NotImplementedException "This operation is not implemented."; those
/// documented as optional return without effect instead. Exceptions of the
/// stages pass through unchanged.
///
/// Threading: one metadata-store actor owns the store and calls it on its
/// own turns only; the store has no lock and no atomic counter, and neither
/// do its stages.
class MetaStore final : public MetaStoreInterfaces {
 public:
  /// Copies the key store, settings and stage flag of the parameters.
  explicit MetaStore(const MetaStoreParams& params);
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;
  /// Closes the store (stop, close and, unless the stage flag is set,
  /// flush), then clears every stage's links before releasing the stages.
  ~MetaStore() override;

  // The chain, built by the builders.

  /// Puts the stage on top of the chain; a null stage is ignored.
  void AddStage(std::shared_ptr<MetaStoreStage> stage);
  /// Links every stage to the store, its neighbours and the settings.
  void LinkStages();

  // Life cycle.

  /// Connects and opens the stages (through the top stage) and resolves the
  /// reading, updating and range-updating stages. Does nothing when open; a
  /// stage's exception leaves the store closed. Once open, starts the
  /// snapshot stage (SnapshotManagerControl) and takes over the prefetch
  /// context of the prefetching stage (StagePrefetchControl), when there are
  /// such stages (a later opening replaces the stage context behind the
  /// same plain context); an exception there leaves the store open.
  void Open() override;
  /// Stops and closes the stages, then flushes unless the stage flag is
  /// set. Does nothing unless open.
  void Close() override;
  std::shared_ptr<KeyStore> GetKeyStore() override;
  /// Registers every index and GC filter of the parameters through
  /// RegisterIndex and RegisterGCFilter, then hands the parameters to the
  /// first stage implementing MetaStoreSetupControl, if any.
  void SetUp(const MetaStoreSetupParams& params) override;

  // TupleKeyStore: plain keys and values of index 1 ("App").

  /// A new, empty MetaStoreWriteBatch.
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  /// Commits a batch of this store all or nothing as far as the store is
  /// concerned: the dropped ranges first and on their own (the range-updater
  /// stage's DropRange), then range expansion (cache ranges, and the
  /// deleted ranges: AddRangeDeletion), a prepare pass over the whole chain,
  /// then a commit pass. A batch of dropped ranges only commits nothing
  /// else. A stage vetoes by throwing in the prepare pass; no stage
  /// then sees the commit pass and the exception reaches the caller.
  /// Throws InvalidArgumentException for a batch of another kind.
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  /// The query's plain range read through the reading stage; entries carry
  /// their plain keys and values, an entry marked deleted an empty value.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetIteratorInternal(const KeyRangeQuery& query) const;
  /// Flushes the chain down to the key store and feeds the duration to the
  /// flush-duration warning ("MetaStore flush duration went above %dms!").
  void Flush() override;

  // Stored procedures and synchronisation. The store only times these,
  // hands them to the stage that serves them and converts the answers.

  /// Runs the procedure through the procedure stage (origin Store) and
  /// returns its answer in plain form (MetaStoreCommon::UnboxProcResult).
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;
  /// The same through the stage that reaches the hub; the flag byte of the
  /// hub's answer is kept.
  RemoteMetaStoreProcResult InvokeRemoteProc(const ProcParams& params) override;
  /// Both register the procedure, wrapped by WrapProcDefinition, with the
  /// procedure stage, which refuses a name registered before.
  void RegisterFetchProcedure(const std::string& name, Procedure procedure) override;
  void RegisterProcedure(const std::string& name, Procedure procedure) override;
  /// The store seen as a plain tuple store by one procedure run.
  class ProcHostStoreAdapter;
  /// The stage form of a plain procedure: each run gets a MetaStoreProcHost
  /// over a ProcHostStoreAdapter of this store, reading at the parameters'
  /// read version or, without one, at the greatest version. So a procedure
  /// reads and commits through the whole store, each commit a pipeline run
  /// of its own that stays when the procedure later fails. An empty
  /// definition throws std::bad_function_call when run.
  StageProcDefinition WrapProcDefinition(Procedure definition);
  FetchResult FetchData(const FetchQuery& query) override;
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override;
  StageProcResult InvokeStageProc(const ProcParams& params) override;
  void SetSyncStore(AwaitableSyncStoreAdapter* adapter) override;

  // Conflicts, indices, views, garbage collection.
  uint32_t RegisterResolutionStrategy(const KeyFilter& filter, ActorRef strategy) override;
  /// Reaches the stage that holds the strategies; nothing without one.
  void DeregisterResolutionStrategy(uint32_t id) override;
  void SetConflictResolutionProvider(ConflictResolutionProvider* provider) override;
  void RegisterIndex(const MetaStoreIndexBuilder& builder) override;
  /// The filter goes to the synchroniser wrapped so that it is asked about
  /// App keys only; any other key is not garbage to it.
  void RegisterGCFilter(const MetaStoreGCFilter& filter) override;
  /// The range boxed into index 1 (an inverted one is warned about and
  /// kept) goes to the view stage with a generator that unboxes the read's
  /// range, asks the plain generator and boxes its entries
  /// (StageKvGeneratorAdaptor).
  void RegisterView(const TupleRange& range, MetaStoreViewGenerator generator) override;
  bool PerformGC(uint64_t limit) override;
  MetaStoreGCPerf GetGCPerf() const override;

  // The cache.
  /// Hands the builder, wrapped (MetaStoreCommon::WrapRequestBuilder), to
  /// the first stage implementing StagePrefetchControl.
  void RegisterRequestBuilder(RequestBuilder builder) override;
  /// Hands the prefetcher, wrapped over the store's current prefetch
  /// context (null before an Open that found a prefetching stage), to the
  /// first stage implementing StagePrefetchControl; without one the
  /// prefetcher is destroyed and the call throws.
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) override;
  /// The store's CachePrefetcherContext: the prefetching stage's context,
  /// in plain form (MetaStorePrefetch.h).
  class CachePrefetcherContextImpl;
  /// Sets the prefetcher's context and returns a BoxingWrappedPrefetcher
  /// that owns it.
  static std::unique_ptr<StageCachePrefetcher> WrapCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher,
                                                                   CachePrefetcherContext* context);
  void SetOfflineMode(bool offline) override;
  void SetEvictionEnabled(bool enabled) override;
  void DropCache() override;
  /// Each plain range boxed into index 1 goes to the range-updater stage,
  /// then the set passes prepare and commit (also when it stayed empty).
  /// Throws NotImplementedException when no stage keeps cache ranges.
  void PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) override;
  void UnpinRanges(const std::vector<TupleRange>& ranges) override;
  /// The cache stage's pinned ranges.
  uint64_t GetCacheSize() const override;
  void FetchRange(const TupleRange& range) override;
  /// The cache stage's continuous eviction.
  void SetForcedEviction(bool forced) override;
  void EvictMetadata() override;
  /// Optional: 0 without a stage that evicts. The observer hears of evicted
  /// App ranges its filter accepts, in plain form, through an unawaited
  /// call from the running resumable actor.
  uint32_t RegisterEvictionObserver(const RangeFilter& filter, ActorRef observer) override;
  /// Optional.
  void DeregisterEvictionObserver(uint32_t id) override;

  // Times and synchronisation passes.
  Version GetModTime() const override;
  Version GetSyncTime() const override;
  Version GetHubTime() const override;
  bool HoldsUnsentChanges(const std::vector<TupleRange>& ranges) override;
  bool KnowsSyncTime() const override;
  void AwaitPushesOut() override;
  void Synchronize() override;
  void Push() override;
  void StopSynchronization() override;
  SynchronizerControl::SyncStatus GetSyncStatus() const override;

  // Maintenance.
  void Backup(const boost::filesystem::path& destination) override;
  /// Gathers the figures of every stage that keeps some, the notifier's
  /// counts and a copy of the store's counters (outstanding flushes taken
  /// from the key store); never throws for a missing source.
  MetaStorePerf GetMetaStorePerf() override;
  /// The persistent key store's counters.
  KeyStoreStats GetKeyStoreStats() override;
  /// The cache stage's figures (zeros without one) and the cache size,
  /// which a chain without a cache stage does not implement.
  MetaStoreInfo GetMetaStoreInfo() override;
  IntegrityCheckData GetIntegrityCheckData() override;
  void FlushCacheAccessTimes() override;
  void DropKeys(const KeyRangeQuery& query) override;
  /// Optional: hands the settings to the upper-most configuration observer,
  /// which passes them on down.
  void OnConfigChanged(const std::vector<Config::Setting>& settings) override;

  // Notifications.
  /// Kept by the store, then handed to the stage that notifies.
  void SetNotifier(MetaStoreNotifierBase* notifier) override;
  void SetExternalMetaListener(MetaStoreStaleNotifications* listener) override;
  /// Optional: hands the announcement to the upper-most stage that listens
  /// for stale metadata, which passes it on down.
  void OnStaleMetadata() override;

  // Snapshots.
  SnapshotList CreateSnapshot(const std::string& name) override;
  SnapshotList CreateScheduledSnapshot(const std::string& name, const boost::uuids::uuid& scheduleId) override;
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  SnapshotStats GetSnapshotStats() const override;
  void RemoveStaleSnapshots() override;
  /// Optional: null without a snapshot stage. Counted in the statistics.
  std::unique_ptr<IteratorBase<ConstTuple>> GetPhysicalSnapshotIterator(const KeyRangeQuery& query) const override;
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<Handler> handler) override;
  void DeregisterSnapshotHandler(std::shared_ptr<Handler> handler) override;
  void OnSnapshotChanged(SnapshotEntry entry) override;

  // Load control: optional.
  void DecreaseFetchSize(float factor) override;
  void IncreaseFetchSize(float factor) override;
  void ResetFetchSize() override;

  /// The store's counters; shared with whoever shows them.
  std::shared_ptr<const MetaStoreStats> GetStats() const noexcept { return stats_; }
  /// The notifier last given to SetNotifier, or null.
  MetaStoreNotifierBase* GetNotifier() const noexcept { return notifier_; }
  /// The set-up last given to SetUp.
  const MetaStoreSetupParams& GetSetupParams() const noexcept { return setup_; }

  /// Diagnostic text of an update set: "ID[<n>] MetaStoreUpdates(count=<c>)"
  /// and one line per entry in key order, "ID[<n>] <key> -> <value> / oldVal:
  /// <previous value or Uninitialized>"; every line ends with "\n" and
  /// carries the same n, the next value of a process-wide counter from 0.
  static std::string UpdatesToString(const MetaStoreUpdates& updates);
  /// Diagnostic text of a transaction's plain updates: "ID[<n>]
  /// TransactionUpdates(count=<k>)" and one line per update in the given
  /// order, "ID[<n>] <key> -> <value>" (tuple texts); every line ends with
  /// "\n". n comes from a counter of its own, not the update sets' one.
  static std::string TransactionUpdatesToString(const TransactionUpdates& updates);
  /// Every entry of the persistent key store as boxed entry text, key order,
  /// one per line between "{\n" and "}\n". For diagnostics only: it reads
  /// the whole store.
  std::string KeyStoreToString() const;

  /// Replaces the system clock (microseconds) that times commits, reads and
  /// flushes.

  /// The upper-most stage implementing I, or null.
  template <class I>
  I* FindStageInterface() const {
    return FindStage<I>(topStage_.get());
  }

 private:
  [[noreturn]] static void ThrowNotImplemented();
  /// The upper-most stage implementing I; throws the not-implemented error
  /// when there is none.
  template <class I>
  I& RequireStage() const {
    I* stage = FindStageInterface<I>();
    if (stage == nullptr) {
      ThrowNotImplemented();
    }
    return *stage;
  }
  void UpdateRanges(const RangeUpdates& rangeUpdates, MetaStoreUpdates* updates);
  /// Adds to the set a delete of every live key the store holds locally in
  /// the range that the set has no entry for, and the delete of the key
  /// that names the range (RangeDeletion).
  void AddRangeDeletion(const BoxedRange& range, MetaStoreUpdates* updates);
  /// The range-updater stage's drop; nothing in a chain without one.
  void DropLocalRange(const BoxedRange& range);
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates);
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates);
  MetaStoreUpdater& RequireUpdater() const;
  MetaStoreRangeUpdater& RequireRangeUpdater() const;

  // Set at construction, then read-only.
  std::shared_ptr<KeyStore> keyStore_;
  std::shared_ptr<Settings> settings_;
  bool stageFlag_;
  // Resolved by Open, top-most implementer first.
  bool opened_ = false;
  StageAccessor* accessorStage_ = nullptr;
  MetaStoreUpdater* updaterStage_ = nullptr;
  MetaStoreRangeUpdater* rangeUpdaterStage_ = nullptr;
  MetaStoreSetupParams setup_;
  std::shared_ptr<MetaStoreStage> topStage_;
  /// Top first; owns every stage.
  std::deque<std::shared_ptr<MetaStoreStage>> stages_;
  MetaStoreNotifierBase* notifier_ = nullptr;
  /// Created by the first Open whose prefetching stage offers a context;
  /// later such Opens replace the stage context inside it, so the pointer
  /// registered prefetchers hold stays valid for the store's lifetime.
  std::unique_ptr<CachePrefetcherContextImpl> prefetchContext_;
  Logger logger_{"MetaStore"};
  ThresholdLogger flushDurationLogger_{60, 0.99};
  TimeSourcePtr time_;
  /// Shared so that const reads can count themselves.
  std::shared_ptr<MetaStoreStats> stats_;
};

/// Created for one procedure run; owns nothing. Every operation is the
/// wrapped store's own, reads through GetIteratorInternal.
class MetaStore::ProcHostStoreAdapter final : public TupleKeyStoreWrapper {
 public:
  explicit ProcHostStoreAdapter(MetaStore* store) noexcept : TupleKeyStoreWrapper(store), store_(store) {}
  ~ProcHostStoreAdapter() override = default;

  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return store_->CreateWriteBatch(); }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override { store_->Commit(batch); }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    return store_->GetIteratorInternal(query);
  }
  void Flush() override { store_->Flush(); }

 private:
  MetaStore* store_;
};
