// The container of the actor runtime: owns the dispatchers and the actor
// factory, keeps the registry of top-level actors by name and the transports
// by URI scheme, runs delayed sends on a timer thread of its own, is the
// dead-letter office, resolves addresses, and stops transports and actors in
// order, ending the process when a stop does not finish in time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "Actors/Fwd.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"

class ActorSystem : public Logger {
 public:
  /// Takes the dispatcher (the first and default one), starts the timer
  /// thread and creates the worker pool actor "WorkerPool".
  explicit ActorSystem(std::unique_ptr<Dispatcher> dispatcher);
  ActorSystem(const ActorSystem&) = delete;
  ActorSystem& operator=(const ActorSystem&) = delete;
  /// Stop with 300 seconds.
  virtual ~ActorSystem();

  /// Creates, starts and registers a top-level actor; an empty name gives the
  /// next number ("1", "2" ...). Throws InvalidArgumentException when the
  /// name is taken (the new actor, already told to start, is then dropped),
  /// InvalidStateException after Stop; the builder's exceptions pass on.
  /// Any thread.
  ActorRef CreateActorOf(Dispatcher* dispatcher, const std::string& name, ActorBuilder builder);

  /// The reference of an address: a URI with a scheme through the transport
  /// of that scheme, a bare name (one leading "/" allowed) from the registry.
  /// Null when there is none. Any thread.
  virtual ActorRef GetActorRef(const std::string& address);

  /// Registers the transport under its scheme (replacing an earlier one) and
  /// starts it.
  void RegisterTransport(std::shared_ptr<Transport> transport);
  /// Stops the transport of the same scheme and removes it. Throws
  /// InvalidStateException when the scheme is not registered.
  void DeregisterTransport(const std::shared_ptr<Transport>& transport);

  /// Stops a top-level actor (its whole tree) and waits until it has left the
  /// registry; ends the process when that takes longer than `timeout`. A child
  /// is only told to stop. Blocks the calling thread: never from an actor.
  void StopActor(ActorRef actor, std::chrono::seconds timeout);
  void StopActor(ActorRef actor, MessagePriority priority, std::chrono::seconds timeout);

  /// Stops the transports and every actor, then the timer thread, and
  /// destroys the dispatchers and the factory; ends the process when the
  /// actors take longer than `timeout`. A second call does nothing. Never
  /// from an actor.
  void Stop(std::chrono::seconds timeout);

  /// The dead-letter office: a query is failed with ActorStoppedException,
  /// any message is destroyed. Any thread.
  void ProcessDeadLetter(ActorRefWeak target, std::unique_ptr<Message> message);

  /// Tells `target` the message after `delayMilliseconds`, from the timer
  /// thread; at once, on the calling thread, when the delay is not positive.
  /// Messages still waiting when the system's actors have stopped are
  /// dropped; those still waiting when their target stops are told at once
  /// (to the dead letters, or to the calls it still has parked, which then
  /// end), so that no timer keeps a stopped actor alive.
  void SendDelayed(int64_t delayMilliseconds, ActorRef target, std::unique_ptr<Message> message);
  /// For hosts completing a stop: tells the actor's waiting delayed messages
  /// now. Any thread.
  void ReleaseDelayed(const ActorRefBase* target);

  /// Writes "Forcefully terminating the process!" (and the reason) to the
  /// standard error stream and the log, waits 3 seconds and ends the process
  /// with exit code 1.
  virtual void Terminate(const std::string& reason);

  /// Whether the registry holds any actor.
  bool HasActors();
  /// Waits until the registry is empty; false at the deadline.
  bool WaitForActorsStopped(std::chrono::seconds timeout);
  /// Waits until the actor's name has left the registry; false at the
  /// deadline.
  bool WaitForActorStopped(const ActorRef& actor, std::chrono::seconds timeout);

  /// The first dispatcher; null after Stop.
  Dispatcher* GetDispatcher();
  /// The factory; null after Stop.
  ActorFactory* GetFactory() { return factory_.get(); }
  /// The worker pool actor "WorkerPool".
  const ActorRef& GetWorkerPool() const { return workerPool_; }

  /// For hosts completing the stop of a top-level actor (or of a child whose
  /// parent is gone): removes the registry entry of `name` when it still is
  /// `actor`, then wakes every stop waiter.
  void OnActorStopped(const std::string& name, const ActorRefBase* actor);

 private:
  void Init();
  void StopTransports();
  void StopAllActors();

  // Never held together; no transport or actor is called under either.
  ThreadMutex transportsMutex_;
  ThreadMutex actorsMutex_;
  std::unordered_map<std::string, std::shared_ptr<Transport>> transports_ GUARDED_BY(transportsMutex_);
  std::unordered_map<std::string, ActorRef> actors_ GUARDED_BY(actorsMutex_);
  // The timers of the delayed messages still waiting, by target; an entry
  // goes when its timer fires. Never held with the other two.
  ThreadMutex delayedMutex_;
  struct DelayedTimer;
  std::unordered_multimap<const ActorRefBase*, std::weak_ptr<DelayedTimer>> delayed_ GUARDED_BY(delayedMutex_);
  std::unique_ptr<ActorFactory> factory_;
  std::list<std::unique_ptr<Dispatcher>> dispatchers_;
  std::atomic<int32_t> unnamedCounter_{0};
  ActorRef workerPool_;
  std::unique_ptr<ThreadPool> timerPool_;
  std::condition_variable actorsStopped_;  // waited on with actorsMutex
};
