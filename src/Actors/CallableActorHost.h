// The host of callable actors: a resumable host, so a method may suspend
// while it awaits other calls, that also lets a caller cancel a running call.
#pragma once

#include <memory>
#include <string>

#include "Actors/CallableActorHostBase.h"
#include "Actors/ResumableActorHost.h"

/// Made by ActorHostFactory for every CallableActorBase. A running method
/// states what cancelling it means with CallableActorBase::SetCancelHandler.
class CallableActorHost : public ResumableActorHost, public CallableActorHostBase {
 public:
  /// The arguments of ResumableActorHost, passed on unchanged.
  CallableActorHost(std::unique_ptr<Actor> actor, Dispatcher* dispatcher, const std::string& name,
                    ActorRefWeak parent);
  ~CallableActorHost() override;

  CallableActorHostBase* GetCallableHost() override;

  /// Marks the call that the cancel message's future belongs to as cancelled
  /// and runs its cancel handler once, on the actor's own context. Nothing
  /// when the host is neither STARTING nor RUNNING, or when that call has not
  /// begun or has been answered. What the handler throws is logged on the
  /// host's logger and goes no further.
  void PerformCancel(std::unique_ptr<Message> cancel) override;

 private:
  static void RunCancel(ResumableActorHost& host, std::unique_ptr<Message> message);
};
