// The engine of the metadata cache that fetches what the cache lacks from the
// hub: readers' fetches of single ranges and remote procedure runs, merged per
// range and awaited through futures; background prefetches that registered
// prefetchers ask for; and the answers, applied to the local store, continued
// when they come in parts and handed to every party waiting for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Actors/PromiseMessage.h"
#include "Actors/WaiterList.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/MonotonicClock.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/MetaStore/MetaStoreCommon.h"
#include "MetaStore/MetaStore/RemoteStageStoredProc.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"
#include "MetaStore/MetaStoreCache/LiveState.h"
#include "MetaStore/MetaStoreCache/RemoteRequest.h"

class Barrier;
class CacheRegistry;
class CacheTimeManager;
class EventTracer;
class MetaStoreDirtyData;
class StageAccessor;
class StageIndexControl;
class SyncStore;

/// What a prefetch manager is built from. The pointers are not owned and
/// must outlive the manager; only `barrier` and `dirtyData` may be null (no
/// tickets are taken; the start time sent is the zero Version).
struct CachePrefetchManagerParams {
  static constexpr uint64_t kDefaultBatchSize = 2097152;
  static constexpr uint64_t kDefaultFrontendTimeoutMs = 75000;

  /// The manager logs as its child "Fetcher"; its requests log through it.
  const Logger* parentLogger = nullptr;
  CacheRegistry* registry = nullptr;
  /// The first index stage below the cache.
  StageIndexControl* indexControl = nullptr;
  /// The pipeline's own SyncStore, through which answers are applied.
  SyncStore* dataApplier = nullptr;
  /// Gives the hub time sent with every request.
  MetaStoreDirtyData* dirtyData = nullptr;
  CacheTimeManager* cacheTimeManager = nullptr;
  /// The first accessor below the cache, for prefetchers' local reads.
  StageAccessor* lowerAccessor = nullptr;
  Barrier* barrier = nullptr;
  uint64_t batchSize = kDefaultBatchSize;
  /// The cache stage's; a closed state stops all deferred work.
  std::shared_ptr<LiveState> liveState;
  uint64_t frontendTimeoutMs = kDefaultFrontendTimeoutMs;
  /// The steady clock of the time limit of partial answers; null takes the
  /// process's steady clock.
  std::shared_ptr<MonotonicClockBase> clock;
};

/// The manager's counters, in the order the cache's statistics report them.
/// Times are microseconds: applying counts the applies of the data sets,
/// request time runs from the (last) send to the completion.
struct CachePrefetchStatistics {
  uint64_t clientCompleted = 0;
  uint64_t clientDataSets = 0;
  uint64_t clientApplyUs = 0;
  uint64_t clientKeys = 0;
  uint64_t clientRequestUs = 0;
  uint64_t prefetchCompleted = 0;
  uint64_t prefetchDataSets = 0;
  uint64_t prefetchApplyUs = 0;
  uint64_t prefetchKeys = 0;
  uint64_t prefetchRequestUs = 0;
  /// Requests sent and not yet completed or failed.
  uint64_t inFlight = 0;
  /// Failed or timed out.
  uint64_t clientFailed = 0;
  uint64_t prefetchFailed = 0;
};

/// Requests: at most one outstanding request per range. A fetch whose first
/// range equals a range in flight joins that request as a waiter (its other
/// ranges are neither looked up nor registered); only equal ranges merge,
/// an overlapping one gets a request of its own. Request builders, asked in
/// registration order, may turn the ranges into another range or a stored
/// procedure; a range inside a locally derived index that no builder turns
/// into a procedure is not fetched at all. Procedure runs never merge.
///
/// Answers: each answer is applied through the data applier, data set by
/// data set (a prefetch yields to the actor's other messages in between),
/// shown to the prefetchers (their failures are only logged) and handed to
/// the waiters, highest cache time first; the first completed waiter gets
/// the data sets and tuples, the others the same store time and conflict
/// flag without them. A waiter whose first range is still not cached after
/// the answer is sent again (answered empty when nothing can be sent). A
/// client answer that comes in parts is continued from its cursor while the
/// time since its first waiter asked stays within the frontend limit
/// (checked when a part arrives); past it, or with the debug condition
/// "MetaStore.ForceCacheFetchTimeout", every waiter fails with
/// TimeoutException "Fetching all partial request timed out". Prefetch
/// answers are never continued. A failed call, or a failed apply, fails
/// every waiter with its exception.
///
/// Barrier: every outstanding request holds one ticket, from its creation
/// until its completion or failure (continuations keep it), so awaiting the
/// barrier waits for every fetch sent before.
///
/// Offline: SetOnline(false) parks the caller until the last outstanding
/// request has ended. Close cancels everything: waiters fail with
/// OperationCancelledException "Operation cancelled", the barrier's waiters
/// with ActorStoppedException; the stage closes its live state first, so
/// answers still on their way are dropped.
///
/// Threading: the metadata store's actor only, one call at a time; FetchRange,
/// InvokeProc and SetOnline(false) need a resumable actor's call. Errors of
/// builders, of prefetchers told of a fetch and of sending reach the caller.
class CachePrefetchManager final : public CachePrefetchManagerInternal,
                                   public StagePrefetcherContext,
                                   public Logger {
 public:
  using RequestBuilder = MetaStoreCommon::StageRequestBuilder;
  using ResultQuery = Query<RemoteStageProcResult>;
  using ResultFuture = std::shared_ptr<Future<RemoteStageProcResult>>;

  explicit CachePrefetchManager(CachePrefetchManagerParams params);
  CachePrefetchManager(const CachePrefetchManager&) = delete;
  CachePrefetchManager& operator=(const CachePrefetchManager&) = delete;
  /// Destroys outstanding requests and waiters without answering them; the
  /// owner closes the manager first.
  ~CachePrefetchManager() override;

  void RegisterRequestBuilder(RequestBuilder builder);
  void RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher);
  /// A context that forwards to this manager; it must not outlive it.
  std::unique_ptr<StagePrefetcherContext> CreatePrefetcherContext();
  /// Taken by requests created from now on.
  void SetSyncStore(AwaitableSyncStoreAdapter* syncStore) noexcept { syncStore_ = syncStore; }
  void SetBatchSize(uint64_t bytes) noexcept { batchSize_ = bytes; }
  void SetFrontendTimeout(uint64_t milliseconds);
  void SetOnline(bool online);

  /// Fetches the query's range; the future of its answer, or null when
  /// nothing was sent (nothing to wait for). Prefetchers are told of the
  /// query unless its flag 2 is set.
  ResultFuture FetchRange(const StageQuery& query, uint64_t cacheTime);
  /// Joins or sends a client request for `ranges` (not empty) that answers
  /// `query`; false when nothing was sent (the query is then dropped).
  bool FetchRequestSent(std::vector<BoxedRange>&& ranges, std::unique_ptr<ResultQuery> query, uint64_t cacheTime);
  /// Runs the procedure at the hub; the future of its answer.
  ResultFuture InvokeProc(const std::string& name, const Tuple& parameters);
  void Close();

  void FetchRequestCompleted(RemoteRequest* request) override;
  void FetchRequestFailed(RemoteRequest* request, const std::exception_ptr& error) override;

  /// Whether the registry holds the range; the figure is not used.
  bool IsRangeCached(const BoxedRange& range, uint32_t figure) override;
  /// The query read below the cache, marked as a local-only read (CacheQueryFlags::kLocalOnly).
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  /// Fetches in the background those of `ranges` that are not in flight,
  /// unless an equal request is outstanding. Consumes `ranges`.
  void Prefetch(std::vector<BoxedRange>& ranges, uint32_t figure, PrefetchContext context) override;

  const CachePrefetchStatistics& GetStatistics() const noexcept { return statistics_; }
  size_t GetOutstandingCount() const noexcept { return fetchIos_.size(); }
  bool IsOnline() const noexcept { return online_; }

 private:
  struct FetchWaiter {
    std::vector<BoxedRange> ranges;
    /// Null for a prefetch, which nobody awaits.
    std::unique_ptr<ResultQuery> query;
    uint64_t cacheTime = 0;
    /// Steady microseconds of the clock.
    int64_t startUs = 0;
  };
  struct FetchIo {
    std::vector<FetchWaiter> waiters;
    std::unique_ptr<RemoteRequest> request;
    uint64_t ticket = 0;
  };
  using FetchIoIterator = std::list<FetchIo>::iterator;
  struct RangeHash {
    size_t operator()(const BoxedRange& range) const noexcept;
  };

  // FetchRequestSent that leaves the query with the caller when nothing was
  // sent.
  bool SendOrJoin(std::vector<BoxedRange>&& ranges, std::unique_ptr<ResultQuery>& query, uint64_t cacheTime);
  FetchRequest<BoxedRange> BuildFetchRequest(const std::vector<BoxedRange>& ranges) const;
  void AsyncSendRequest(std::unique_ptr<RemoteRequest> request, std::vector<BoxedRange>&& ranges,
                        std::unique_ptr<ResultQuery> query);
  void SendPrefetchRequest(FetchRequest<BoxedRange>&& request, std::vector<BoxedRange>&& ranges,
                           const PrefetchContext& context);
  bool HasRequestFor(const FetchRequest<BoxedRange>& request) const;
  std::unique_ptr<ResultQuery> MakeResultQuery() const;
  Version StartTime() const;
  bool IsAlive() const noexcept { return liveState_ == nullptr || liveState_->IsAlive(); }
  void ReleaseTicket(uint64_t ticket);
  void SignalDrainIfIdle();

  FetchIoIterator FindFetchIo(const RemoteRequest* request);
  std::vector<FetchWaiter> RemoveFetchIo(FetchIoIterator io);
  void FailFetchIo(FetchIoIterator io, const std::exception_ptr& error);
  void CountFailure(const RemoteRequest* request);
  bool ApplyResponse(RemoteRequest* request);
  void ApplyDataSets(RemoteRequest* request);
  ApplyDataResult ApplyDataSet(FetchResult& data, const StageStoreTime& time);
  void PostprocessResponse(RemoteRequest* request);
  bool ContinueOrTimeOut(FetchIoIterator io, RemoteRequest* request);
  bool FetchNextPartial(FetchIoIterator io, RemoteRequest* request);
  void FailTimedOutIo(FetchIoIterator io);
  void CompleteFetchIo(FetchIoIterator io, RemoteRequest* request);
  /// `answeredInFull`: the waiters' own client request was answered to its
  /// last part, so asking again would bring the same answer.
  void CompleteWaiters(std::vector<FetchWaiter> waiters, RemoteStageProcResult& result, bool answeredInFull);

  EventTracer& tracer_;
  std::vector<RequestBuilder> requestBuilders_;
  std::vector<std::unique_ptr<StageCachePrefetcher>> prefetchers_;
  const Logger& parentLogger_;
  CacheRegistry* registry_;
  StageIndexControl* indexControl_;
  SyncStore* dataApplier_;
  MetaStoreDirtyData* dirtyData_;
  CacheTimeManager* cacheTimeManager_;
  StageAccessor* lowerAccessor_;
  Barrier* barrier_;
  uint64_t batchSize_;
  std::shared_ptr<LiveState> liveState_;
  uint64_t frontendTimeoutMs_;
  std::shared_ptr<MonotonicClockBase> clock_;
  AwaitableSyncStoreAdapter* syncStore_ = nullptr;
  std::list<FetchIo> fetchIos_;
  std::unordered_map<BoxedRange, FetchIo*, RangeHash> inFlightRanges_;
  CachePrefetchStatistics statistics_;
  bool online_ = true;
  WaiterList drainEvent_;
};

/// "<range>" for a range request, "<procedure><parameters>" for a procedure.
std::string FetchRequestToString(const FetchRequest<BoxedRange>& request);
