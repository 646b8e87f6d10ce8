#pragma once

#include <memory>

#include "Actors/Fwd.h"

/// The visitor side of Message::Accept and the face of a host that the
/// dispatcher sees. Every operation that takes a message takes ownership.
/// Implemented by ActorHost; the message operations run only on the thread
/// that currently runs the host.
class MessageInvoker {
 public:
  virtual ~MessageInvoker();

  /// Runs one message; nothing escapes (failures are logged).
  virtual void Invoke(std::unique_ptr<Message> message) = 0;
  /// The host's mailbox; lives as long as the host.
  virtual Mailbox* GetMailbox() = 0;
  /// The dispatcher that runs the host (not owned).
  virtual Dispatcher* GetDispatcher() = 0;

  virtual void PerformStart(std::unique_ptr<Message> message) = 0;
  virtual void PerformStop(std::unique_ptr<Message> message) = 0;
  virtual void PerformActorStopped(std::unique_ptr<Message> message) = 0;
  virtual void PerformChildStopped(std::unique_ptr<Message> message) = 0;
  /// Every message that is not a system message.
  virtual void ProcessMessage(std::unique_ptr<Message> message) = 0;

  /// The resumable part of the host; null for a plain host.
  virtual ResumableActorHostBase* GetResumableHost() = 0;
  /// The callable part of the host; null for a plain or resumable host.
  virtual CallableActorHostBase* GetCallableHost() = 0;
};
