#include "BlockStore/DataCache/InvalidationProcessor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/ScopedAction.h"

namespace BlockStore {

InvalidationProcessor::InvalidationProcessor(InvalidationRequestFactoryBase* factory,
                                             InvalidationController* controller, uint32_t limit)
    : factory_(factory), controller_(controller), drained_(false), limit_(limit) {}

void InvalidationProcessor::ProcessInvalidations() {
  if (processing_) {
    return;
  }
  // The owner may release the processor while this call is parked (a stop
  // drains the requests, then drops it): the call keeps it alive.
  const std::shared_ptr<InvalidationProcessor> self = shared_from_this();
  processing_ = true;
  ScopedAction done([this] { processing_ = false; });
  IssueRequests();
  while (!requests_.empty()) {
    ResumableActor* actor = CurrentActor();
    const std::vector<FutureMessageRef> running(futures_.begin(), futures_.end());
    // The completion callback of the finished request has taken it off both
    // lists before this call resumes.
    static_cast<void>(AwaitAnyFuture(*actor, running));
    IssueRequests();
  }
}

void InvalidationProcessor::IssueRequests() {
  if (stopped_) {
    return;
  }
  while (!drained_.IsSet() && requests_.size() < limit_ && !stopped_) {
    const std::optional<PersistedInvalidation> next = controller_->GetNextInvalidation();
    if (!next) {
      return;
    }
    static_cast<void>(IssueInvalidationRequest(*next));
  }
}

std::shared_ptr<InvalidationRequestBase> InvalidationProcessor::IssueInvalidationRequest(
    const PersistedInvalidation& invalidation) {
  if (stopped_ || drained_.IsSet()) {
    return nullptr;
  }
  for (const std::shared_ptr<InvalidationRequestBase>& request : requests_) {
    if (request->GetInvalidation() == invalidation) {
      return request;
    }
  }
  std::shared_ptr<InvalidationRequestBase> request = factory_->CreateRequest(invalidation);
  FutureMessageRef future = request->Start();
  // Listed before the callback is installed: a future that is complete and
  // delivered already runs the callback at once, which takes it off again.
  futures_.push_back(future);
  requests_.push_back(request);
  std::weak_ptr<InvalidationProcessor> weak = weak_from_this();
  future->Then([weak](FutureMessage* completed) {
    if (std::shared_ptr<InvalidationProcessor> processor = weak.lock()) {
      processor->OnRequestCompleted(completed->shared_from_this());
    }
  });
  return request;
}

FutureMessageRef InvalidationProcessor::GetInvalidationFuture(const PersistedInvalidation& invalidation) {
  const std::shared_ptr<InvalidationRequestBase> request = IssueInvalidationRequest(invalidation);
  return request == nullptr ? nullptr : request->GetCompletionFuture();
}

void InvalidationProcessor::OnRequestCompleted(const FutureMessageRef& future) {
  futures_.remove(future);
  const auto found = std::find_if(requests_.begin(), requests_.end(),
                                  [&](const auto& request) { return request->IsCompletionFuture(future); });
  if (found != requests_.end()) {
    const PersistedInvalidation invalidation = (*found)->GetInvalidation();
    requests_.erase(found);
    // The outcome is reported here; the waiters of the request's other
    // futures read the error from those.
    future->SetConsumed();
    if (future->HasException()) {
      controller_->OnInvalidationFailed(invalidation);
    } else {
      try {
        controller_->RemoveInvalidation(invalidation);
      } catch (...) {
        // The record stays queued: the next pass takes it again.
        ORVIK_LOG_ERROR(
            Logger("DataCache"),
            CurrentExceptionToString("Removing the invalidation of " + invalidation.fileId.ToString() + " failed: ",
                                     ExceptionDetails::Level::Original));
        controller_->OnInvalidationFailed(invalidation);
      }
    }
  }
  if (stopped_ && requests_.empty()) {
    drained_.Set();
  }
}

void InvalidationProcessor::Stop() {
  const std::shared_ptr<InvalidationProcessor> self = shared_from_this();
  stopped_ = true;
  // A copy: a cancelled request may complete while the walk runs.
  const std::list<std::shared_ptr<InvalidationRequestBase>> running = requests_;
  for (const std::shared_ptr<InvalidationRequestBase>& request : running) {
    request->Cancel();
  }
  if (requests_.empty()) {
    drained_.Set();
    return;
  }
  drained_.Await();
}

}  // namespace BlockStore
