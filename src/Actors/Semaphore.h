// A counted budget of units shared by the calls of one resumable actor.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include "Actors/Fwd.h"
#include "Common/ExceptionWrapper.h"

template <typename T>
class Promise;

/// Belongs to one owner actor and is used only by calls on the owner's host
/// (no lock). Waiting calls are served strictly in arrival order: a large
/// request at the front holds back smaller ones behind it, and TryAcquire
/// never overtakes a waiting call. A woken call runs once the releasing call
/// has ended or parked; its units were taken for it before it was woken.
class Semaphore {
 public:
  /// `onExhausted` (may be empty) runs each time a take leaves exactly 0
  /// units free.
  Semaphore(ResumableActor* owner, uint64_t units, std::function<void()> onExhausted = {});
  /// The same with the thread's current resumable actor as owner; only inside
  /// a resumable actor's call (InternalErrorException otherwise).
  explicit Semaphore(uint64_t units, std::function<void()> onExhausted = {});
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  /// Queued promises are destroyed without completing their futures.
  ~Semaphore();

  /// Returns with `n` units taken; parks while they are not available.
  /// ActorStoppedException when the owner stops meanwhile; the exception of
  /// RejectWaiting when the wait is rejected.
  void Acquire(uint64_t n);
  /// Acquire with an end: false when the units were not all free within
  /// `timeoutMilliseconds` (the call then leaves the queue with nothing
  /// taken, and the waiters behind it may go on). The end travels as a
  /// delayed message to the owner, so the owner's own clock decides it.
  bool AcquireWithin(uint64_t n, int64_t timeoutMilliseconds);
  /// Takes what it can without waiting: `n` units, or with `partial` every
  /// free unit when fewer are free; nothing while calls wait. Returns the
  /// number taken. A take of 0 units still runs onExhausted when none are
  /// free.
  uint64_t TryAcquire(uint64_t n, const bool& partial);
  /// Returns `n` units and wakes the waiters that can now proceed.
  void Release(uint64_t n);
  /// Fails every waiting call with `e` (wrapped with this call site); the
  /// units do not change. Returns the number of calls failed.
  template <typename T>
  uint64_t RejectWaiting(T e) {
    uint64_t rejected = 0;
    while (HasWaiters()) {
      RejectOldest(ORVIK_MAKE_EXCEPTION_PTR(e));
      ++rejected;
    }
    return rejected;
  }

  uint64_t GetUnits() const { return units_; }
  bool HasWaiters() const { return !waiters_.empty(); }
  size_t GetWaiterCount() const { return waiters_.size(); }

 private:
  struct Waiter {
    uint64_t requested;
    std::unique_ptr<Promise<void>> promise;
  };

  void Take(uint64_t n);
  void RejectOldest(const std::exception_ptr& error);

  // Owner actor only.
  ResumableActor* owner_;
  uint64_t units_;
  std::function<void()> onExhausted_;
  std::deque<Waiter> waiters_;  // oldest first
};
