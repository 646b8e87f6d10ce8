#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "Actors/Fwd.h"
#include "Common/Utils/SmallHelpers.h"

/// The queue of one host. All operations may be called from any thread.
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
class PriorityMailbox final : public Mailbox {
 public:
  static constexpr int kBands = 4;
  static constexpr int32_t kCredit = 2;

  PriorityMailbox() = default;
  PriorityMailbox(const PriorityMailbox&) = delete;
  PriorityMailbox& operator=(const PriorityMailbox&) = delete;
  /// Destroys the queued messages undelivered.
  ~PriorityMailbox() override;

  void Enqueue(std::unique_ptr<Message> message) override;
  std::unique_ptr<Message> Dequeue() override;
  bool HasMessages() const override { return count.load(std::memory_order_seq_cst) != 0; }

  /// The band (0..3) of a priority.
  static int BandOf(MessagePriority priority);

  /// 1 while the host is in the dispatcher's ready queue or being run;
  /// written only by the dispatcher.
  std::atomic<int32_t>& Scheduled() { return scheduled; }

 private:
  struct Band {
    std::deque<std::unique_ptr<Message>> queue;
    int32_t credit = kCredit;
  };

  SpinLock lock;
  Band bands[kBands] GUARDED_BY(lock);
  // Messages in all bands; raised after each push, lowered after each take.
  std::atomic<int32_t> count{0};
  std::atomic<int32_t> scheduled{0};
};
