// Switching the data cache on or off replaces the engine beneath the cache
// actor while other calls of that resumable actor may be parked half-way
// through their work on the old engine. The gate keeps the two apart: every
// input/output call holds a CacheOperationGuard on the gate's current lock,
// and an enable or disable first stops that lock, waits until the calls
// inside have left, does its work alone and then opens a fresh lock. Calls
// that arrive meanwhile fail at once instead of waiting behind the switch.
#pragma once

#include <memory>

#include "Actors/Fwd.h"
#include "Actors/OperationTracker.h"
#include "Actors/SingleOperation.h"

class CacheOperationGate;

/// Holds one call inside the gate's lock from construction to destruction,
/// across every suspension of the call. Used inside calls of the gate's
/// owner only.
class CacheOperationGuard {
 public:
  /// Enters the lock; a stopped lock throws CacheStoppedException "Cache
  /// stopping." with the extra value "All IO calls will be rejected during
  /// cache enable/disable.", and nothing else happens.
  explicit CacheOperationGuard(OperationTracker* lock);
  ~CacheOperationGuard();
  CacheOperationGuard(const CacheOperationGuard&) = delete;
  CacheOperationGuard& operator=(const CacheOperationGuard&) = delete;

 private:
  OperationTracker* lock_;  // not owned: the gate's lock when entered
  bool entered_ = false;
};

/// One enable or disable running alone: made by CacheOperationGate::
/// BeginTransition, and on destruction (an error of the switch included) it
/// opens a new lock and lets the next enable or disable begin.
class CacheTransitionScope {
 public:
  ~CacheTransitionScope();
  CacheTransitionScope(const CacheTransitionScope&) = delete;
  CacheTransitionScope& operator=(const CacheTransitionScope&) = delete;

 private:
  friend class CacheOperationGate;
  explicit CacheTransitionScope(CacheOperationGate* gate);

  CacheOperationGate* gate_;
};

/// A member of the cache actor, built in its constructor. Every member is
/// used by calls of the owner only; the waits are suspensions of those calls,
/// never thread blocking.
class CacheOperationGate {
 public:
  explicit CacheOperationGate(ResumableActor* owner);
  /// Stops the current lock, waiting inside the owner's call until the calls
  /// inside have left (when the owner can no longer wait, the failure is
  /// logged), then releases the lock and the single operation.
  ~CacheOperationGate();
  CacheOperationGate(const CacheOperationGate&) = delete;
  CacheOperationGate& operator=(const CacheOperationGate&) = delete;

  /// The lock a guard enters now; replaced after every transition.
  OperationTracker* Lock() const { return lock_.get(); }

  /// Waits until no other enable or disable runs (a stopping single
  /// operation throws its InvalidStateException and the lock stays as it
  /// is), then stops the lock and waits until the last call inside has left.
  [[nodiscard]] CacheTransitionScope BeginTransition();

 private:
  friend class CacheTransitionScope;
  /// A new lock in place of the stopped one, then the single operation ends.
  void EndTransition();

  // Set in the constructor, then read-only.
  ResumableActor* owner_;
  // Owner actor only.
  std::unique_ptr<OperationTracker> lock_;
  SingleOperation transition_;
};
