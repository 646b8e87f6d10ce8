#include "Actors/Mailbox.h"

#include <mutex>

#include "Actors/Message.h"

Mailbox::~Mailbox() = default;

PriorityMailbox::~PriorityMailbox() {
  // Taken out under the lock, destroyed after it: a message's destructor may
  // release references and so run arbitrary code.
  std::deque<std::unique_ptr<Message>> undelivered[kBands];
  {
    SpinLockGuard guard(lock);
    for (int band = 0; band < kBands; ++band) {
      undelivered[band].swap(bands[band].queue);
    }
    count.store(0, std::memory_order_relaxed);
  }
}

int PriorityMailbox::BandOf(MessagePriority priority) {
  if (priority > 5) {
    return 0;
  }
  if (priority > 0) {
    return 1;
  }
  if (priority > -5) {
    return 2;
  }
  return 3;
}

void PriorityMailbox::Enqueue(std::unique_ptr<Message> message) {
  Band& band = bands[BandOf(message->GetPriority())];
  SpinLockGuard guard(lock);
  band.queue.push_back(std::move(message));
  count.fetch_add(1, std::memory_order_seq_cst);
}

std::unique_ptr<Message> PriorityMailbox::Dequeue() {
  SpinLockGuard guard(lock);
  if (count.load(std::memory_order_relaxed) == 0) {
    return nullptr;
  }
  // With a message queued this ends within two rounds: a band whose credit
  // is spent gets it back and is served on the next round at the latest.
  for (int band = 0;; band = (band + 1) % kBands) {
    Band& current = bands[band];
    if (current.queue.empty()) {
      continue;
    }
    if (current.credit > 0) {
      --current.credit;
      std::unique_ptr<Message> message = std::move(current.queue.front());
      current.queue.pop_front();
      count.fetch_sub(1, std::memory_order_seq_cst);
      return message;
    }
    current.credit = kCredit;
  }
}
