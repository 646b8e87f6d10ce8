#include "Actors/Semaphore.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/CallAsync.h"
#include "Actors/Internal/OwnerWakeUp.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Common/Exceptions.h"

Semaphore::Semaphore(ResumableActor* owner, uint64_t units, std::function<void()> onExhausted)
    : owner_(owner), units_(units), onExhausted_(std::move(onExhausted)) {}

Semaphore::Semaphore(uint64_t units, std::function<void()> onExhausted)
    : Semaphore(CurrentActor(), units, std::move(onExhausted)) {}

Semaphore::~Semaphore() = default;

void Semaphore::Take(uint64_t n) {
  units_ -= n;
  if (units_ == 0 && onExhausted_) {
    onExhausted_();
  }
}

void Semaphore::Acquire(uint64_t n) {
  if (waiters_.empty() && units_ >= n) {
    Take(n);
    return;
  }
  std::unique_ptr<Promise<void>> promise = Promise<void>::Create(ActorRef());
  const std::shared_ptr<Future<void>> future = promise->GetTypedFuture();
  waiters_.push_back({n, std::move(promise)});
  // Release takes the units for this call before it wakes it.
  future->Get(*owner_);
}

bool Semaphore::AcquireWithin(uint64_t n, int64_t timeoutMilliseconds) {
  if (waiters_.empty() && units_ >= n) {
    Take(n);
    return true;
  }
  ActorRef self = owner_->GetSelf().lock();
  if (self == nullptr) {
    // Nothing can come back to an owner that has no reference left.
    ORVIK_THROW(ActorStoppedException());
  }
  std::unique_ptr<Promise<void>> promise = Promise<void>::Create(ActorRef());
  const Promise<void>* mine = promise.get();
  const std::shared_ptr<Future<void>> future = promise->GetTypedFuture();
  waiters_.push_back({n, std::move(promise)});
  // Ready at once: the end is the promise's way through the timer and the
  // owner's mailbox.
  auto end = std::make_shared<Future<void>>(owner_->GetSelf());
  end->SetResult(nullptr);
  owner_->SendDelayed(timeoutMilliseconds, self, std::make_unique<PromiseMessage>(0, end));
  const FutureMessageRef first = AwaitAnyFuture(*owner_, {future, end});
  if (first != end) {
    future->Get(*owner_);
    return true;
  }
  const auto queued = std::find_if(waiters_.begin(), waiters_.end(),
                                   [mine](const Waiter& waiter) { return waiter.promise.get() == mine; });
  if (queued == waiters_.end()) {
    // Served or rejected while the end was on its way: the answer is in
    // the owner's mailbox already.
    future->Get(*owner_);
    return true;
  }
  waiters_.erase(queued);
  // A large request that gave up may have held back smaller ones.
  Release(0);
  return false;
}

uint64_t Semaphore::TryAcquire(uint64_t n, const bool& partial) {
  if (n == 0) {
    Take(0);
    return 0;
  }
  if (!waiters_.empty()) {
    return 0;  // waiting calls are never overtaken
  }
  if (units_ >= n) {
    Take(n);
    return n;
  }
  if (partial && units_ > 0) {
    const uint64_t taken = units_;
    Take(taken);
    return taken;
  }
  return 0;
}

void Semaphore::Release(uint64_t n) {
  units_ += n;
  if (units_ == 0) {
    return;
  }
  // A larger request at the front holds back the smaller ones behind it.
  while (!waiters_.empty() && waiters_.front().requested <= units_) {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    Take(waiter.requested);
    owner_wake_up::Complete(owner_, std::move(waiter.promise));
    if (units_ == 0) {
      break;
    }
  }
}

void Semaphore::RejectOldest(const std::exception_ptr& failure) {
  Waiter waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter.promise->GetFuture()->SetException(failure);
  owner_wake_up::Tell(owner_, std::move(waiter.promise));
}
