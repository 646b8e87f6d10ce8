// The metadata cache's gateway between local reads and the hub: it decides
// per read whether the stages below can answer at once, whether the range
// must be fetched first, or whether cached data has gone stale and is
// fetched again; it runs remote stored procedures; and it keeps the cache's
// hit and miss counts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Actors/Fwd.h"
#include "Actors/PromiseMessage.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/MonotonicClock.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/MetaStoreCommon.h"
#include "MetaStore/MetaStore/RemoteStageStoredProc.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"
#include "MetaStore/MetaStoreCache/LiveState.h"

class AccessTimeCache;
class Barrier;
class CachePrefetchManager;
class CacheRegistry;
class CacheTimeManager;
class MetaStoreDirtyData;
class StageIndexControl;
class StaleCachedRanges;
struct CachedRange;

/// What an accessor is built from. None of the pointers is owned; all must
/// outlive the accessor. `dirtyData`, `barrier`, `indexControl` and
/// `pipelineAccessor` may be null.
struct CacheAccessorParts {
  /// The accessor logs as its child "Accessor".
  const Logger* parent = nullptr;
  /// The pipeline's own SyncStore, through which fetched data is applied.
  SyncStore* dataApplier = nullptr;
  MetaStoreDirtyData* dirtyData = nullptr;
  /// The first accessor below the cache stage: where cached data is read.
  StageAccessor* lowerAccessor = nullptr;
  CacheRegistry* registry = nullptr;
  CacheTimeManager* cacheTimes = nullptr;
  StaleCachedRanges* staleRanges = nullptr;
  StageIndexControl* indexControl = nullptr;
  std::shared_ptr<LiveState> liveState;
  /// The first accessor of the whole pipeline, for prefetchers' local reads.
  StageAccessor* pipelineAccessor = nullptr;
  Barrier* barrier = nullptr;
  AccessTimeCache* accessTimeCache = nullptr;
  /// The time limit's clock of the prefetch manager; null: the steady clock.
  std::shared_ptr<MonotonicClockBase> clock;
};

/// Items 0 to 12 are the prefetch manager's statistics in their order
/// (CachePrefetchStatistics), 13 the hits, 14 the misses.
using CacheAccessorPerformance = std::array<uint64_t, 15>;

/// Reads: a range covered by a registered range is read below at once (a
/// hit) and its access recorded for floating App and SnapView ranges; a
/// single key present below is a hit whether registered or not; a key
/// absent below inside a registered range is known absent (an empty
/// iterator, a hit); a range inside one derived index is read below and
/// fetched only when nothing is there. Anything else is a miss: fetched
/// from the hub, awaited, then read below (an empty iterator when nothing
/// could be sent). A range the evictor marked stale is fetched again before
/// it is read and counts as neither.
///
/// While it awaits a fetch the accessor holds the fetch's cache time locked
/// with the evictor, so nothing fetched meanwhile is evicted under the read.
/// Once the stage has closed (its live state cleared) a call that resumes
/// touches neither the evictor nor the counters.
///
/// Errors: fetch failures, time-outs and cancellations propagate to the
/// reader; awaiting outside a resumable actor's call throws
/// InternalErrorException "Async/Await call outside the context of a
/// resumable actor.".
///
/// Threading: the metadata store's actor only; an await parks only the
/// running call.
class CacheAccessor final : public StageAccessor,
                            public RemoteStageStoredProc,
                            public SyncStoreClient,
                            public Logger {
 public:
  explicit CacheAccessor(const CacheAccessorParts& parts);
  ~CacheAccessor() override;
  CacheAccessor(const CacheAccessor&) = delete;
  CacheAccessor& operator=(const CacheAccessor&) = delete;

  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override;
  /// Runs the procedure at the hub and awaits its answer; StoredProcException
  /// "Stored procedure failed." when nothing could be sent.
  RemoteStageProcResult InvokeRemoteProc(const ProcParams& params) override;
  void SetSyncStore(AwaitableSyncStoreAdapter* adapter) override;

  bool IsRangeCached(const BoxedRange& range) const;
  bool IsKeyCached(const ConstBoxedKey& key) const;
  /// Whether a registered range covers `range`; records the access when so.
  bool TouchRangeIfCached(const BoxedRange& range) const;
  /// Fetches the query's range and awaits it; false when nothing was sent.
  bool AwaitFetchRange(const StageQuery& query);
  /// The same for a default query over the range; the answer is dropped.
  void AwaitFetchRange(const BoxedRange& range);
  /// Returns once every query's range is cached, fetching the uncached ones
  /// all at once and awaiting them together; rethrows the first failure in
  /// query order. AssertionFailedException "Fetching is not allowed for this
  /// query: " and the range when a range cannot be fetched at all.
  void EnsureRangesFetched(const std::vector<StageQuery>& queries);

  void RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder builder);
  void RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher);
  std::unique_ptr<StagePrefetcherContext> GetPrefetcherContext();
  /// Offline waits until every fetch still outstanding has ended.
  void SetOfflineMode(bool offline);
  void SetBatchSize(uint64_t bytes);
  void SetFrontendTimeout(uint64_t milliseconds);
  /// Ends the prefetch manager's work: outstanding fetches fail.
  void Close();
  CacheAccessorPerformance GetPerformance();

  uint64_t GetHits() const noexcept { return hits_; }
  uint64_t GetMisses() const noexcept { return misses_; }

 private:
  template <typename R>
  using LowerFn = std::unique_ptr<R> (CacheAccessor::*)(const StageQuery&);

  template <typename R>
  std::unique_ptr<R> GetIteratorInternal(LowerFn<R> get, const StageQuery& query);
  std::unique_ptr<StageIterator> GetLowerIterator(const StageQuery& query);
  std::unique_ptr<StageReverseIterator> GetLowerReverseIterator(const StageQuery& query);
  RemoteStageProcResult AwaitFuture(const std::shared_ptr<Future<RemoteStageProcResult>>& future,
                                    uint64_t cacheTime);
  void TouchAccessTime(const CachedRange& record) const;
  void TouchKey(const BoxedRange& range) const;
  bool IsAlive() const noexcept { return liveState_ != nullptr && liveState_->IsAlive(); }

  CacheRegistry* registry_;
  StaleCachedRanges* staleRanges_;
  CacheTimeManager* cacheTimes_;
  StageAccessor* lowerAccessor_;
  std::unique_ptr<CachePrefetchManager> prefetchManager_;
  StageIndexControl* indexControl_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  std::shared_ptr<LiveState> liveState_;
  AccessTimeCache* accessTimeCache_;
};
