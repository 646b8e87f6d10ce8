#include "Actors/OperationTracker.h"

#include "Actors/ActorRef.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

OperationTracker::OperationTracker() : OperationTracker(ResumableActorHostBase::currentActor) {}

OperationTracker::OperationTracker(ResumableActor* owner) : owner_(owner) {}

OperationTracker::~OperationTracker() = default;

bool OperationTracker::TryEnter() {
  if (stopping_) {
    return false;
  }
  ++running_;
  return true;
}

void OperationTracker::Leave() {
  --running_;
  if (running_ != 0 || !stopping_ || stopWaiter_ == nullptr) {
    return;
  }
  // The answer is stored before the promise travels, so the parked Stop
  // finds its future ready when the promise is delivered.
  stopWaiter_->GetFuture()->SetResult(nullptr);
  std::unique_ptr<PromiseMessage> promise = std::move(stopWaiter_);
  if (ActorRef self = owner_->GetSelf().lock()) {
    self->Tell(std::move(promise), nullptr);
  }
}

void OperationTracker::Stop() {
  if (stopping_) {
    return;
  }
  stopping_ = true;
  if (running_ == 0) {
    return;
  }
  if (owner_ == nullptr) {
    // Made before its actor ran (a stage built on the thread that sets its
    // pipeline up): the operations run in the actor that stops it, which
    // waits for them here.
    owner_ = ResumableActorHostBase::currentActor;
  }
  if (owner_ == nullptr) {
    ORVIK_THROW(InternalErrorException("The operation tracker has no owner to wait in"));
  }
  stopWaiter_ = Promise<void>::Create(ActorRef());
  std::shared_ptr<Future<void>> future = stopWaiter_->GetTypedFuture();
  if (!future->IsReady() || !future->IsDelivered()) {
    promise_detail::AwaitDelivery(*owner_, *future);
  }
  future->TakeResult();
}
