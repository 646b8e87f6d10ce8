#include "MetaStore/MetaStoreCache/CacheAccessor.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "Actors/CallAsync.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "MetaStore/Common/Iterators/StageNullIterator.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStoreCache/AccessTimeCache.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"
#include "MetaStore/MetaStoreCache/CachePrefetchManager.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "MetaStore/MetaStoreCache/CacheTimeManager.h"

namespace {

template <typename R>
std::unique_ptr<R> EmptyIterator();

template <>
std::unique_ptr<StageIterator> EmptyIterator<StageIterator>() {
  return StageNullIterator::CreateForward();
}

template <>
std::unique_ptr<StageReverseIterator> EmptyIterator<StageReverseIterator>() {
  return StageNullIterator::CreateReverse();
}

bool IsSingleKey(const BoxedRange& range) { return range.GetBegin() == range.GetEnd(); }

}  // namespace

CacheAccessor::CacheAccessor(const CacheAccessorParts& parts)
    : Logger(*parts.parent, "Accessor"),
      registry_(parts.registry),
      staleRanges_(parts.staleRanges),
      cacheTimes_(parts.cacheTimes),
      lowerAccessor_(parts.lowerAccessor),
      indexControl_(parts.indexControl),
      liveState_(parts.liveState),
      accessTimeCache_(parts.accessTimeCache) {
  CachePrefetchManagerParams params;
  params.parentLogger = parts.parent;
  params.registry = parts.registry;
  params.indexControl = parts.indexControl;
  params.dataApplier = parts.dataApplier;
  params.dirtyData = parts.dirtyData;
  params.cacheTimeManager = parts.cacheTimes;
  params.lowerAccessor = parts.pipelineAccessor != nullptr ? parts.pipelineAccessor : parts.lowerAccessor;
  params.barrier = parts.barrier;
  params.liveState = parts.liveState;
  params.clock = parts.clock;
  prefetchManager_ = std::make_unique<CachePrefetchManager>(std::move(params));
}

CacheAccessor::~CacheAccessor() = default;

std::unique_ptr<StageIterator> CacheAccessor::GetIterator(const StageQuery& query) {
  ORVIK_PROFILE_FUNCTION();
  return GetIteratorInternal<StageIterator>(&CacheAccessor::GetLowerIterator, query);
}

std::unique_ptr<StageReverseIterator> CacheAccessor::GetReverseIterator(const StageQuery& query) {
  ORVIK_PROFILE_FUNCTION();
  return GetIteratorInternal<StageReverseIterator>(&CacheAccessor::GetLowerReverseIterator, query);
}

std::unique_ptr<StageIterator> CacheAccessor::GetLowerIterator(const StageQuery& query) {
  return lowerAccessor_->GetIterator(query);
}

std::unique_ptr<StageReverseIterator> CacheAccessor::GetLowerReverseIterator(const StageQuery& query) {
  return lowerAccessor_->GetReverseIterator(query);
}

template <typename R>
std::unique_ptr<R> CacheAccessor::GetIteratorInternal(LowerFn<R> get, const StageQuery& query) {
  ORVIK_PROFILE_FUNCTION();
  const BoxedRange& range = query.range;
  if (staleRanges_ != nullptr && staleRanges_->IsStale(range)) {
    ORVIK_LOG_TRACE(*this, "Refreshing stale data " << range);
    if (AwaitFetchRange(query)) {
      return (this->*get)(query);
    }
    return EmptyIterator<R>();
  }

  bool hit = true;
  // A read that resumes after the stage closed counts nothing: the counters
  // belong to a torn-down stage by then.
  std::shared_ptr<LiveState> live = liveState_;
  ScopedAction count([this, &hit, live] {
    if (live == nullptr || !live->IsAlive()) {
      return;
    }
    ++(hit ? hits_ : misses_);
  });

  if (indexControl_ != nullptr && indexControl_->IsIndexRange(range)) {
    std::unique_ptr<R> found = (this->*get)(query);
    if (found->IsValid()) {
      return found;
    }
  } else if (IsSingleKey(range)) {
    std::unique_ptr<R> found = (this->*get)(query);
    if (found->IsValid()) {
      TouchKey(range);
      return found;
    }
    found.reset();
    if (TouchRangeIfCached(range)) {
      return EmptyIterator<R>();
    }
  } else if (TouchRangeIfCached(range)) {
    return (this->*get)(query);
  }

  hit = false;
  ORVIK_LOG_TRACE(*this, "Cache miss " << range);
  if (AwaitFetchRange(query)) {
    return (this->*get)(query);
  }
  return EmptyIterator<R>();
}

bool CacheAccessor::IsRangeCached(const BoxedRange& range) const {
  ORVIK_PROFILE_FUNCTION();
  return registry_->IsRangeCached(range);
}

bool CacheAccessor::IsKeyCached(const ConstBoxedKey& key) const { return IsRangeCached(BoxedRange::FromKey(key)); }

bool CacheAccessor::TouchRangeIfCached(const BoxedRange& range) const {
  ORVIK_PROFILE_FUNCTION();
  const CachedRange record = registry_->FindCoveringRange(range);
  if (record.IsEmpty()) {
    return false;
  }
  TouchAccessTime(record);
  return true;
}

void CacheAccessor::TouchAccessTime(const CachedRange& record) const {
  // Pinned ranges are never evicted by age, so their use is not recorded.
  if (accessTimeCache_ == nullptr || record.state != CacheRangeState::Floating) {
    return;
  }
  if (!IsCacheableKey(record.range.GetBegin())) {
    return;
  }
  accessTimeCache_->Touch(record.range);
}

void CacheAccessor::TouchKey(const BoxedRange& range) const {
  CachedRange record;
  record.range = range;
  record.state = CacheRangeState::Floating;
  TouchAccessTime(record);
}

bool CacheAccessor::AwaitFetchRange(const StageQuery& query) {
  ORVIK_PROFILE_FUNCTION();
  const uint64_t cacheTime = cacheTimes_->NextCacheTime();
  CachePrefetchManager::ResultFuture future = prefetchManager_->FetchRange(query, cacheTime);
  if (future == nullptr) {
    return false;
  }
  static_cast<void>(AwaitFuture(future, cacheTime));
  return true;
}

void CacheAccessor::AwaitFetchRange(const BoxedRange& range) {
  StageQuery query(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  query.creationTime = std::chrono::system_clock::now();
  static_cast<void>(AwaitFetchRange(query));
}

RemoteStageProcResult CacheAccessor::AwaitFuture(const std::shared_ptr<Future<RemoteStageProcResult>>& future,
                                                 uint64_t cacheTime) {
  cacheTimes_->LockCacheTime(cacheTime);
  std::shared_ptr<LiveState> live = liveState_;
  ScopedAction unlock([this, live, cacheTime] {
    // After Close the evictor is being torn down: its locks no longer matter.
    if (live != nullptr && !live->IsAlive()) {
      return;
    }
    cacheTimes_->UnlockCacheTime(cacheTime);
  });
  ResumableActor* actor = CurrentActor();
  return future->Get(*actor);
}

RemoteStageProcResult CacheAccessor::InvokeRemoteProc(const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  const uint64_t cacheTime = cacheTimes_->NextCacheTime();
  CachePrefetchManager::ResultFuture future = prefetchManager_->InvokeProc(params.name, params.argument);
  if (future == nullptr) {
    ORVIK_THROW(StoredProcException("Stored procedure failed."));
  }
  return AwaitFuture(future, cacheTime);
}

void CacheAccessor::EnsureRangesFetched(const std::vector<StageQuery>& queries) {
  ORVIK_PROFILE_FUNCTION();
  uint64_t locked = 0;
  std::shared_ptr<LiveState> live = liveState_;
  ScopedAction unlock([this, live, &locked] {
    if (locked == 0 || (live != nullptr && !live->IsAlive())) {
      return;
    }
    cacheTimes_->UnlockCacheTime(locked);
  });

  std::vector<CachePrefetchManager::ResultFuture> futures;
  for (const StageQuery& query : queries) {
    if (TouchRangeIfCached(query.range)) {
      continue;
    }
    const uint64_t cacheTime = cacheTimes_->NextCacheTime();
    CachePrefetchManager::ResultFuture future = prefetchManager_->FetchRange(query, cacheTime);
    if (future == nullptr) {
      ORVIK_THROW(AssertionFailedException("Fetching is not allowed for this query: " + query.range.ToString()));
    }
    futures.push_back(std::move(future));
    // The oldest time of the call covers every later fetch of it.
    if (locked == 0) {
      cacheTimes_->LockCacheTime(cacheTime);
      locked = cacheTime;
    }
  }
  if (futures.empty()) {
    return;
  }

  ResumableActor* actor = CurrentActor();
  std::vector<FutureMessageRef> pending(futures.begin(), futures.end());
  AwaitAllFutures(*actor, pending.begin(), pending.end());
  for (const CachePrefetchManager::ResultFuture& future : futures) {
    static_cast<void>(future->Get(*actor));
  }
}

void CacheAccessor::SetSyncStore(AwaitableSyncStoreAdapter* adapter) { prefetchManager_->SetSyncStore(adapter); }

void CacheAccessor::RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder builder) {
  prefetchManager_->RegisterRequestBuilder(std::move(builder));
}

void CacheAccessor::RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) {
  prefetchManager_->RegisterCachePrefetcher(std::move(prefetcher));
}

std::unique_ptr<StagePrefetcherContext> CacheAccessor::GetPrefetcherContext() {
  return prefetchManager_->CreatePrefetcherContext();
}

void CacheAccessor::SetOfflineMode(bool offline) { prefetchManager_->SetOnline(!offline); }

void CacheAccessor::SetBatchSize(uint64_t bytes) { prefetchManager_->SetBatchSize(bytes); }

void CacheAccessor::SetFrontendTimeout(uint64_t milliseconds) { prefetchManager_->SetFrontendTimeout(milliseconds); }

void CacheAccessor::Close() { prefetchManager_->Close(); }

CacheAccessorPerformance CacheAccessor::GetPerformance() {
  const CachePrefetchStatistics& stats = prefetchManager_->GetStatistics();
  return CacheAccessorPerformance{stats.clientCompleted,
                                  stats.clientDataSets,
                                  stats.clientApplyUs,
                                  stats.clientKeys,
                                  stats.clientRequestUs,
                                  stats.prefetchCompleted,
                                  stats.prefetchDataSets,
                                  stats.prefetchApplyUs,
                                  stats.prefetchKeys,
                                  stats.prefetchRequestUs,
                                  stats.inFlight,
                                  stats.clientFailed,
                                  stats.prefetchFailed,
                                  hits_,
                                  misses_};
}
