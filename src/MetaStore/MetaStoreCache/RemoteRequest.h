// One call of the metadata cache to the hub's metadata store: a fetch of a
// key range or a run of a stored procedure, sent without waiting and handed
// back to the prefetch manager on the metadata store's actor when the answer
// or the failure arrives.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/Interface/CachePrefetcher.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"
#include "MetaStore/MetaStoreCache/LiveState.h"

class AwaitableSyncStoreAdapter;
class FutureMessage;
class RemoteRequest;

/// What a request tells its owner; both run on the metadata store's actor,
/// inside the completion of the request's call.
class CachePrefetchManagerInternal {
 public:
  virtual ~CachePrefetchManagerInternal() = default;
  /// The hub answered; the answer is in the request. The owner may destroy
  /// the request. OperationCancelledException from it is dropped by the
  /// request; any other exception leaves the completion.
  virtual void FetchRequestCompleted(RemoteRequest* request) = 0;
  /// The call failed, or its answer could not be taken; the request's answer
  /// fields are as they were. The owner may destroy the request.
  virtual void FetchRequestFailed(RemoteRequest* request, const std::exception_ptr& error) = 0;
};

/// A request is created by its owner, sent once, completed once through its
/// owner and destroyed by it; a partial answer is continued by a new request
/// made from the old one (the next-part constructor).
///
/// The answer of a client request (someone waits for it) goes out at message
/// priority 5, a background prefetch at -5. A fetch asks for at most
/// `batchSize` bytes with no key limit; a procedure gets `batchSize` as its
/// byte budget, no key budget and the cursor as its second argument. Both
/// carry the start time as the hub time the client already knows.
///
/// Closing: every completion holds its own reference to the live state and
/// does nothing once the state is closed, since the owner and the request
/// may be gone by then. A request without a live state is never cancelled.
///
/// Threading: created, sent, completed and destroyed on the metadata store's
/// actor; no locks.
class RemoteRequest {
 public:
  static constexpr int32_t kClientPriority = 5;
  static constexpr int32_t kPrefetchPriority = -5;

  /// Neither the logger, the owner nor the hub connection is owned; they
  /// must outlive the request's call, unless the live state is closed first.
  /// The context's object is copied.
  RemoteRequest(const Logger& logger, CachePrefetchManagerInternal* owner, AwaitableSyncStoreAdapter* syncStore,
                PrefetchRequestKind type, FetchRequest<BoxedRange>&& request, uint64_t batchSize,
                std::shared_ptr<const LiveState> liveState, const PrefetchContext& context);
  /// The request for the next part of `previous`'s answer: the same call
  /// and send count, sent on from `cursor`; no answer, no context, not sent.
  RemoteRequest(const RemoteRequest& previous, const Tuple& cursor);
  RemoteRequest(const RemoteRequest&) = delete;
  RemoteRequest& operator=(const RemoteRequest&) = delete;
  ~RemoteRequest();

  /// Records the send time and sends the call its kind asks for (a request
  /// of kind 0 sends nothing); counts a send in every case. `startTime` is
  /// the hub time the client has applied.
  void Send(const Version& startTime);

  /// Lets the actor's queued messages run before a background apply goes on:
  /// returns at once for a client request (also outside an actor); for a
  /// prefetch parks the running call behind the messages already queued,
  /// then throws OperationCancelledException "Operation cancelled" when the
  /// live state was closed meanwhile. Outside a resumable actor's call a
  /// prefetch throws InternalErrorException.
  void AwaitYield();

  PrefetchRequestKind GetRequestType() const noexcept { return requestType_; }
  const FetchRequest<BoxedRange>& GetRequest() const noexcept { return request_; }
  const Tuple& GetCursor() const noexcept { return cursor_; }
  const std::shared_ptr<const LiveState>& GetLiveState() const noexcept { return liveState_; }
  const PrefetchContext& GetPrefetchContext() const noexcept { return prefetchContext_; }
  /// System-clock nanoseconds of the last send; 0 before.
  int64_t GetSendTime() const noexcept { return sendTimeNs_; }
  /// Sends of this request and of those it continues.
  uint32_t GetSendCount() const noexcept { return sendCount_; }

  // The answer: the procedure's result tuple (empty for a fetch), the data
  // sets, the continuation (empty when the answer was complete) and the
  // store time of the hub with the number that follows it.
  Tuple& GetResultTuple() noexcept { return resultTuple_; }
  StageDataSet& GetDataSets() noexcept { return dataSets_; }
  const Tuple& GetNextCursor() const noexcept { return nextCursor_; }
  Tuple& GetNextCursor() noexcept { return nextCursor_; }
  const StageStoreTime& GetStoreTime() const noexcept { return storeTime_; }
  /// Set by the owner when applying the answer found conflicts.
  bool HasConflict() const noexcept { return conflict_; }
  void SetConflict() noexcept { conflict_ = true; }

 private:
  void FetchData(const BoxedRange& range, const Version& startTime);
  void InvokeProc(const std::string& name, const Tuple& parameters, const Version& startTime);
  int32_t Priority() const noexcept;
  void OnFetchCompleted(FutureMessage* future);
  void OnProcCompleted(FutureMessage* future, const ProcParams& params);
  // Hands the answer to the owner, dropping a cancellation.
  void Complete();

  const Logger* logger_;
  CachePrefetchManagerInternal* owner_;
  AwaitableSyncStoreAdapter* syncStore_;
  PrefetchRequestKind requestType_;
  FetchRequest<BoxedRange> request_;
  uint64_t batchSize_;
  Tuple cursor_;
  Tuple resultTuple_;
  StageDataSet dataSets_;
  Tuple nextCursor_;
  StageStoreTime storeTime_;
  bool conflict_ = false;
  std::shared_ptr<const LiveState> liveState_;
  uint32_t sendCount_ = 0;
  PrefetchContext prefetchContext_;
  int64_t sendTimeNs_ = 0;
};
