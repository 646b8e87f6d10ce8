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

 protected:
  /// Called first by a derived destructor.
  void MarkStopped() { stopped_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};
