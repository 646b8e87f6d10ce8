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

ActorEvent::ActorEvent(ResumableActor* owner, bool initiallySet)
    : owner(owner), set(initiallySet) {}

ActorEvent::ActorEvent(bool initiallySet) : ActorEvent(CurrentActor(), initiallySet) {}

ActorEvent::~ActorEvent() = default;

void ActorEvent::Await() {
  if (error) {
    std::rethrow_exception(error);
  }
  if (set) {
    return;
  }
  auto future = std::make_shared<Future<void>>();
  waiters.push_back({owner, std::make_unique<PromiseMessage>(0, future)});
  // The event may be destroyed while the call is parked (a barrier drops an
  // event once it has set it): from here on only the future is touched.
  future->Get(*owner);
}

void ActorEvent::Set() {
  set = true;
  while (!waiters.empty()) {
    Waiter waiter = std::move(waiters.front());
    waiters.pop_front();
    owner_wake_up::Complete(waiter.actor, std::move(waiter.promise));
  }
}

void ActorEvent::Fail(const std::exception_ptr& failure) {
  error = failure;
  set = true;
  while (!waiters.empty()) {
    Waiter waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter.promise->GetFuture()->SetException(error);
    owner_wake_up::Tell(waiter.actor, std::move(waiter.promise));
  }
}

void ActorEvent::Reset() {
  set = false;
  error = nullptr;
}

FutureMessageRef ActorEvent::MakeFuture() {
  auto future = std::make_shared<Future<void>>();
  AddWaiter(std::make_unique<PromiseMessage>(0, future));
  return future;
}

void ActorEvent::AddWaiter(std::unique_ptr<PromiseMessage> promise) {
  if (!set) {
    waiters.push_back({owner, std::move(promise)});
    return;
  }
  if (error) {
    promise->GetFuture()->SetException(error);
    owner_wake_up::Tell(owner, std::move(promise));
  } else {
    owner_wake_up::Complete(owner, std::move(promise));
  }
}
