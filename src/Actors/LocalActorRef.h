#pragma once

#include <memory>
#include <string>

#include "Actors/ActorRef.h"

/// The reference to an actor of this process. A strong reference: while it
/// exists the host, and with it the actor and its mailbox, stays alive. Made
/// once per actor by ActorFactory and shared from there.
class LocalActorRef final : public ActorRefBase {
 public:
  explicit LocalActorRef(std::shared_ptr<ActorHost> host);
  ~LocalActorRef() override;

  /// Queues the message in the host's mailbox and asks the dispatcher to run
  /// the host.
  void Tell(std::unique_ptr<Message> message, ActorHostBase* sender) override;
  /// The actor name.
  std::string GetUri() const override;
  /// The host's state, UNDEFINED for a value outside INITIAL..STOPPED.
  ActorState GetState() const override;

  const std::shared_ptr<ActorHost>& GetHost() const { return host_; }

 private:
  std::shared_ptr<ActorHost> host_;  // set in constructor, then read-only
};
