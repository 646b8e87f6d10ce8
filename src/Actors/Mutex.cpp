#include "Actors/Mutex.h"

#include <utility>

#include "Actors/Internal/OwnerWakeUp.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

Mutex::Mutex(ResumableActor* owner) : owner_(owner) {}

Mutex::~Mutex() = default;

void Mutex::Lock() {
  if (!locked_) {
    locked_ = true;
    return;
  }
  std::unique_ptr<Promise<void>> promise = Promise<void>::Create(ActorRef());
  const std::shared_ptr<Future<void>> future = promise->GetTypedFuture();
  waiters_.push_back(std::move(promise));
  try {
    future->Get(*owner_);
  } catch (const ActorStoppedException&) {
    // Woken because the mutex was handed to this call: hand it on, so that a
    // stopped waiter never keeps it.
    HandOver();
    throw;
  } catch (...) {
    // The wake-up means the mutex is this call's.
  }
  locked_ = true;
}

void Mutex::Unlock() {
  if (!locked_) {
    ORVIK_THROW(MutexNotLockedException());
  }
  HandOver();
}

void Mutex::HandOver() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  std::unique_ptr<Promise<void>> next = std::move(waiters_.front());
  waiters_.pop_front();
  // The mutex stays locked: it belongs to the woken call from now on.
  owner_wake_up::Complete(owner_, std::move(next));
}
