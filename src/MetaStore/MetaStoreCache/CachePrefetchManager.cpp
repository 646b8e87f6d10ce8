#include "MetaStore/MetaStoreCache/CachePrefetchManager.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string_view>
#include <utility>

#include "Actors/Barrier.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracerManager.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/MetaStoreDirtyData.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStoreCache/CacheQueryFlags.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "MetaStore/MetaStoreCache/CacheTimeManager.h"

namespace {

constexpr uint32_t kAllBits = 0xFFFFFFFF;
using CacheQueryFlags::kDoNotTellPrefetchers;
using CacheQueryFlags::kLocalOnly;

/// Forwards every call to its manager and owns nothing.
class ManagerContext final : public StagePrefetcherContext {
 public:
  explicit ManagerContext(StagePrefetcherContext* manager) noexcept : manager_(manager) {}
  bool IsRangeCached(const BoxedRange& range, uint32_t figure) override {
    return manager_->IsRangeCached(range, figure);
  }
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
    return manager_->GetIterator(query);
  }
  void Prefetch(std::vector<BoxedRange>& ranges, uint32_t figure, PrefetchContext context) override {
    manager_->Prefetch(ranges, figure, std::move(context));
  }

 private:
  StagePrefetcherContext* manager_;
};

std::string TypeName(PrefetchRequestKind type) {
  std::ostringstream text;
  text << type;
  return text.str();
}

}  // namespace

std::string FetchRequestToString(const FetchRequest<BoxedRange>& request) {
  if (request.kind == 2) {
    return request.procName + request.procParams.ToString();
  }
  return request.range.ToString();
}

size_t CachePrefetchManager::RangeHash::operator()(const BoxedRange& range) const noexcept {
  const ConstTuple begin = range.GetBegin().GetBoxedTuple();
  const ConstTuple end = range.GetEnd().GetBoxedTuple();
  const size_t first = std::hash<std::string_view>()(std::string_view(begin.Data(), begin.DataSize()));
  const size_t second = std::hash<std::string_view>()(std::string_view(end.Data(), end.DataSize()));
  return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

CachePrefetchManager::CachePrefetchManager(CachePrefetchManagerParams params)
    : Logger(*params.parentLogger, "Fetcher"),
      tracer_(EventTracerManager::Instance().GetTracer("prefetcher")),
      parentLogger_(*params.parentLogger),
      registry_(params.registry),
      indexControl_(params.indexControl),
      dataApplier_(params.dataApplier),
      dirtyData_(params.dirtyData),
      cacheTimeManager_(params.cacheTimeManager),
      lowerAccessor_(params.lowerAccessor),
      barrier_(params.barrier),
      batchSize_(params.batchSize),
      liveState_(std::move(params.liveState)),
      frontendTimeoutMs_(params.frontendTimeoutMs),
      clock_(params.clock ? std::move(params.clock) : std::make_shared<MonotonicClock>()) {}

CachePrefetchManager::~CachePrefetchManager() = default;

void CachePrefetchManager::RegisterRequestBuilder(RequestBuilder builder) {
  requestBuilders_.push_back(std::move(builder));
}

void CachePrefetchManager::RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) {
  prefetchers_.push_back(std::move(prefetcher));
}

std::unique_ptr<StagePrefetcherContext> CachePrefetchManager::CreatePrefetcherContext() {
  return std::make_unique<ManagerContext>(this);
}

void CachePrefetchManager::SetFrontendTimeout(uint64_t milliseconds) {
  ORVIK_LOG_INFO(*this, "Changed frontend IO timeout to: " << milliseconds << " ms");
  frontendTimeoutMs_ = milliseconds;
}

void CachePrefetchManager::SetOnline(bool online) {
  online_ = online;
  if (!online && !fetchIos_.empty()) {
    // Woken once the last outstanding request has ended (or by Close).
    drainEvent_.Wait();
  }
}

Version CachePrefetchManager::StartTime() const {
  return dirtyData_ != nullptr ? dirtyData_->GetHubTimeLocal() : Version();
}

std::unique_ptr<CachePrefetchManager::ResultQuery> CachePrefetchManager::MakeResultQuery() const {
  ResumableActor* actor = CurrentActor();
  ActorRef self = actor->GetSelf().lock();
  // No call inside: the query only carries its answer back to this actor.
  return std::make_unique<ResultQuery>(actor->GetSelf(), nullptr, Promise<RemoteStageProcResult>::Create(self));
}

FetchRequest<BoxedRange> CachePrefetchManager::BuildFetchRequest(const std::vector<BoxedRange>& ranges) const {
  for (const RequestBuilder& builder : requestBuilders_) {
    FetchRequest<BoxedRange> request = builder(ranges, kAllBits);
    if (request.kind != 0) {
      return request;
    }
  }
  return FetchRequest<BoxedRange>{ranges.front(), std::string(), Tuple(), 1};
}

CachePrefetchManager::ResultFuture CachePrefetchManager::FetchRange(const StageQuery& query, uint64_t cacheTime) {
  // An operation's own read of a range this client does not hold: a request
  // to the hub that the operation waits for.
  ORVIK_DEBUG_POINT("MetaStore.Cache.FetchRange");
  std::unique_ptr<ResultQuery> result = MakeResultQuery();
  ResultFuture future = result->GetFuture();
  std::vector<BoxedRange> ranges{query.range};
  bool sent = false;
  try {
    sent = FetchRequestSent(std::move(ranges), std::move(result), cacheTime);
  } catch (...) {
    // The caller gets the failure; the future that also carries it is
    // dropped unread.
    future->SetConsumed();
    throw;
  }
  if ((query.fromKeyRangeQuery & kDoNotTellPrefetchers) == 0) {
    for (const std::unique_ptr<StageCachePrefetcher>& prefetcher : prefetchers_) {
      prefetcher->PrepareRequest(query);
    }
  }
  return sent ? future : nullptr;
}

bool CachePrefetchManager::FetchRequestSent(std::vector<BoxedRange>&& ranges, std::unique_ptr<ResultQuery> query,
                                            uint64_t cacheTime) {
  return SendOrJoin(std::move(ranges), query, cacheTime);
}

bool CachePrefetchManager::SendOrJoin(std::vector<BoxedRange>&& ranges, std::unique_ptr<ResultQuery>& query,
                                      uint64_t cacheTime) {
  const auto joined = inFlightRanges_.find(ranges.front());
  if (joined != inFlightRanges_.end()) {
    joined->second->waiters.push_back(FetchWaiter{std::move(ranges), std::move(query), cacheTime, clock_->Now()});
    return true;
  }
  FetchRequest<BoxedRange> request = BuildFetchRequest(ranges);
  const bool indexRange = indexControl_->IsIndexRange(ranges.front());
  if (request.kind == 1 && indexRange) {
    return false;
  }
  auto remote = std::make_unique<RemoteRequest>(parentLogger_, this, syncStore_, PrefetchRequestKind::ClientRequest,
                                                std::move(request), batchSize_, liveState_, PrefetchContext());
  // A procedure standing for a derived index's range: the range itself is
  // never fetched, so it is not registered in flight.
  if (indexRange) {
    ranges.clear();
  }
  ORVIK_LOG_DEBUG(*this, "FetchRequestSent: range=" << (ranges.empty() ? BoxedRange() : ranges.front())
                                                    << " startTime=" << StartTime());
  AsyncSendRequest(std::move(remote), std::move(ranges), std::move(query));
  return true;
}

CachePrefetchManager::ResultFuture CachePrefetchManager::InvokeProc(const std::string& name,
                                                                    const Tuple& parameters) {
  ORVIK_DEBUG_POINT("MetaStore.Cache.InvokeProc");
  std::unique_ptr<ResultQuery> result = MakeResultQuery();
  ResultFuture future = result->GetFuture();
  FetchRequest<BoxedRange> request{BoxedRange(), name, Tuple(parameters), 2};
  auto remote = std::make_unique<RemoteRequest>(parentLogger_, this, syncStore_, PrefetchRequestKind::ClientRequest,
                                                std::move(request), batchSize_, liveState_, PrefetchContext());
  try {
    AsyncSendRequest(std::move(remote), std::vector<BoxedRange>(), std::move(result));
  } catch (...) {
    future->SetConsumed();
    throw;
  }
  return future;
}

void CachePrefetchManager::Prefetch(std::vector<BoxedRange>& ranges, uint32_t /*figure*/, PrefetchContext context) {
  std::vector<BoxedRange> remaining = std::move(ranges);
  ranges.clear();
  remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                 [this](const BoxedRange& range) { return inFlightRanges_.count(range) != 0; }),
                  remaining.end());
  if (remaining.empty()) {
    return;
  }
  SendPrefetchRequest(BuildFetchRequest(remaining), std::move(remaining), context);
}

void CachePrefetchManager::SendPrefetchRequest(FetchRequest<BoxedRange>&& request, std::vector<BoxedRange>&& ranges,
                                               const PrefetchContext& context) {
  if (HasRequestFor(request)) {
    return;
  }
  auto remote =
      std::make_unique<RemoteRequest>(parentLogger_, this, syncStore_, PrefetchRequestKind::PrefetchRequest,
                                      std::move(request), batchSize_, liveState_, context);
  AsyncSendRequest(std::move(remote), std::move(ranges), nullptr);
}

bool CachePrefetchManager::HasRequestFor(const FetchRequest<BoxedRange>& request) const {
  return std::any_of(fetchIos_.begin(), fetchIos_.end(), [&request](const FetchIo& io) {
    const FetchRequest<BoxedRange>& current = io.request->GetRequest();
    if (current.kind != request.kind) {
      return false;
    }
    if (current.kind == 1) {
      return current.range == request.range;
    }
    if (current.kind == 2) {
      return current.procName == request.procName &&
             ConstTuple::Compare(current.procParams, request.procParams, true) == 0;
    }
    return true;
  });
}

void CachePrefetchManager::AsyncSendRequest(std::unique_ptr<RemoteRequest> request, std::vector<BoxedRange>&& ranges,
                                            std::unique_ptr<ResultQuery> query) {
  ++statistics_.inFlight;
  if (tracer_.IsTracing()) {
    tracer_.Trace("AsyncSendRequest", TypeName(request->GetRequestType()),
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(request.get())),
                  FetchRequestToString(request->GetRequest()));
  }
  FetchWaiter first{std::move(ranges), std::move(query), cacheTimeManager_->GetCacheTime(), clock_->Now()};
  const uint64_t ticket = barrier_ != nullptr ? barrier_->Enter() : 0;
  RemoteRequest* sent = request.get();
  fetchIos_.push_back(FetchIo{});
  FetchIo& io = fetchIos_.back();
  io.waiters.push_back(std::move(first));
  io.request = std::move(request);
  io.ticket = ticket;
  for (const BoxedRange& range : io.waiters.front().ranges) {
    inFlightRanges_.emplace(range, &io);
  }
  std::exception_ptr failure;
  try {
    sent->Send(StartTime());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    return;
  }
  // Nothing went out: undo the registration so that neither the ranges nor
  // the ticket stay behind for an answer that never comes, and fail the
  // waiter with the error the caller gets.
  --statistics_.inFlight;
  std::vector<FetchWaiter> waiters = RemoveFetchIo(FindFetchIo(sent));
  ReleaseTicket(ticket);
  for (FetchWaiter& waiter : waiters) {
    if (waiter.query) {
      waiter.query->Fail(failure);
    }
  }
  std::rethrow_exception(failure);
}

bool CachePrefetchManager::IsRangeCached(const BoxedRange& range, uint32_t /*figure*/) {
  return registry_->IsRangeCached(range);
}

std::unique_ptr<StageIterator> CachePrefetchManager::GetIterator(const StageQuery& query) {
  StageQuery local = query;
  local.fromKeyRangeQuery |= kLocalOnly;
  return lowerAccessor_->GetIterator(local);
}

void CachePrefetchManager::ReleaseTicket(uint64_t ticket) {
  if (barrier_ != nullptr && IsAlive()) {
    barrier_->Release(ticket);
  }
}

void CachePrefetchManager::SignalDrainIfIdle() {
  if (!online_ && fetchIos_.empty()) {
    drainEvent_.NotifyAll();
  }
}
