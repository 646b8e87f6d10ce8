#include "Actors/ActorEvent.h"

#include <utility>

#include "Actors/ActorRef.h"
#include "Actors/CallAsync.h"
#include "Actors/Internal/OwnerWakeUp.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"

void owner_wake_up::Tell(ResumableActor* actor, std::unique_ptr<PromiseMessage> promise) {
  if (actor == nullptr) {
    return;
  }
  if (ActorRef self = actor->GetSelf().lock()) {
    self->Tell(std::move(promise), nullptr);
  }
}

void owner_wake_up::Complete(ResumableActor* actor, std::unique_ptr<PromiseMessage> promise) {
  promise->GetFuture()->SetResult(nullptr);
  Tell(actor, std::move(promise));
}

ActorEvent::ActorEvent(ResumableActor* owner, bool initiallySet) : owner_(owner), set_(initiallySet) {}

ActorEvent::ActorEvent(bool initiallySet) : ActorEvent(CurrentActor(), initiallySet) {}

ActorEvent::~ActorEvent() = default;

void ActorEvent::Await() {
  if (error_) {
    std::rethrow_exception(error_);
  }
  if (set_) {
    return;
  }
  auto future = std::make_shared<Future<void>>();
  waiters_.push_back({owner_, std::make_unique<PromiseMessage>(0, future)});
  // The event may be destroyed while the call is parked (a barrier drops an
  // event once it has set it): from here on only the future is touched.
  future->Get(*owner_);
}

void ActorEvent::Set() {
  set_ = true;
  while (!waiters_.empty()) {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    owner_wake_up::Complete(waiter.actor, std::move(waiter.promise));
  }
}

void ActorEvent::Fail(const std::exception_ptr& failure) {
  error_ = failure;
  set_ = true;
  while (!waiters_.empty()) {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter.promise->GetFuture()->SetException(error_);
    owner_wake_up::Tell(waiter.actor, std::move(waiter.promise));
  }
}

void ActorEvent::Reset() {
  set_ = false;
  error_ = nullptr;
}

FutureMessageRef ActorEvent::MakeFuture() {
  auto future = std::make_shared<Future<void>>();
  AddWaiter(std::make_unique<PromiseMessage>(0, future));
  return future;
}

void ActorEvent::AddWaiter(std::unique_ptr<PromiseMessage> promise) {
  if (!set_) {
    waiters_.push_back({owner_, std::move(promise)});
    return;
  }
  if (error_) {
    promise->GetFuture()->SetException(error_);
    owner_wake_up::Tell(owner_, std::move(promise));
  } else {
    owner_wake_up::Complete(owner_, std::move(promise));
  }
}
