// The answer side of the prefetch manager: applying answers, continuing
// partial ones within the time limit, answering, failing and cancelling the
// waiters.
#include <algorithm>
#include <utility>

#include "Actors/Barrier.h"
#include "Actors/MethodCallMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/Profiler.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStoreCache/CachePrefetchManager.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "MetaStore/MetaStoreCache/CacheTimeManager.h"

namespace {

constexpr uint32_t kAllBits = 0xFFFFFFFF;

uint64_t KeyCount(const FetchResult& data) {
  StageIterator* entries = data.GetIterator();
  if (entries == nullptr) {
    return 0;
  }
  if (auto* counted = dynamic_cast<StageBidirectionalIterator*>(entries)) {
    return counted->GetCount();
  }
  uint64_t count = 0;
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    ++count;
  }
  entries->MoveFirst();
  return count;
}

uint64_t ElapsedUs(int64_t sinceNs) {
  const int64_t elapsed = GetElapsedSystemUs(sinceNs);
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

}  // namespace

CachePrefetchManager::FetchIoIterator CachePrefetchManager::FindFetchIo(const RemoteRequest* request) {
  return std::find_if(fetchIos_.begin(), fetchIos_.end(),
                      [request](const FetchIo& io) { return io.request.get() == request; });
}

std::vector<CachePrefetchManager::FetchWaiter> CachePrefetchManager::RemoveFetchIo(FetchIoIterator io) {
  std::vector<FetchWaiter> waiters = std::move(io->waiters);
  // A waiter's further ranges may be in flight for another request: only
  // this request's own registrations go.
  for (const FetchWaiter& waiter : waiters) {
    for (const BoxedRange& range : waiter.ranges) {
      const auto found = inFlightRanges_.find(range);
      if (found != inFlightRanges_.end() && found->second == &*io) {
        inFlightRanges_.erase(found);
      }
    }
  }
  fetchIos_.erase(io);
  return waiters;
}

void CachePrefetchManager::FailFetchIo(FetchIoIterator io, const std::exception_ptr& error) {
  std::vector<FetchWaiter> waiters = RemoveFetchIo(io);
  for (FetchWaiter& waiter : waiters) {
    if (waiter.query) {
      waiter.query->Fail(error);
    }
  }
  SignalDrainIfIdle();
}

void CachePrefetchManager::CountFailure(const RemoteRequest* request) {
  if (request->GetRequestType() == PrefetchRequestKind::ClientRequest) {
    ++statistics_.clientFailed;
  } else {
    ++statistics_.prefetchFailed;
  }
}

void CachePrefetchManager::FetchRequestCompleted(RemoteRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  --statistics_.inFlight;
  const FetchIoIterator io = FindFetchIo(request);
  if (io == fetchIos_.end()) {
    return;
  }
  const bool client = request->GetRequestType() == PrefetchRequestKind::ClientRequest;
  const bool mayContinue = client && request->GetNextCursor().DataSize() != 0;
  const uint64_t ticket = io->ticket;
  bool continued = false;
  // However this call ends. A prefetch yields while it applies: when the
  // stage closed meanwhile, this manager may be gone, so the state is read
  // from a reference of this call's own.
  const std::shared_ptr<LiveState> live = liveState_;
  ScopedAction release([this, ticket, live, &continued] {
    if (!continued && (live == nullptr || live->IsAlive())) {
      ReleaseTicket(ticket);
    }
  });

  const uint64_t requestUs = ElapsedUs(request->GetSendTime());
  if (client) {
    ++statistics_.clientCompleted;
    statistics_.clientRequestUs += requestUs;
  } else {
    ++statistics_.prefetchCompleted;
    statistics_.prefetchRequestUs += requestUs;
  }
  StageDataSet& dataSets = request->GetDataSets();
  if (tracer_.IsTracing()) {
    tracer_.Trace("FetchRequestCompleted", std::string(client ? "ClientRequest" : "PrefetchRequest"),
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(request)),
                  static_cast<uint64_t>(dataSets.size()),
                  static_cast<uint64_t>(request->GetNextCursor().DataSize() != 0 ? 1 : 0));
  }
  if (IsEnabled(LogLevel::kDebug)) {
    uint64_t keys = 0;
    for (const FetchResult& data : dataSets) {
      keys += KeyCount(data);
    }
    ORVIK_LOG_DEBUG(*this, "FetchRequestCompleted: datasets=" << dataSets.size() << ", total_keys=" << keys);
  }

  if (!ApplyResponse(request)) {
    return;
  }
  if (request->HasConflict()) {
    ORVIK_LOG_DEBUG(*this, "Response applied with conflicts");
  }
  if (!request->GetDataSets().empty()) {
    PostprocessResponse(request);
  }
  if (mayContinue) {
    continued = ContinueOrTimeOut(io, request);
  } else {
    CompleteFetchIo(io, request);
  }
}

void CachePrefetchManager::FetchRequestFailed(RemoteRequest* request, const std::exception_ptr& error) {
  --statistics_.inFlight;
  CountFailure(request);
  const FetchIoIterator io = FindFetchIo(request);
  if (io == fetchIos_.end()) {
    return;
  }
  const uint64_t ticket = io->ticket;
  ScopedAction release([this, ticket] { ReleaseTicket(ticket); });
  FailFetchIo(io, error);
}

bool CachePrefetchManager::ApplyResponse(RemoteRequest* request) {
  // Held for the whole apply: a prefetch yields, and the stage may close and
  // drop its own reference meanwhile.
  const std::shared_ptr<LiveState> live = liveState_;
  std::exception_ptr failure;
  bool cancelled = false;
  std::string text;
  try {
    ApplyDataSets(request);
    return true;
  } catch (const OperationCancelledException&) {
    failure = std::current_exception();
    cancelled = true;
    text = CurrentExceptionToString("", ExceptionDetails::Level::Detailed);
  } catch (...) {
    failure = std::current_exception();
    text = CurrentExceptionToString("", ExceptionDetails::Level::Detailed);
  }
  if (live != nullptr && !live->IsAlive()) {
    return false;
  }
  if (cancelled) {
    ORVIK_LOG_DEBUG(*this, "Failed to apply response" << text);
  } else {
    ORVIK_LOG_ERROR(*this, "Failed to apply response" << text);
  }
  // A cancelled apply of a live stage fails its waiters too: left
  // outstanding, they and the barrier would wait for ever.
  const FetchIoIterator io = FindFetchIo(request);
  if (io != fetchIos_.end()) {
    FailFetchIo(io, failure);
  }
  return false;
}

void CachePrefetchManager::ApplyDataSets(RemoteRequest* request) {
  const bool client = request->GetRequestType() == PrefetchRequestKind::ClientRequest;
  for (FetchResult& data : request->GetDataSets()) {
    const uint64_t keys = KeyCount(data);
    const int64_t start = SystemClockNow();
    const ApplyDataResult result = ApplyDataSet(data, request->GetStoreTime());
    if (!IsAlive()) {
      return;
    }
    if (result.hasConflicts) {
      request->SetConflict();
    }
    const uint64_t applyUs = ElapsedUs(start);
    if (client) {
      ++statistics_.clientDataSets;
      statistics_.clientApplyUs += applyUs;
      statistics_.clientKeys += keys;
    } else {
      ++statistics_.prefetchDataSets;
      statistics_.prefetchApplyUs += applyUs;
      statistics_.prefetchKeys += keys;
    }
    request->AwaitYield();
  }
}

ApplyDataResult CachePrefetchManager::ApplyDataSet(FetchResult& data, const StageStoreTime& time) {
  // The applier takes the set in its own form; the iterator comes back to
  // the answer afterwards, for the prefetchers and the waiters.
  StageKeyRangeData set(BoxedRange(data.GetRequestedRange()), std::move(data.GetIteratorSlot()),
                        Tuple(data.GetTuple()));
  if (data.GetRange() != data.GetRequestedRange()) {
    set.SetRange(data.GetRange());
  }
  set.SetStoreTime(data.GetStoreTime());
  ScopedAction giveBack([&data, &set] { data.SetIterator(std::move(set.GetIteratorSlot())); });
  ApplyDataResult result = dataApplier_->ApplyData(&set, time);
  // While everything cached is being treated as stale, a completely fetched
  // range counts as cached anew.
  if (cacheTimeManager_->HasStaleTime() && !data.HasNarrowedEnd()) {
    registry_->SetRangeCacheTime(data.GetRange(), cacheTimeManager_->NextCacheTime());
  }
  return result;
}

void CachePrefetchManager::PostprocessResponse(RemoteRequest* request) {
  ExecuteGuarded(
      [this, request] {
        for (const std::unique_ptr<StageCachePrefetcher>& prefetcher : prefetchers_) {
          prefetcher->PostprocessResponse(PrefetchContext(request->GetPrefetchContext()), kAllBits,
                                          request->GetDataSets());
        }
      },
      [this](const std::string& failure) {
        ORVIK_LOG_ERROR(*this, "Failed to apply postprocess on response! Reason: " << failure);
      },
      ExceptionDetails::Level::Detailed);
}

bool CachePrefetchManager::ContinueOrTimeOut(FetchIoIterator io, RemoteRequest* request) {
  const int64_t elapsedMs = (clock_->Now() - io->waiters.front().startUs) / 1000;
  bool timedOut = elapsedMs > 0 && static_cast<uint64_t>(elapsedMs) > frontendTimeoutMs_;
  if (!timedOut && ORVIK_DEBUG_CONDITION("MetaStore.ForceCacheFetchTimeout")) {
    timedOut = true;
  }
  if (!timedOut) {
    return FetchNextPartial(io, request);
  }
  ORVIK_LOG_WARNING(*this, "FetchRequest timeout: " << FetchRequestToString(request->GetRequest()));
  CountFailure(request);
  FailTimedOutIo(io);
  return false;
}

bool CachePrefetchManager::FetchNextPartial(FetchIoIterator io, RemoteRequest* request) {
  ORVIK_LOG_DEBUG(*this, "FetchNextPartial: range=" << request->GetNextCursor());
  auto next = std::make_unique<RemoteRequest>(*request, request->GetNextCursor());
  RemoteRequest* sent = next.get();
  // The old request (the one completing) goes here; its answer has been
  // applied and its callback touches it no more.
  io->request = std::move(next);
  ++statistics_.inFlight;
  std::exception_ptr failure;
  try {
    sent->Send(StartTime());
    return true;
  } catch (...) {
    failure = std::current_exception();
  }
  --statistics_.inFlight;
  CountFailure(sent);
  FailFetchIo(io, failure);
  return false;
}

void CachePrefetchManager::FailTimedOutIo(FetchIoIterator io) {
  FailFetchIo(io, ORVIK_MAKE_EXCEPTION_PTR(TimeoutException("Fetching all partial request timed out")));
}

void CachePrefetchManager::CompleteFetchIo(FetchIoIterator io, RemoteRequest* request) {
  RemoteStageProcResult result;
  result.value = std::move(request->GetResultTuple());
  result.results = std::move(request->GetDataSets());
  result.secondValue = std::move(request->GetNextCursor());
  const StageStoreTime& time = request->GetStoreTime();
  result.storeTime = StoreTime{time.start, time.current};
  result.extraValue = time.extra;
  result.flag = request->HasConflict() ? 1 : 0;
  const bool answeredInFull = request->GetRequestType() == PrefetchRequestKind::ClientRequest;
  std::vector<FetchWaiter> waiters = RemoveFetchIo(io);
  CompleteWaiters(std::move(waiters), result, answeredInFull);
  SignalDrainIfIdle();
}

void CachePrefetchManager::CompleteWaiters(std::vector<FetchWaiter> waiters, RemoteStageProcResult& result,
                                           bool answeredInFull) {
  std::stable_sort(waiters.begin(), waiters.end(),
                   [](const FetchWaiter& a, const FetchWaiter& b) { return a.cacheTime > b.cacheTime; });
  // Only the first waiter answered takes the tuples and data sets.
  auto answer = [&result](ResultQuery& query) {
    RemoteStageProcResult message;
    message.value = std::move(result.value);
    result.value = Tuple();
    message.results = std::move(result.results);
    result.results.clear();
    message.secondValue = std::move(result.secondValue);
    result.secondValue = Tuple();
    message.storeTime = result.storeTime;
    message.extraValue = result.extraValue;
    message.flag = result.flag;
    query.Complete(std::make_unique<ResultMessage<RemoteStageProcResult>>(std::move(message)));
  };
  for (FetchWaiter& waiter : waiters) {
    if (!waiter.query) {
      continue;
    }
    if (waiter.ranges.empty() || registry_->IsRangeCached(waiter.ranges.front())) {
      answer(*waiter.query);
      continue;
    }
    if (answeredInFull) {
      // The hub said all it holds for the range and did not cover it (a
      // request builder that asks for something else: the parent listing
      // for the records of a link's id, which no node has). Asked again, it
      // would say the same for ever; the reader goes on with what arrived.
      ORVIK_LOG_DEBUG(*this, "Answered without the range " << waiter.ranges.front());
      answer(*waiter.query);
      continue;
    }
    // Still not cached (a prefetch answer that came in parts, or a range
    // evicted while it was applied): asked again, with a fresh time limit.
    std::unique_ptr<ResultQuery> query = std::move(waiter.query);
    std::exception_ptr failure;
    bool sent = false;
    try {
      sent = SendOrJoin(std::move(waiter.ranges), query, waiter.cacheTime);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!query) {
      continue;  // joined, sent, or failed along with its request
    }
    if (failure) {
      query->Fail(failure);
      continue;
    }
    if (!sent) {
      // Nothing can be fetched for it: the reader goes on with an empty
      // answer instead of waiting for ever.
      RemoteStageProcResult empty;
      empty.storeTime = result.storeTime;
      empty.extraValue = result.extraValue;
      empty.flag = result.flag;
      query->Complete(std::make_unique<ResultMessage<RemoteStageProcResult>>(std::move(empty)));
    }
  }
}

void CachePrefetchManager::Close() {
  inFlightRanges_.clear();
  std::list<FetchIo> cancelled = std::move(fetchIos_);
  fetchIos_.clear();
  statistics_.inFlight = 0;
  const std::exception_ptr error = ORVIK_MAKE_EXCEPTION_PTR(OperationCancelledException("Operation cancelled"));
  for (FetchIo& io : cancelled) {
    for (FetchWaiter& waiter : io.waiters) {
      if (waiter.query) {
        waiter.query->Fail(error);
      }
    }
  }
  cancelled.clear();
  if (barrier_ != nullptr) {
    barrier_->Fail(ORVIK_MAKE_EXCEPTION_PTR(ActorStoppedException()));
  }
  drainEvent_.NotifyAll();
}
