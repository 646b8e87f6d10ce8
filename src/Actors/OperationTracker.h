// Counts the operations of one resumable actor that are under way (they may
// park at await points, so several can be running at once) and lets the
// actor's stop wait until the last of them has left.
#pragma once

#include <cstdint>
#include <memory>

#include "Actors/Fwd.h"
#include "Actors/PromiseMessage.h"

/// Open (operations enter and leave) -> stopping (Stop was called; TryEnter
/// refuses) -> drained (the last operation has left and woke the stop).
/// Every operation runs in a call of the owner, so nothing is locked.
///
///   if (!tracker.TryEnter()) return;
///   ScopedAction leave([&] { tracker.Leave(); });
class OperationTracker {
 public:
  /// The owner is the resumable actor running the current call; use inside
  /// one of its calls.
  OperationTracker();
  explicit OperationTracker(ResumableActor* owner);
  OperationTracker(const OperationTracker&) = delete;
  OperationTracker& operator=(const OperationTracker&) = delete;
  /// A call still parked in Stop is not woken.
  ~OperationTracker();

  /// False once Stop was called; otherwise counts one more running operation.
  bool TryEnter();
  /// One operation has left; only after a TryEnter that returned true. The
  /// last one to leave during a stop wakes the call parked in Stop.
  void Leave();
  bool IsStopping() const { return stopping_; }
  int32_t GetRunningCount() const { return running_; }

  /// Refuses new operations and parks the calling call of the owner until
  /// the running ones have left. Returns at once when none runs, and for a
  /// second Stop. Throws ActorStoppedException when the owner stops while
  /// the call is parked.
  void Stop();

 private:
  // Owner actor only.
  ResumableActor* owner_;
  int32_t running_ = 0;
  bool stopping_ = false;
  std::unique_ptr<Promise<void>> stopWaiter_;
};
