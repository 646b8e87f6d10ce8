// An actor: an object that owns state and reacts to messages one at a time,
// always inside a host (ActorHost) that owns it and runs it on one dispatcher
// thread at a time. Its hooks and its children are therefore touched without
// locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Actors/Fwd.h"

class Actor {
 public:
  Actor();
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  /// Releases every child reference, then the self reference.
  virtual ~Actor();

  /// Start hook; empty in the base. An exception marks the actor STOPPED.
  virtual void OnStart();
  /// Every ordinary message; the base drops it.
  virtual void OnReceive(std::unique_ptr<Message> message);
  /// Stop hook. Overrides call the base at their end: it stops the children,
  /// or, without children, completes the actor's own stop.
  virtual void OnStop();
  /// Records a new child; throws InvalidArgumentException when the name is
  /// taken.
  virtual void OnAttachChild(ActorRef child, std::string name);
  /// Forgets a stopped child; when the actor itself is stopping and this was
  /// its last child, completes the actor's stop.
  virtual void OnChildStopped(const std::string& name);

  /// Creates, starts and attaches a child on the system's first dispatcher.
  /// Throws InvalidStateException when this actor was not made by the
  /// system's factory; the exception of OnAttachChild passes on (the child is
  /// then already running).
  ActorRef CreateChild(const std::string& name, const ActorBuilder& builder);
  /// ActorSystem::GetActorRef; null when the address is not found.
  ActorRef FindActor(const std::string& address);
  /// ActorSystem::SendDelayed: the message reaches `target` after the delay.
  void SendDelayed(int64_t delayMilliseconds, const ActorRef& target, std::unique_ptr<Message> message);
  /// Tells every child a StopMessage of priority 0.
  void StopChildren();

  ActorHost* GetHost() const { return host_; }
  const ActorRefWeak& GetSelf() const { return self_; }
  ActorFactory* GetFactory() const { return factory_; }
  /// The system of the factory; null before the factory has set the actor up.
  ActorSystem* GetActorSystem() const;
  const std::unordered_map<std::string, ActorRef>& GetChildren() const { return children_; }

 private:
  friend class ActorHost;
  friend class ActorFactory;

  // Set once while the actor is created, then read-only.
  ActorRefWeak self_;
  ActorHost* host_ = nullptr;
  ActorFactory* factory_ = nullptr;
  // Owner actor only.
  std::unordered_map<std::string, ActorRef> children_;
};
