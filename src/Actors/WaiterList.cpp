#include "Actors/WaiterList.h"

#include <utility>

#include "Actors/ActorRef.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

WaiterList::WaiterList() = default;

WaiterList::~WaiterList() = default;

std::shared_ptr<Future<void>> WaiterList::Enqueue(ResumableActor*& owner) {
  owner = ResumableActorHostBase::currentActor;
  if (owner == nullptr) {
    ORVIK_THROW(InternalErrorException("Async/Await call outside the context of a resumable actor."));
  }
  std::unique_ptr<Promise<void>> promise = Promise<void>::Create(ActorRef());
  std::shared_ptr<Future<void>> future = promise->GetTypedFuture();
  ThreadMutexLock lock(mutex_);
  waiters_.push_back(Waiter{owner, owner->GetSelf(), std::move(promise)});
  return future;
}

void WaiterList::AwaitWoken(ResumableActor& owner, const std::shared_ptr<Future<void>>& future) {
  // A notification between the append and this point is not lost: the future
  // is then ready but not yet delivered, and its promise is already on its
  // way to this actor's mailbox, which is served only after the call parks.
  if (!future->IsReady() || !future->IsDelivered()) {
    promise_detail::AwaitDelivery(owner, *future);
  }
  future->TakeResult();
}

void WaiterList::Wait() {
  ResumableActor* owner = nullptr;
  const std::shared_ptr<Future<void>> future = Enqueue(owner);
  AwaitWoken(*owner, future);
}

bool WaiterList::WaitWithin(int64_t timeoutMilliseconds) {
  ResumableActor* owner = nullptr;
  const std::shared_ptr<Future<void>> future = Enqueue(owner);
  ActorRef self = owner->GetSelf().lock();
  if (self == nullptr) {
    // Nothing can come back to an actor that has no reference left.
    ORVIK_THROW(ActorStoppedException());
  }
  // Ready at once: the end is the promise's way through the timer and the
  // actor's mailbox.
  auto end = std::make_shared<Future<void>>(owner->GetSelf());
  end->SetResult(nullptr);
  owner->SendDelayed(timeoutMilliseconds, self, std::make_unique<PromiseMessage>(0, end));
  if (AwaitAnyFuture(*owner, {future, end}) != end) {
    future->TakeResult();
    return true;
  }
  {
    ThreadMutexLock lock(mutex_);
    for (auto waiter = waiters_.begin(); waiter != waiters_.end(); ++waiter) {
      if (waiter->promise->GetFuture() == future) {
        waiters_.erase(waiter);
        return false;
      }
    }
  }
  // Woken while the end was on its way: the wake-up is in the mailbox.
  AwaitWoken(*owner, future);
  return true;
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
