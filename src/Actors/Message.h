// The root of every actor message, the double dispatch with the host that
// runs the actor, and the system messages that drive an actor's life.
#pragma once

#include <memory>
#include <string>

#include "Actors/Fwd.h"

/// An actor message: a heap object owned by exactly one
/// std::unique_ptr<Message> at a time, moved with each hop, never copied.
/// A message is touched by one thread at a time: its sender until Tell, then
/// the mailbox, then the dispatcher thread that runs the target's host.
class Message {
 public:
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  virtual ~Message();

  /// A name for special message kinds; empty for ordinary messages.
  virtual std::string GetName() const;

  /// Hands the message to the invoker operation of its class. `self` is the
  /// owning pointer of this very message; it is always empty afterwards. What
  /// the operation throws passes on to the caller.
  virtual void Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self);

  /// The mailbox band is chosen by this value; 0 unless a class says otherwise.
  virtual MessagePriority GetPriority() const;

  /// This message as a query, or null for any other kind. Every call an
  /// actor serves is asked this, and a virtual answer costs a fraction of a
  /// dynamic_cast, which compares type names.
  virtual QueryBase* AsQuery() noexcept;
  /// This message as a method call, or null for any other kind; for the same
  /// reason.
  virtual const MethodCallBase* AsMethodCall() const noexcept;

 private:
  friend class PriorityMailbox;
  // The next message in the mailbox queue that holds this one; meaningful
  // only while queued, and written only by the thread that owns it then.
  // Keeping the link in the message spares the queue a node per message.
  Message* mailboxNext_ = nullptr;
};

/// Starts an actor (priority 10).
class StartMessage final : public Message {
 public:
  void Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) override;
  MessagePriority GetPriority() const override;
};

/// Stops an actor; a parent stops its children with priority 0.
class StopMessage final : public Message {
 public:
  explicit StopMessage(MessagePriority priority) : priority_(priority) {}
  void Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) override;
  MessagePriority GetPriority() const override;

 private:
  MessagePriority priority_;
};

/// Tells a parent that the stop of one child (and its subtree) is complete.
class ChildStoppedMessage final : public Message {
 public:
  explicit ChildStoppedMessage(const std::string& childName) : childName_(childName) {}
  void Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) override;
  const std::string& GetChildName() const { return childName_; }

 private:
  std::string childName_;
};

/// Told by an actor to itself when its own stop and those of all its children
/// are done; completes the stop.
class ActorStoppedMessage final : public Message {
 public:
  void Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) override;
};

/// The priority of the promise that carries the answer of a query of priority
/// `request` back to its sender: 10 for 10 and 5, 0 for -5, 5 otherwise.
MessagePriority ResponsePriority(MessagePriority request);
