// A one-shot condition that calls of a resumable actor can wait for.
#pragma once

#include <deque>
#include <exception>
#include <memory>

#include "Actors/Fwd.h"

/// Belongs to one owner actor and is used only by calls running on the
/// owner's host, so it takes no lock. A waiting call parks on a future; the
/// event wakes it by completing the future and telling its promise to the
/// owner, so the woken call runs after the waker's call has ended or parked.
/// Once happened, the event stays happened until Reset.
class ActorEvent {
 public:
  /// An event of `owner`, happened already when `initiallySet`.
  ActorEvent(ResumableActor* owner, bool initiallySet);
  /// The same with the thread's current resumable actor as owner; only
  /// inside a resumable actor's call (InternalErrorException otherwise).
  explicit ActorEvent(bool initiallySet);
  ActorEvent(const ActorEvent&) = delete;
  ActorEvent& operator=(const ActorEvent&) = delete;
  /// Queued promises are deleted without completing their futures.
  ~ActorEvent();

  /// Returns once the event has happened (at once when it has); rethrows its
  /// error. Parks the calling call; ActorStoppedException when the owner
  /// stops meanwhile.
  void Await();
  /// Marks the event as happened and wakes every waiter, oldest first.
  void Set();
  /// Marks the event as happened with `error` and fails every waiter with it.
  void Fail(const std::exception_ptr& error);
  /// Makes the event not happened again and forgets its error, so that the
  /// owner can wait for the next time. Calls already woken are not affected.
  void Reset();
  /// For an event that has happened: a future completed at once with the
  /// event's outcome, whose promise is told to the owner (so the owner's host
  /// marks it delivered).
  [[nodiscard]] FutureMessageRef MakeFuture();
  /// For a user that wants a future before the event has happened: queues
  /// the promise of that future; Set or Fail completes it and tells it to the
  /// owner.
  void AddWaiter(std::unique_ptr<PromiseMessage> promise);

  bool IsSet() const { return set_; }
  const std::exception_ptr& GetError() const { return error_; }
  ResumableActor* GetOwner() const { return owner_; }
  size_t GetWaiterCount() const { return waiters_.size(); }

 private:
  struct Waiter {
    ResumableActor* actor;
    std::unique_ptr<PromiseMessage> promise;
  };

  // Owner actor only.
  ResumableActor* owner_;
  bool set_;
  std::exception_ptr error_;
  std::deque<Waiter> waiters_;  // oldest first
};
