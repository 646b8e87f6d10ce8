#include "Actors/Mutex.h"

#include <utility>

#include "Actors/Internal/OwnerWakeUp.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

Mutex::Mutex(ResumableActor* owner) : owner(owner) {}

Mutex::~Mutex() = default;

void Mutex::Lock() {
  if (!locked) {
    locked = true;
    return;
  }
  std::unique_ptr<Promise<void>> promise = Promise<void>::Create(ActorRef());
  const std::shared_ptr<Future<void>> future = promise->GetTypedFuture();
  waiters.push_back(std::move(promise));
  try {
    future->Get(*owner);
  } catch (const ActorStoppedException&) {
    // Woken because the mutex was handed to this call: hand it on, so that a
    // stopped waiter never keeps it.
    HandOver();
    throw;
  } catch (...) {
    // The wake-up means the mutex is this call's.
  }
  locked = true;
}

void Mutex::Unlock() {
  if (!locked) {
    ORVIK_THROW(MutexNotLockedException());
  }
  HandOver();
}

void Mutex::HandOver() {
  if (waiters.empty()) {
    locked = false;
    return;
  }
  std::unique_ptr<Promise<void>> next = std::move(waiters.front());
  waiters.pop_front();
  // The mutex stays locked: it belongs to the woken call from now on.
  owner_wake_up::Complete(owner, std::move(next));
}
