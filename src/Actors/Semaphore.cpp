#include "Actors/Semaphore.h"

#include <utility>

#include "Actors/CallAsync.h"
#include "Actors/Internal/OwnerWakeUp.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"

Semaphore::Semaphore(ResumableActor* owner, uint64_t units, std::function<void()> onExhausted)
    : owner(owner), units(units), onExhausted(std::move(onExhausted)) {}

Semaphore::Semaphore(uint64_t units, std::function<void()> onExhausted)
    : Semaphore(CurrentActor(), units, std::move(onExhausted)) {}

Semaphore::~Semaphore() = default;

void Semaphore::Take(uint64_t n) {
  units -= n;
  if (units == 0 && onExhausted) {
    onExhausted();
  }
}

void Semaphore::Acquire(uint64_t n) {
  if (waiters.empty() && units >= n) {
    Take(n);
    return;
  }
  std::unique_ptr<Promise<void>> promise = Promise<void>::Create(ActorRef());
  const std::shared_ptr<Future<void>> future = promise->GetTypedFuture();
  waiters.push_back({n, std::move(promise)});
  // Release takes the units for this call before it wakes it.
  future->Get(*owner);
}

uint64_t Semaphore::TryAcquire(uint64_t n, const bool& partial) {
  if (n == 0) {
    Take(0);
    return 0;
  }
  if (!waiters.empty()) {
    return 0;  // waiting calls are never overtaken
  }
  if (units >= n) {
    Take(n);
    return n;
  }
  if (partial && units > 0) {
    const uint64_t taken = units;
    Take(taken);
    return taken;
  }
  return 0;
}

void Semaphore::Release(uint64_t n) {
  units += n;
  if (units == 0) {
    return;
  }
  // A larger request at the front holds back the smaller ones behind it.
  while (!waiters.empty() && waiters.front().requested <= units) {
    Waiter waiter = std::move(waiters.front());
    waiters.pop_front();
    Take(waiter.requested);
    owner_wake_up::Complete(owner, std::move(waiter.promise));
    if (units == 0) {
      break;
    }
  }
}

void Semaphore::RejectOldest(const std::exception_ptr& failure) {
  Waiter waiter = std::move(waiters.front());
  waiters.pop_front();
  waiter.promise->GetFuture()->SetException(failure);
  owner_wake_up::Tell(owner, std::move(waiter.promise));
}
