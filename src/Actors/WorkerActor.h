// The worker pool: runs pieces of work (function messages) each on an actor
// of its own, so that work which awaits futures does not hold up the actor
// that handed it over. The actor system makes one pool, "WorkerPool".
#pragma once

#include <deque>
#include <memory>

#include "Actors/Fwd.h"
#include "Actors/ResumableActor.h"

/// Runs one function message at a time, on its own resumable stack, and
/// answers the query that carried it with the function's result message or
/// its exception (a non-standard thrown object becomes std::runtime_error
/// "Unknown non-standard error occurred.").
class WorkerActor : public ResumableActor {
 public:
  ~WorkerActor() override;
  /// `message` is a query whose payload is a function message.
  void OnReceive(std::unique_ptr<Message> message) override;
};

/// Hands each query's function message to an idle worker (the one that
/// finished last) or to a new child "WorkerActor<n>", and answers the query
/// with whatever the worker answers. Workers are never retired; the pool
/// grows to the largest number of pieces of work running at once. Every
/// operation, the completions included, runs on the pool's own thread, so
/// the idle stack takes no lock.
class WorkerPoolActor : public ResumableActor {
 public:
  ~WorkerPoolActor() override;
  /// `message` is a query whose payload is a function message.
  void OnReceive(std::unique_ptr<Message> message) override;
  /// The worker that finished last, else a new one. Every hundredth new
  /// worker is reported at warning level.
  ActorRef AcquireChild();

 private:
  // Owner actor only; used as a stack: pushed and taken at the back.
  std::deque<ActorRef> idleWorkers_;
};
