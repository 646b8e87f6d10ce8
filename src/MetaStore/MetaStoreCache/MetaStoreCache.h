// The client's metadata cache stage. A client keeps only part of a kelsum's
// metadata locally; this stage knows which key ranges are present, has
// missing ranges fetched from the hub before they are read or overwritten,
// lets only cached keys of the hub's changes by sync time reach the local
// store, pins ranges, records which ranges are used, and has ranges evicted
// when the local store grows past its configured size. It owns the
// registry, the accessor, the evictor and the access-time cache and wires
// them together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Common/Time/MonotonicClock.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/MetaStoreCacheInternal.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/MetaStoreRangeUpdater.h"
#include "MetaStore/MetaStore/RemoteStageStoredProc.h"
#include "MetaStore/MetaStore/StageCacheControl.h"
#include "MetaStore/MetaStore/StageConfigObserver.h"
#include "MetaStore/MetaStore/StagePerformance.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"
#include "MetaStore/MetaStoreCache/AccessTimeCache.h"
#include "MetaStore/MetaStoreCache/CacheEvictorControl.h"
#include "MetaStore/MetaStoreCache/LiveState.h"

class Barrier;
class CacheAccessor;
class CacheEvictor;
class CacheRegistry;

/// Life cycle: built → connected (each ConnectStages inside a resumable
/// actor takes a new barrier) → open (the first Open builds registry,
/// evictor and access-time cache and starts the access-time flush; every
/// Open builds a new accessor and live state) → closed (live state cleared:
/// work still on its way touches nothing) → destroyed.
///
/// Online or offline: offline while "OfflineMode" (or SetOfflineMode) says
/// so or while no hub connection is set. Offline reads come from local data
/// and updates register the cacheable keys they touch as cached instead of
/// fetching them.
///
/// Reads (forward): a read of a write-only range fails with
/// InvalidStateException "Trying to read write-only range: " while
/// "keyStore.ExtraChecks" is on; reads outside App and SnapView pass below
/// untouched; offline, local-only (query flag 1) and unconnected reads of
/// cacheable ranges are read below and marked as local; the rest go through
/// the accessor. Unless the query asks for the bare iterator (flag 8), the
/// answer is a persistent copy within the query's limits.
///
/// Updates: local and conflict-resolution sets have every cacheable key
/// they write (not deletes, not write-only keys, not keys inside a range
/// the same set registers) fetched first; offline, the set registers every
/// cacheable key it touches instead. Sets of other nodes' changes by sync
/// time reach the local store with their cached keys only.
///
/// Pinning: a hard pin after eviction has started (after the first
/// configuration change) fails with InvalidArgumentException "Hard pin
/// range after eviction has started"; a pin of a range that is not
/// registered fails with PinRangeNotFoundException "Pin range not found.";
/// without a hub connection pins are ignored.
///
/// Posted work: eviction passes and access-time flushes are calls the stage
/// posts to its own actor (MetaStoreEvictionControl::EvictMetadata and
/// ClientMetaStoreInternal::FlushAccessTimeCache), which the client's
/// metadata-store actor hands back to this stage; outside a resumable actor
/// nothing is posted.
///
/// Threading: the metadata store's actor only, one call at a time; no
/// locks. A call that awaits a fetch parks only itself.
class MetaStoreCache final : public MetaStoreStage,
                             public StageAccessor,
                             public MetaStoreUpdater,
                             public MetaStoreRangeUpdater,
                             public SyncStoreClient,
                             public MetaStoreCacheInternal,
                             public MetaStoreCachePerformance,
                             public StageCacheControl,
                             public StagePrefetchControl,
                             public CacheEvictorControl,
                             public AccessTimeFlushControl,
                             public StageEvictionControl,
                             public StageConfigObserver,
                             public RemoteStageStoredProc {
 public:
  /// `dataApplier` is the pipeline's own SyncStore, through which fetched
  /// data is applied; not owned. The write-only ranges (plain App ranges)
  /// are fixed for the stage's life.
  MetaStoreCache(const Logger& parent, SyncStore* dataApplier, std::vector<TupleRange> writeOnlyRanges);
  ~MetaStoreCache() override;

  void ConnectStages() override;
  void Open() override;
  void Close() override;

  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override;

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void Flush() override;

  void UpdateRanges(const RangeUpdates& rangeUpdates, MetaStoreUpdates* updates) override;
  void PinRange(const RangeUpdate& range, MetaStoreUpdates* updates, MetaStorePinType type) override;
  void UnpinRange(const RangeUpdate& range, MetaStoreUpdates* updates) override;
  /// Deletes every record the stages below hold in the range, deletion
  /// records and changes not yet pushed included: a range is dropped for a
  /// node another client deleted, whose records no change can reach any
  /// more. The cache ranges stay registered: what they cover is gone.
  void DropRange(const BoxedRange& range) override;

  /// The accessor built by Open takes the connection; a later connection
  /// reaches it too, while null leaves it the one it has (the stage counts
  /// as offline then).
  void SetSyncStore(AwaitableSyncStoreAdapter* adapter) override;

  void MarkAllStale() override;
  void AwaitOutstandingFetches() override;

  void SetOfflineMode(bool offline) override;
  void SetEvictorEnabled(bool enabled) override;
  void DropCache() override;
  uint64_t GetPinnedRangeCount() override;
  void FetchRange(const BoxedRange& range) override;
  void FlushAccessTimes() override;

  void RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder builder) override;
  void RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) override;
  std::unique_ptr<StagePrefetcherContext> GetPrefetcherContext() override;

  void ScheduleEviction(uint64_t delayMs) override;
  void RequestEviction() override;
  void ScheduleAccessTimeFlush(uint64_t delayMs) override;

  void SetContinuousEviction(bool continuous) override;
  void EvictMetadata() override;
  uint32_t RegisterEvictionObserver(std::function<bool(const BoxedRange&)> filter,
                                    std::function<void(const BoxedRange&)> callback) override;
  void DeregisterEvictionObserver(uint32_t id) override;

  /// Applies the cache's settings of the list, starts eviction, then hands
  /// the list on below. "PrefetcherFrontendTimeout" 0 fails with
  /// InvalidArgumentException "Prefetcher frontend timeout must be greater
  /// than 0"; the settings after it are then not applied.
  void Reconfigure(const Config::SettingList& settings) override;
  void SetPrefetcherFrontendTimeout(uint64_t milliseconds);

  RemoteStageProcResult InvokeRemoteProc(const ProcParams& params) override;

  /// Zeros before the first Open.
  MetaStoreCachePerf GetPerformance() override;
  bool IsOffline() const noexcept { return offlineMode_ || syncStore_ == nullptr; }
  uint64_t GetLocalReads() const noexcept { return localReads_; }

  /// The steady clock of the prefetch manager's time limit, taken by the
  /// accessors of later Opens (null: the process's steady clock).
  void SetFetchClock(std::shared_ptr<MonotonicClockBase> clock) { fetchClock_ = std::move(clock); }
  CacheAccessor* GetAccessor() const noexcept { return accessor_.get(); }
  CacheEvictor* GetEvictor() const noexcept { return evictor_.get(); }
  CacheRegistry* GetRegistry() const noexcept { return registry_.get(); }

 private:
  template <class I>
  I* FindInPipeline() {
    return FindStage<I>(GetTopStage());
  }
  /// The helpers exist from the first Open on: controls before it fail
  /// with InvalidStateException.
  void RequireOpened() const;
  void SetupRegistry();
  void SetupEvictor();
  void SetupAccessor();
  void RegisterGCFilter();
  std::unique_ptr<StageIterator> GetIteratorInternal(const StageQuery& query);
  bool OverlapsWriteOnlyRange(const BoxedRange& range) const;
  bool IsWriteOnlyKey(const ConstBoxedKey& key) const;
  void EnsureRangesCached(MetaStoreUpdates* updates);
  void RegisterOfflineKeys(MetaStoreUpdates* updates);
  void CommitRemoteUpdates(MetaStoreUpdates* updates);
  void ForgetRangesDeletedBy(const MetaStoreUpdates& updates);

  bool extraChecks_ = false;
  SyncStore* dataApplier_;
  AwaitableSyncStoreAdapter* syncStore_ = nullptr;
  StageAccessor* lowerAccessor_ = nullptr;
  MetaStoreUpdater* lowerUpdater_ = nullptr;
  StageConfigObserver* lowerConfigObserver_ = nullptr;
  std::unique_ptr<CacheRegistry> registry_;
  std::unique_ptr<CacheEvictor> evictor_;
  std::unique_ptr<CacheAccessor> accessor_;
  bool offlineMode_ = false;
  bool initialised_ = false;
  std::vector<BoxedRange> writeOnlyRanges_;
  std::shared_ptr<LiveState> liveState_;
  uint64_t localReads_ = 0;
  std::unique_ptr<Barrier> barrier_;
  std::unique_ptr<LruAccessTimeCache> accessTimeCache_;
  std::unique_ptr<AccessTimeFlush> accessTimeFlush_;
  std::shared_ptr<MonotonicClockBase> fetchClock_;
};
