#pragma once

#include <atomic>
#include <memory>

#include "Actors/Fwd.h"

/// Decides on which thread and when a host drains its mailbox. Owned by the
/// actor system; hosts keep a plain pointer to it.
class Dispatcher {
 public:
  Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  virtual ~Dispatcher();

  /// Called right after a message was queued in the host's mailbox: makes
  /// sure the host runs, holding a reference to it (from shared_from_this)
  /// only while it waits or runs. `sender` is the sending actor's host or
  /// null. Any thread.
  virtual void Post(ActorHost& host, ActorHostBase* sender) = 0;
  /// Called right after a message was queued: runs one turn of the host on
  /// the calling thread when no other thread holds it, then lets the host
  /// go, or hands it to the workers when the turn left messages.
  virtual void ScheduleMailbox(std::shared_ptr<MessageInvoker> host) = 0;
  /// A new empty mailbox of the kind this dispatcher schedules; the caller
  /// owns it.
  virtual Mailbox* CreateMailbox() = 0;

  /// Set once the dispatcher has begun to shut down; outlives the dispatcher,
  /// so that a host can still tell afterwards that its dispatcher is gone.
  std::shared_ptr<const std::atomic<bool>> GetStoppedFlag() const { return stopped_; }

  /// Whether the calling thread is one of a dispatcher's own threads.
  static bool OnDispatcherThread();

 protected:
  /// Called first by a derived destructor.
  void MarkStopped() { stopped_->store(true, std::memory_order_release); }
  /// Called by each of this dispatcher's own threads before it runs a host:
  /// blocking scopes on that thread go to this dispatcher's hooks.
  void ServeOnCurrentThread();
  /// The hooks of a BlockingScope on one of this dispatcher's threads or on
  /// a guest's it serves, called on that thread once each; the defaults do
  /// nothing.
  virtual void BeginBlocking() {}
  virtual void EndBlocking() {}
  /// Called on a guest's thread (GuestTurns) while this dispatcher lends it
  /// a place: blocking scopes on that thread go to this dispatcher's hooks
  /// from the first call until the second.
  void ServeGuestOnCurrentThread();
  static void EndGuestOnCurrentThread();
  /// Only a dispatcher that lends guests places (GuestTurns::Bind) is asked
  /// these, on the guest's thread: run one turn of the host the place holds
  /// (false when it holds none any more); hand a held host to the workers
  /// and take the place back. The defaults do nothing.
  virtual bool RunGuestTurn() { return false; }
  virtual void EndGuest() {}

 private:
  friend class BlockingScope;
  friend class GuestTurns;

  std::shared_ptr<std::atomic<bool>> stopped_;
};

/// Marks a stretch in which the calling thread blocks inside an actor turn
/// without suspending it (a wait for disk completions, a blocking system
/// call). On a dispatcher's thread the hosts that wait for that thread go at
/// once where the dispatcher's other threads take them, instead of waiting
/// for the block to end; on a guest's thread (GuestTurns) so does the host
/// its place holds, and a host the thread makes ready goes to the workers
/// while the scope lasts (the message of the call that blocks); elsewhere,
/// and inside another scope, it does nothing. Nothing may suspend, and a
/// dispatcher's thread may make no host ready, while the scope lasts.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  // The dispatcher of the calling thread, or null; set in the constructor.
  Dispatcher* dispatcher_;
};
