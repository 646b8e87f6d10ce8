#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Actors/Fwd.h"

/// What a host keeps of its dispatcher, outliving it: whether the dispatcher
/// has begun to shut down, and the posts on their way into it from threads
/// other than its own, which its end waits for. A thread outside the
/// dispatcher that found it running may be held up anywhere between that
/// look and its call into the dispatcher (the mailbox's lock, a preemption):
/// without the count, the dispatcher could be gone by the time it calls.
/// The count is kept in stripes, each thread counting in its own, so that
/// outside threads posting at once share no cache line for it.
class DispatcherGate {
 public:
  /// A post's way into the dispatcher, from the look at the gate to the end
  /// of its call: refused once the dispatcher has begun to shut down.
  class [[nodiscard]] Pass {
   public:
    explicit Pass(DispatcherGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    /// Whether the post may go into the dispatcher.
    explicit operator bool() const { return stripe_ != nullptr || own_; }

   private:
    // The stripe that counted this pass in, or null.
    std::atomic<uint64_t>* stripe_ = nullptr;
    // A pass of one of the dispatcher's own threads, which its end joins
    // or waits for anyway: not counted.
    bool own_ = false;
  };

  /// Whether the dispatcher has begun to shut down.
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  friend class Dispatcher;

  static constexpr uint64_t kStopped = uint64_t{1} << 63;
  static constexpr uint32_t kStripes = 16;

  /// Refuses every later pass, then waits for the counted ones to end.
  void Close();
  /// Ends a pass counted in `stripe`; the last one after Close wakes it.
  static void Leave(std::atomic<uint64_t>& stripe);

  // Read by every post of the dispatcher's own threads, written once: on a
  // line that no count shares.
  alignas(64) std::atomic<bool> stopped_{false};
  // Each: kStopped once Close has begun, and the passes counted in.
  struct alignas(64) Stripe {
    std::atomic<uint64_t> state{0};
  };
  Stripe stripes_[kStripes];
};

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

  /// The gate every post passes; outlives the dispatcher, so that a host can
  /// still tell afterwards that its dispatcher is gone.
  const std::shared_ptr<DispatcherGate>& GetGate() const { return gate_; }

  /// What becomes of a message that no host will run (told after the
  /// dispatcher stopped, or left in a mailbox it drops): a query is failed
  /// with ActorStoppedException, so that its caller hears why instead of
  /// waiting, or meeting a broken promise; anything else is destroyed.
  static void DropUndelivered(std::unique_ptr<Message> message);

  /// Whether the calling thread is one of a dispatcher's own threads.
  static bool OnDispatcherThread();

 protected:
  /// Called first by a derived destructor: refuses every later post, then
  /// waits for the posts from other threads already on their way in, which
  /// find the dispatcher still whole.
  void MarkStopped() { gate_->Close(); }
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

  std::shared_ptr<DispatcherGate> gate_;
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
