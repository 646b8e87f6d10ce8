#include "Actors/WaiterList.h"

#include <utility>

#include "Actors/ActorRef.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

WaiterList::WaiterList() = default;

WaiterList::~WaiterList() = default;

void WaiterList::Wait() {
  ResumableActor* owner = ResumableActorHostBase::currentActor;
  if (owner == nullptr) {
    ORVIK_THROW(InternalErrorException("Async/Await call outside the context of a resumable actor."));
  }
  std::unique_ptr<Promise<void>> promise = Promise<void>::Create(ActorRef());
  std::shared_ptr<Future<void>> future = promise->GetTypedFuture();
  {
    ThreadMutexLock lock(mutex_);
    waiters_.push_back(Waiter{owner, owner->GetSelf(), std::move(promise)});
  }
  // A notification between the append and this point is not lost: the future
  // is then ready but not yet delivered, and its promise is already on its
  // way to this actor's mailbox, which is served only after the call parks.
  if (!future->IsReady() || !future->IsDelivered()) {
    promise_detail::AwaitDelivery(*owner, *future);
  }
  future->TakeResult();
}

void WaiterList::Wake(Waiter& waiter) {
  waiter.promise->GetFuture()->SetResult(nullptr);
  if (ActorRef self = waiter.ownerRef.lock()) {
    self->Tell(std::move(waiter.promise), nullptr);
  }
}

void WaiterList::NotifyAll() {
  std::deque<Waiter> woken;
  {
    ThreadMutexLock lock(mutex_);
    woken.swap(waiters_);
  }
  for (Waiter& waiter : woken) {
    Wake(waiter);
  }
}

void WaiterList::NotifyOne() {
  Waiter waiter{};
  {
    ThreadMutexLock lock(mutex_);
    if (waiters_.empty()) {
      return;
    }
    waiter = std::move(waiters_.front());
    waiters_.pop_front();
  }
  Wake(waiter);
}
