#include "BlockStore/DataCache/InvalidationRequest.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/CacheInternal.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"

namespace BlockStore {

namespace {

class InvalidationRequestFactory : public InvalidationRequestFactoryBase {
 public:
  explicit InvalidationRequestFactory(std::weak_ptr<CacheBase> cache) : cache_(std::move(cache)) {}

  std::shared_ptr<InvalidationRequestBase> CreateRequest(const PersistedInvalidation& invalidation) override {
    return std::make_shared<InvalidationRequest>(cache_, invalidation);
  }

 private:
  std::weak_ptr<CacheBase> cache_;
};

}  // namespace

std::unique_ptr<InvalidationRequestFactoryBase> MakeInvalidationRequestFactory(std::weak_ptr<CacheBase> cache) {
  return std::make_unique<InvalidationRequestFactory>(std::move(cache));
}

InvalidationRequest::InvalidationRequest(std::weak_ptr<CacheBase> cache, const PersistedInvalidation& invalidation)
    : cache_(std::move(cache)), invalidation_(invalidation), completion_(false) {}

FutureMessageRef InvalidationRequest::Start() {
  IssueBackendRequest();
  completionFuture_ = GetCompletionFuture();
  return completionFuture_;
}

FutureMessageRef InvalidationRequest::GetCompletionFuture() { return completion_.MakeFuture(); }

void InvalidationRequest::IssueBackendRequest() {
  const std::shared_ptr<CacheBase> cache = cache_.lock();
  if (cache == nullptr) {
    Fail(ORVIK_MAKE_EXCEPTION_PTR(CacheStoppedException("Cache stopping.")));
    return;
  }
  ResumableActor* actor = cache->GetCurrentActor();
  const ActorRef self = actor->GetSelf().lock();
  // The owner answers as a call of its own, after the running one has ended
  // or parked.
  backendFuture_ = MakeQueryCall(*actor, actor->GetCurrentPriority(), self, &CacheInternal::GetInvalidationIntervals,
                                 invalidation_.fileId);
  std::weak_ptr<InvalidationRequest> weak = weak_from_this();
  backendFuture_->Then([weak](FutureMessage* /*answered*/) {
    if (std::shared_ptr<InvalidationRequest> request = weak.lock()) {
      request->OnBackendCompleted();
    }
  });
}

void InvalidationRequest::OnBackendCompleted() {
  // Keeps the answer alive to the end of this call, whatever resets the
  // member meanwhile.
  const std::shared_ptr<Future<std::list<BlockInterval>>> answer = backendFuture_;
  ScopedAction forget([this] { backendFuture_.reset(); });
  const std::shared_ptr<CacheBase> cache = cache_.lock();
  if (answer == nullptr) {
    return;
  }
  if (cache == nullptr || cancelled_) {
    // A cancelled request was ended by Cancel.
    answer->SetConsumed();
    return;
  }
  if (answer->HasException()) {
    answer->SetConsumed();
    Fail(answer->GetException());
    return;
  }
  // While pages are being removed, a cancel only marks the request: it ends
  // here, before the next interval, so that a stop waiting for it never lets
  // the engine close under a removal.
  invalidating_ = true;
  ScopedAction done([this] { invalidating_ = false; });
  try {
    // Where the removal of the file's pages fails, as a failing cache store
    // fails it.
    ORVIK_DEBUG_POINT("Cache.InvalidationRequest.Invalidate");
    const std::list<BlockInterval> intervals = answer->Get(*cache->GetCurrentActor());
    for (const BlockInterval& interval : intervals) {
      if (cancelled_) {
        ORVIK_LOG_INFO(LoggingSystem::Instance(),
                       "Invalidation processing was cancelled while invalidating file " << invalidation_.fileId);
        Fail(CancelledError());
        return;
      }
      cache->InvalidateRange(invalidation_.fileId, interval, CacheBase::InvalidationStrategy::KeepDirty);
    }
  } catch (...) {
    // The request must end, or the processor waits for it for ever; its
    // record stays queued for the next pass.
    Fail(std::current_exception());
    return;
  }
  if (cancelled_) {
    Fail(CancelledError());
    return;
  }
  Complete();
}

void InvalidationRequest::Cancel() {
  cancelled_ = true;
  if (backendFuture_ != nullptr && backendFuture_->GetTarget().lock() != nullptr) {
    backendFuture_->Cancel();
  }
  if (!completion_.IsSet() && !invalidating_) {
    Fail(CancelledError());
  }
}

std::exception_ptr InvalidationRequest::CancelledError() {
  return ORVIK_MAKE_EXCEPTION_PTR(OperationCancelledException("Operation cancelled"));
}

void InvalidationRequest::Fail(const std::exception_ptr& error) { completion_.Fail(error); }

void InvalidationRequest::Complete() { completion_.Set(); }

}  // namespace BlockStore
