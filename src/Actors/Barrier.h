// Lets a call of a resumable actor wait for every operation of the actor
// that started before it.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "Actors/Fwd.h"

class ActorEvent;

/// Operations open a ticket when they start and release it when they end; a
/// call that awaits the barrier resumes once every ticket opened before it
/// has been released. Belongs to one owner actor and is used only by calls
/// on the owner's host (no lock).
class Barrier {
 public:
  explicit Barrier(ResumableActor* owner);
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;
  /// Waiting calls are dropped without being woken.
  ~Barrier();

  /// Opens a ticket and returns it (1, 2, 3 ...).
  uint64_t Enter();
  /// Closes a ticket returned by Enter; releasing the oldest open ticket
  /// wakes the calls that waited for it. A ticket that is not open (already
  /// released, or forgotten by Fail) changes nothing.
  void Release(uint64_t ticket);
  /// Returns once every ticket opened before the call has been released (at
  /// once when none is open). Parks the call; ActorStoppedException when the
  /// owner stops meanwhile; the exception of Fail when the barrier fails.
  void Await();
  /// Fails every waiting call with `error` and forgets every open ticket.
  void Fail(const std::exception_ptr& error);

  size_t GetOpenCount() const { return open_.size(); }
  size_t GetWaiterCount() const { return waiters_.size(); }

 private:
  struct Waiter {
    uint64_t mark;
    std::unique_ptr<ActorEvent> event;
  };

  // Owner actor only.
  ResumableActor* owner_;
  std::vector<uint64_t> open_;  // ascending
  std::deque<Waiter> waiters_;  // oldest first; equal marks share one event
  uint64_t last_ = 0;
};
