// Mutual exclusion between the calls of one resumable actor, which interleave
// at their await points.
#pragma once

#include <deque>
#include <memory>

#include "Actors/Fwd.h"

template <typename T>
class Promise;

/// Lets one call at a time through a section that awaits. Belongs to one
/// owner actor and is used only by calls on the owner's host (no lock). A
/// waiting call parks; Unlock hands the mutex straight to the oldest waiter,
/// whose call runs once the unlocking call has ended or parked. Waiters get
/// the mutex strictly in arrival order.
class Mutex {
 public:
  explicit Mutex(ResumableActor* owner);
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  /// Queued promises are destroyed without completing their futures.
  ~Mutex();

  /// Returns holding the mutex; parks while another call holds it. When the
  /// owner stops while the call waits, the mutex is handed on and
  /// ActorStoppedException is thrown, so a stopped waiter never keeps it.
  void Lock();
  /// Hands the mutex to the oldest waiter or frees it. Throws
  /// MutexNotLockedException when the mutex is not held.
  void Unlock();
  bool IsLocked() const { return locked_; }

 private:
  void HandOver();

  // Owner actor only.
  ResumableActor* owner_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Promise<void>>> waiters_;  // oldest first
};

/// Holds a Mutex for a scope: locks it on construction (parking while
/// another call holds it) and unlocks it on every way out, unless Unlock
/// let it go earlier.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(&mutex) { mutex.Lock(); }
  ~MutexLock() {
    if (mutex_ != nullptr) {
      mutex_->Unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  /// Lets the mutex go before the scope ends; the end then does nothing.
  void Unlock() {
    Mutex* mutex = mutex_;
    mutex_ = nullptr;
    mutex->Unlock();
  }

 private:
  Mutex* mutex_;
};
