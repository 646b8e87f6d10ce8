#pragma once

#include <cstdint>

#include "Actors/Actor.h"

/// An actor that may await answers in the middle of a call without blocking
/// its worker: its host runs each call on a private stack that parks while
/// it waits. The two fields describe the call running right now; the host
/// saves them when a call parks and restores them when it resumes.
class ResumableActor : public Actor {
 public:
  /// Priority of the running call; 0 when none runs. Calls made while
  /// serving a query pass it on.
  MessagePriority GetCurrentPriority() const { return currentPriority_; }
  void SetCurrentPriority(MessagePriority priority) { currentPriority_ = priority; }

  /// Record of the running call; null when none runs.
  CallContext* GetCurrentCall() const { return currentCall_; }
  void SetCurrentCall(CallContext* call) { currentCall_ = call; }

  /// Parks the running call of this actor for at least `delayMilliseconds`
  /// (once even for a delay that is not positive); the actor's other messages
  /// are processed meanwhile. ActorStoppedException when the actor stops
  /// meanwhile (at its stop, not at the delay's end) or has stopped. Only
  /// inside a call of this actor.
  void AwaitDelay(int64_t delayMilliseconds);

 private:
  // Owner actor only.
  MessagePriority currentPriority_ = 0;
  CallContext* currentCall_ = nullptr;
};
