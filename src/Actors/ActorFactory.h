#pragma once

#include <memory>
#include <string>

#include "Actors/Fwd.h"

/// Chooses the host class by the class of the actor the builder makes:
/// CallableActorHost for a CallableActorBase, ResumableActorHost for another
/// ResumableActor, ActorHost otherwise.
class ActorHostFactory {
 public:
  virtual ~ActorHostFactory();

  /// Calls the builder once and wraps its actor in a new host. An empty
  /// builder throws std::bad_function_call, a builder that returns no actor
  /// InvalidArgumentException.
  virtual std::shared_ptr<ActorHost> CreateHost(const ActorBuilder& builder, Dispatcher* dispatcher,
                                                const std::string& name, ActorRefWeak parent);
};

/// Makes actors with their hosts and references. One per actor system, owned
/// by it; every host and actor keeps a plain pointer to it.
class ActorFactory {
 public:
  explicit ActorFactory(ActorSystem* system);
  ActorFactory(const ActorFactory&) = delete;
  ActorFactory& operator=(const ActorFactory&) = delete;

  /// Makes the actor, its host and its reference, tells it a StartMessage
  /// (the start runs later on a dispatcher thread) and returns the reference.
  /// The caller keeps the reference: in the registry for a top-level actor,
  /// in the parent's children for a child. Any thread; exceptions of the
  /// builder or the host pass on after a warning, and then nothing is started.
  ActorRef CreateActor(ActorBuilder builder, Dispatcher* dispatcher, const std::string& name, ActorRefWeak parent);
  /// The same on the system's first dispatcher.
  ActorRef CreateActor(ActorBuilder builder, const std::string& name, ActorRefWeak parent);

  ActorSystem* GetSystem() const { return system_; }

 private:
  ActorHostFactory hostFactory_;
  ActorSystem* system_;  // the owner
};
