// Calls of resumable actors parked until other code wakes them, all at once
// or the oldest first. A waiting call never blocks its thread: it queues a
// promise and parks on the matching future; waking it completes the future
// and tells the promise to the waiting actor, whose host resumes the call.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "Actors/Fwd.h"
#include "Actors/PromiseMessage.h"
#include "Common/ThreadAnnotations.h"

/// Wait runs in a resumable actor's call; the notifications may come from
/// any thread, which is why this one primitive has a mutex of its own.
class WaiterList {
 public:
  WaiterList();
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  /// Calls still parked are not woken.
  ~WaiterList();

  /// Parks the running call of the current resumable actor until a
  /// notification picks it. Throws InternalErrorException outside a
  /// resumable actor's call, ActorStoppedException when the actor stops
  /// while the call is parked.
  void Wait();
  /// Wait with an end: false when no notification picked the call within
  /// `timeoutMilliseconds` (it then leaves the list). The end travels as a
  /// delayed message to the actor, so the actor's own clock decides it.
  bool WaitWithin(int64_t timeoutMilliseconds);
  /// Wakes every parked call, oldest first.
  void NotifyAll();
  /// Wakes the oldest parked call, if there is one.
  void NotifyOne();

 private:
  struct Waiter {
    ResumableActor* owner;
    // Taken on the owner's own thread, so that a notification from another
    // thread never has to touch the actor object.
    ActorRefWeak ownerRef;
    std::unique_ptr<PromiseMessage> promise;
  };

  static void Wake(Waiter& waiter);
  // Queues a waiter for the current resumable actor's call; its future.
  std::shared_ptr<Future<void>> Enqueue(ResumableActor*& owner);
  // Parks until the future of a waker's promise has been delivered.
  static void AwaitWoken(ResumableActor& owner, const std::shared_ptr<Future<void>>& future);

  // Never held while a waiter is woken: waking tells its actor a message.
  ThreadMutex mutex_;
  std::deque<Waiter> waiters_ GUARDED_BY(mutex_);
};
