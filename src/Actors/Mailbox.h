#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Actors/Fwd.h"
#include "Actors/Message.h"

/// The queue of one host. Enqueue and HasMessages may be called from any
/// thread; Dequeue by one thread at a time, the one that runs the host.
class Mailbox {
 public:
  virtual ~Mailbox();
  /// Takes the message and queues it.
  virtual void Enqueue(std::unique_ptr<Message> message) = 0;
  /// The next message; empty only when nothing is queued.
  virtual std::unique_ptr<Message> Dequeue() = 0;
  /// Whether a message is queued; read without a lock.
  virtual bool HasMessages() const = 0;
};

/// Four FIFO bands by priority: 6..127, 1..5, -4..0 and -128..-5, served
/// first to last. A band gives way to the next lower non-empty band after
/// two takes in a row, so no band starves.
///
/// Many threads may enqueue at once, without a lock and without allocating:
/// a message is pushed onto one stack of arrivals through its own link
/// field, with a single compare-and-swap. Dequeue has one caller at a time
/// (the thread that runs the host, or the owner when no dispatcher does); it
/// takes all arrivals in one step and appends each to its band's list in
/// arrival order, so the order of each sender's messages within a band is
/// kept. HasMessages may be read from any thread.
class PriorityMailbox final : public Mailbox {
 public:
  static constexpr int kBands = 4;
  static constexpr int32_t kCredit = 2;

  PriorityMailbox() = default;
  PriorityMailbox(const PriorityMailbox&) = delete;
  PriorityMailbox& operator=(const PriorityMailbox&) = delete;
  /// Destroys the queued messages undelivered. No other thread may use the
  /// mailbox any more.
  ~PriorityMailbox() override;

  void Enqueue(std::unique_ptr<Message> message) override;
  /// Inline: a host that answers one message at a time takes each in a few
  /// instructions, on every hop.
  std::unique_ptr<Message> Dequeue() override;
  /// True from the end of a message's Enqueue until its Dequeue.
  bool HasMessages() const override;

  /// The band (0..3) of a priority.
  static constexpr int BandOf(MessagePriority priority) {
    if (priority > 5) {
      return 0;
    }
    if (priority > 0) {
      return 1;
    }
    return priority > -5 ? 2 : 3;
  }

  /// 1 while the host is in the dispatcher's ready queue or being run;
  /// written only by the dispatcher.
  std::atomic<int32_t>& Scheduled() { return scheduled_; }

 private:
  // What the consumer has taken over, oldest first.
  struct Band {
    Message* head = nullptr;
    Message* tail = nullptr;
    int32_t credit = kCredit;
  };

  // Consumer only: Dequeue with messages held, or arrivals to sort in.
  std::unique_ptr<Message> DequeueHeld();
  // Consumer only: moves the arrivals into the band lists.
  void TakeArrivals();
  // Consumer only: changes held_ (a plain store, as nobody else writes it).
  void AddHeld(int32_t change);

  // Arrivals, pushed newest first; on a line of their own, as the senders
  // write it.
  alignas(64) std::atomic<Message*> incoming_{nullptr};
  alignas(64) Band bands_[kBands];
  // Messages in the consumer's lists; written by the consumer alone, read by
  // anyone. Raised before a chain leaves `incoming_`, so that a message is
  // always seen in one place or the other.
  std::atomic<int32_t> held_{0};
  alignas(64) std::atomic<int32_t> scheduled_{0};
};

inline std::unique_ptr<Message> PriorityMailbox::Dequeue() {
  // The consumer wrote held_ itself, so a relaxed read is current.
  if (held_.load(std::memory_order_relaxed) == 0) {
    Message* single = incoming_.load(std::memory_order_acquire);
    if (single == nullptr) {
      return nullptr;
    }
    // One arrival and nothing held: it goes out directly, and its band's
    // credit changes as DequeueHeld's scan would change it.
    if (single->mailboxNext_ == nullptr &&
        incoming_.compare_exchange_strong(single, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      Band& band = bands_[BandOf(single->GetPriority())];
      band.credit = band.credit > 0 ? band.credit - 1 : kCredit - 1;
      return std::unique_ptr<Message>(single);
    }
  }
  return DequeueHeld();
}
