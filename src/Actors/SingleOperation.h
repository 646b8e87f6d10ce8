// At most one operation of a kind at a time in a resumable actor, with an
// orderly stop.
#pragma once

#include <memory>

#include "Actors/Fwd.h"
#include "Actors/Semaphore.h"

class WaiterList;

/// Belongs to one owner actor and is used only by calls on the owner's host.
/// An operation runs between AwaitBegin and End; later ones wait in arrival
/// order. Stop rejects the waiting operations and waits for the running one.
class SingleOperation {
 public:
  explicit SingleOperation(ResumableActor* owner);
  /// The same with the thread's current resumable actor as owner; only inside
  /// a resumable actor's call (InternalErrorException otherwise).
  SingleOperation();
  SingleOperation(const SingleOperation&) = delete;
  SingleOperation& operator=(const SingleOperation&) = delete;
  ~SingleOperation();

  /// Waits until no other operation runs and claims the right to run. Throws
  /// InvalidStateException "Operation stopping." while a stop is in progress
  /// (also to the calls waiting when it begins).
  void AwaitBegin();
  /// Gives the right back; ends a stop that waits for this operation.
  void End();
  /// An operation runs or waits.
  bool IsRunning() const;
  bool IsStopping() const { return stopping_; }
  /// Rejects the waiting operations and waits for the running one to end;
  /// returns at once when none runs.
  void Stop();

 private:
  Semaphore semaphore_;
  std::unique_ptr<WaiterList> stopWaiters_;
  bool stopping_ = false;
};
