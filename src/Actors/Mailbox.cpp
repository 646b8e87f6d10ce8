#include "Actors/Mailbox.h"

#include "Actors/Message.h"

Mailbox::~Mailbox() = default;

namespace {

// Deletes a chain of messages linked newest or oldest first.
template <typename Next>
void DestroyChain(Message* message, Next next) {
  while (message != nullptr) {
    Message* following = next(message);
    delete message;
    message = following;
  }
}

}  // namespace

PriorityMailbox::~PriorityMailbox() {
  const auto next = [](Message* message) { return message->mailboxNext_; };
  for (const Band& band : bands_) {
    DestroyChain(band.head, next);
  }
  DestroyChain(incoming_.load(std::memory_order_acquire), next);
}

void PriorityMailbox::Enqueue(std::unique_ptr<Message> message) {
  Message* raw = message.release();
  raw->mailboxNext_ = incoming_.load(std::memory_order_relaxed);
  // The consumer that takes the chain sees the message whole; sequentially
  // consistent, so that a dispatcher that then finds the host idle and a
  // consumer that marks it idle and then looks cannot both miss the message.
  while (!incoming_.compare_exchange_weak(raw->mailboxNext_, raw, std::memory_order_seq_cst,
                                          std::memory_order_relaxed)) {
  }
}

bool PriorityMailbox::HasMessages() const {
  // A consumer with a backlog answers from its own line. A stale count here
  // only errs towards true, which costs a look that finds nothing.
  if (held_.load(std::memory_order_acquire) > 0) {
    return true;
  }
  if (incoming_.load(std::memory_order_seq_cst) != nullptr) {
    return true;
  }
  // Read second: a chain found gone was counted here before it left (the
  // exchange in TakeArrivals releases that count).
  return held_.load(std::memory_order_acquire) > 0;
}

void PriorityMailbox::AddHeld(int32_t change) {
  held_.store(held_.load(std::memory_order_relaxed) + change, std::memory_order_release);
}

void PriorityMailbox::TakeArrivals() {
  // Counted before it leaves: a reader on another thread never finds the
  // chain in neither place.
  AddHeld(1);
  // Newest first as pushed; reversed, the oldest comes first.
  Message* arrived = incoming_.exchange(nullptr, std::memory_order_acq_rel);
  Message* ordered = nullptr;
  while (arrived != nullptr) {
    Message* older = arrived->mailboxNext_;
    arrived->mailboxNext_ = ordered;
    ordered = arrived;
    arrived = older;
  }
  int32_t moved = 0;
  while (ordered != nullptr) {
    Message* message = ordered;
    ordered = message->mailboxNext_;
    message->mailboxNext_ = nullptr;
    Band& band = bands_[BandOf(message->GetPriority())];
    if (band.tail == nullptr) {
      band.head = message;
    } else {
      band.tail->mailboxNext_ = message;
    }
    band.tail = message;
    ++moved;
  }
  AddHeld(moved - 1);
}

std::unique_ptr<Message> PriorityMailbox::DequeueHeld() {
  if (incoming_.load(std::memory_order_relaxed) != nullptr) {
    TakeArrivals();
  }
  if (held_.load(std::memory_order_relaxed) == 0) {
    return nullptr;
  }
  // With a message held this ends within two rounds: a band whose credit is
  // spent gets it back and is served on the next round at the latest.
  for (int index = 0;; index = (index + 1) % kBands) {
    Band& band = bands_[index];
    if (band.head == nullptr) {
      continue;
    }
    if (band.credit > 0) {
      --band.credit;
      Message* taken = band.head;
      band.head = taken->mailboxNext_;
      if (band.head == nullptr) {
        band.tail = nullptr;
      }
      taken->mailboxNext_ = nullptr;
      AddHeld(-1);
      return std::unique_ptr<Message>(taken);
    }
    band.credit = kCredit;
  }
}
