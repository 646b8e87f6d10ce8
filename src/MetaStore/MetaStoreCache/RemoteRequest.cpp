/*
 * Sends one fetch to the hub, as a range query or a stored procedure call, and keeps the answer's
 * data sets, next cursor and store time. Send starts an asynchronous call whose completion unpacks
 * the future and then reports to the owner, either as completed or as failed. The request may be
 * destroyed while a call is under way, so callbacks test their own reference to the live state
 * before they touch it. A result that spans several batches is continued by a new request built
 * from the previous one and a cursor.
 */
#include "MetaStore/MetaStoreCache/RemoteRequest.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "Actors/CallAsync.h"
#include "Actors/MethodCallMessage.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "MetaStore/Interface/AwaitableSyncStoreAdapter.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

namespace {

// A null state counts as open, so a request built without one still handles its answers.
bool IsClosed(const std::shared_ptr<const LiveState>& state) { return state != nullptr && !state->IsAlive(); }

// What Future<T>::Get does with a future that is ready, without needing the
// actor: the completion runs only once the answer has been delivered.
template <typename T>
T TakeAnswer(FutureMessage* future) {
  if (!future->IsReady()) {
    ORVIK_THROW(std::runtime_error("Future<T>::Get called before the future is ready."));
  }
  std::unique_ptr<Message> answer = future->TakeResult();
  // The typed pointer refers into the message held by answer, so the value has to be moved out
  // before that message is destroyed on return.
  ResultMessage<T>* typed = AsResult<T>(answer.get());
  if (typed == nullptr) {
    ORVIK_THROW(InvalidStateException("Future<T>::Get found no result of its type."));
  }
  return std::move(typed->value);
}

}  // namespace

// The logger, owner and sync store are kept as plain pointers and must outlive the request's use
// of them.
RemoteRequest::RemoteRequest(const Logger& logger, CachePrefetchManagerInternal* owner,
                             AwaitableSyncStoreAdapter* syncStore, PrefetchRequestKind type,
                             FetchRequest<BoxedRange>&& request, uint64_t batchSize,
                             std::shared_ptr<const LiveState> liveState, const PrefetchContext& context)
    : logger_(&logger),
      owner_(owner),
      syncStore_(syncStore),
      requestType_(type),
      request_(std::move(request)),
      batchSize_(batchSize),
      liveState_(std::move(liveState)),
      prefetchContext_(context) {}

// Continues a result from the given cursor with the same request and batch size. The answer fields
// are not copied, but the send count is: after one send of the previous request, the first send of
// this one brings it to 2.
RemoteRequest::RemoteRequest(const RemoteRequest& previous, const Tuple& cursor)
    : logger_(previous.logger_),
      owner_(previous.owner_),
      syncStore_(previous.syncStore_),
      requestType_(previous.requestType_),
      request_(previous.request_),
      batchSize_(previous.batchSize_),
      cursor_(cursor),
      liveState_(previous.liveState_),
      sendCount_(previous.sendCount_) {}

RemoteRequest::~RemoteRequest() = default;

int32_t RemoteRequest::Priority() const noexcept {
  return requestType_ == PrefetchRequestKind::ClientRequest ? kClientPriority : kPrefetchPriority;
}

void RemoteRequest::Send(const Version& startTime) {
  // Overwritten by each send, so after a resend it holds the latest start while the count keeps
  // growing.
  sendTimeNs_ = SystemClockNow();
  // Counted first: a synchronous failure of the call still was a send.
  ++sendCount_;
  if (request_.kind == 1) {
    FetchData(request_.range, startTime);
  } else if (request_.kind == 2) {
    InvokeProc(request_.procName, request_.procParams, startTime);
  }
}

void RemoteRequest::FetchData(const BoxedRange& range, const Version& startTime) {
  // Thrown straight to the caller of Send; the owner's failure callback is not involved.
  if (syncStore_ == nullptr) {
    ORVIK_THROW(InvalidStateException("No connection to the hub"));
  }
  FetchQuery query(BoxedRange(range), kNoSnapshotId, UINT64_MAX, batchSize_);
  // A copy, which leaves cursor_ in place should the same request be sent again.
  query.cursor = Tuple(cursor_);
  query.since = startTime;
  // The lambda needs its own reference: reading liveState_ through this would already touch a
  // request that may be destroyed.
  std::shared_ptr<const LiveState> live = liveState_;
  syncStore_->FetchDataAsync(Priority(), query, [this, live](FutureMessage* future) {
    // The request may be gone with the closed stage.
    if (IsClosed(live)) {
      return;
    }
    OnFetchCompleted(future);
  });
}

void RemoteRequest::InvokeProc(const std::string& name, const Tuple& parameters, const Version& startTime) {
  if (syncStore_ == nullptr) {
    ORVIK_THROW(InvalidStateException("No connection to the hub"));
  }
  ProcParams params(name, Tuple(parameters), Tuple(cursor_));
  params.maxSize = batchSize_;
  // With the key count at its maximum, batchSize_ is the limit that ends a batch.
  params.maxKeys = UINT64_MAX;
  params.readVersion = startTime;
  std::shared_ptr<const LiveState> live = liveState_;
  // The parameters are captured by value because the trace lines of the completion name the
  // procedure after this method has returned.
  syncStore_->InvokeStageProcAsync(Priority(), params, [this, live, params](FutureMessage* future) {
    if (IsClosed(live)) {
      return;
    }
    OnProcCompleted(future, params);
  });
}

void RemoteRequest::OnFetchCompleted(FutureMessage* future) {
  std::optional<FetchResult> answer;
  std::exception_ptr failure;
  try {
    // An answer of the wrong type throws here as well, and so reaches the owner as a failed
    // request like other standard exceptions.
    answer.emplace(TakeAnswer<FetchResult>(future));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // Outside the handler: the owner answers waiters, which sends messages.
    owner_->FetchRequestFailed(this, failure);
    return;
  }
  // The cursor and the time are read before the answer is moved into dataSets_ below; time is a
  // reference into it, so moving first would leave both reading a moved-from object.
  nextCursor_ = Tuple(answer->GetTuple());
  const StoreTime& time = answer->GetStoreTime();
  storeTime_ = StageStoreTime(time.start, time.current, 0);
  dataSets_.push_back(std::move(*answer));
  ORVIK_LOG_TRACE(*logger_, "FetchRequest[" << static_cast<const void*>(this)
                                            << "] completed returned range: " << dataSets_.back().GetRange()
                                            << ", cursor: " << nextCursor_ << ", time: " << storeTime_);
  Complete();
}

void RemoteRequest::OnProcCompleted(FutureMessage* future, const ProcParams& params) {
  std::optional<StageProcResult> answer;
  std::exception_ptr failure;
  try {
    answer.emplace(TakeAnswer<StageProcResult>(future));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    owner_->FetchRequestFailed(this, failure);
    return;
  }
  // A procedure can return several data sets, so the whole list is taken over, where a range query
  // appends its single one. Its second value serves as the next cursor.
  resultTuple_ = std::move(answer->value);
  dataSets_ = std::move(answer->results);
  nextCursor_ = std::move(answer->secondValue);
  storeTime_ = StageStoreTime(answer->storeTime.start, answer->storeTime.current, answer->extraValue);
  // Tested once up front so that the loop over the data sets is skipped when tracing is off.
  if (logger_->IsEnabled(LogLevel::kTrace)) {
    const void* self = this;
    ORVIK_LOG_TRACE(*logger_, "FetchRequest[" << self << "] StoredProc response time: " << storeTime_);
    if (dataSets_.empty()) {
      ORVIK_LOG_TRACE(*logger_, "FetchRequest[" << self << "] StoredProc " << params.name << "(" << params.argument
                                                << ") returned empty results!");
    }
    for (const FetchResult& data : dataSets_) {
      ORVIK_LOG_TRACE(*logger_, "FetchRequest[" << self << "] StoredProc " << params.name << "(" << params.argument
                                                << ") returned range: " << data.GetRange()
                                                << ", cursor: " << nextCursor_);
    }
  }
  Complete();
}

void RemoteRequest::Complete() {
  // Nothing of this request is touched afterwards: the owner may have
  // destroyed it.
  try {
    owner_->FetchRequestCompleted(this);
  } catch (const OperationCancelledException&) {
  }
}

// Lets other work of the actor run between steps of a background fetch. Client requests return at
// once, so they are not held up. After a close it throws, and the caller must then leave the
// request alone.
void RemoteRequest::AwaitYield() {
  if (requestType_ == PrefetchRequestKind::ClientRequest) {
    return;
  }
  ResumableActor* actor = CurrentActor();
  // Held here: the request may be destroyed while the call is parked.
  std::shared_ptr<const LiveState> live = liveState_;
  // A delay of zero still parks the call, and the stage can close before it resumes; from here on
  // only the local reference may be used.
  actor->AwaitDelay(0);
  if (IsClosed(live)) {
    ORVIK_THROW(OperationCancelledException("Operation cancelled"));
  }
}
