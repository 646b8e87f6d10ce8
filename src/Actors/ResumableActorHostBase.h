#pragma once

#include <memory>
#include <span>

#include "Actors/Fwd.h"

/// The resumable part of a host: what a PromiseMessage reaches through
/// MessageInvoker::GetResumableHost, and what Future<T>::Get parks on.
/// Implemented by ResumableActorHost, whose calls run on private stacks.
class ResumableActorHostBase {
 public:
  /// The resumable actor whose call runs on this thread right now; null
  /// outside calls and while a call is parked.
  static inline thread_local ResumableActor* currentActor = nullptr;

  virtual ~ResumableActorHostBase() = default;

  /// Parks the running call until the promise of any listed future is
  /// delivered and returns that future. Only from a call running on this
  /// host, with futures not yet delivered. The host keeps references of its
  /// own to the futures: the list is the caller's, read once. Throws
  /// ActorStoppedException when the host has stopped meanwhile.
  virtual FutureMessageRef AwaitAny(std::span<const FutureMessageRef> futures) = 0;
  /// Parks the running call until the promises of all listed futures are
  /// delivered. Same rules as AwaitAny.
  virtual void AwaitAll(std::span<const FutureMessageRef> futures) = 0;
  /// Takes every PromiseMessage that reaches the host: marks its future
  /// delivered, runs the future's continuation, resumes the call waiting for
  /// it.
  virtual void DeliverPromise(std::unique_ptr<Message> promise) = 0;
};
