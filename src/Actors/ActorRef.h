#pragma once

#include <memory>
#include <string>

#include "Actors/ActorState.h"
#include "Actors/Fwd.h"

/// The address of one actor, local or remote. All operations may be called
/// from any thread.
class ActorRefBase {
 public:
  virtual ~ActorRefBase();

  /// Delivers the message. `sender` is the host of the sending actor, or null
  /// when the sender is no actor host; the dispatcher uses it to skip a
  /// wake-up when the sender runs on one of its own workers. Reports nothing:
  /// a message an actor cannot take becomes a dead letter.
  virtual void Tell(std::unique_ptr<Message> message, ActorHostBase* sender) = 0;

  /// The text of the address: the actor name for a local actor, the URI for a
  /// remote one.
  virtual std::string GetUri() const = 0;

  /// The actor's state as last seen; may be stale by the time it is read.
  virtual ActorState GetState() const = 0;
};
