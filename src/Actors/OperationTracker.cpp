#include "Actors/OperationTracker.h"

#include "Actors/ActorRef.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

OperationTracker::OperationTracker() : OperationTracker(ResumableActorHostBase::currentActor) {}

OperationTracker::OperationTracker(ResumableActor* owner) : owner(owner) {}

OperationTracker::~OperationTracker() = default;

bool OperationTracker::TryEnter() {
  if (stopping) {
    return false;
  }
  ++running;
  return true;
}

void OperationTracker::Leave() {
  --running;
  if (running != 0 || !stopping || stopWaiter == nullptr) {
    return;
  }
  // The answer is stored before the promise travels, so the parked Stop
  // finds its future ready when the promise is delivered.
  stopWaiter->GetFuture()->SetResult(nullptr);
  std::unique_ptr<PromiseMessage> promise = std::move(stopWaiter);
  if (ActorRef self = owner->GetSelf().lock()) {
    self->Tell(std::move(promise), nullptr);
  }
}

void OperationTracker::Stop() {
  if (stopping) {
    return;
  }
  stopping = true;
  if (running == 0) {
    return;
  }
  if (owner == nullptr) {
    ORVIK_THROW(InternalErrorException("The operation tracker has no owner to wait in"));
  }
  stopWaiter = Promise<void>::Create(ActorRef());
  std::shared_ptr<Future<void>> future = stopWaiter->GetTypedFuture();
  if (!future->IsReady() || !future->IsDelivered()) {
    promise_detail::AwaitDelivery(*owner, *future);
  }
  future->TakeResult();
}
