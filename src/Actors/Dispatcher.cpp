#include "Actors/Dispatcher.h"

#include "Actors/Message.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

// The dispatcher whose thread this is, outside blocking scopes; else null.
thread_local Dispatcher* threadDispatcher = nullptr;
// Whether this is one of a dispatcher's own threads, inside blocking scopes
// too.
thread_local bool dispatcherThread = false;
// The gate of the dispatcher whose own thread this is, or whose guest holds
// a place on it, inside blocking scopes too; else null. Its posts need no
// count: the dispatcher's end joins its threads and waits for its guests.
thread_local const DispatcherGate* ownGate = nullptr;

}  // namespace

DispatcherGate::Pass::Pass(DispatcherGate& gate) {
  if (ownGate == &gate) {
    own_ = !gate.Stopped();
    return;
  }
  // Taken once per thread, in turn, so that threads posting at once count
  // in stripes of their own.
  static std::atomic<uint32_t> nextStripe{0};
  thread_local uint32_t stripe = nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  std::atomic<uint64_t>& state = gate.stripes_[stripe].state;
  // Counted in before the look: Close sets the flag and then reads the
  // count, both on this one word, so either this pass sees the flag or
  // Close sees this pass and waits for it.
  if ((state.fetch_add(1, std::memory_order_acq_rel) & kStopped) == 0) {
    stripe_ = &state;
    return;
  }
  // Refused, but counted for a moment all the same: a pass that left
  // meanwhile saw this one and woke nobody.
  Leave(state);
}

DispatcherGate::Pass::~Pass() {
  if (stripe_ != nullptr) {
    Leave(*stripe_);
  }
}

void DispatcherGate::Leave(std::atomic<uint64_t>& stripe) {
  // The host holds the gate for the length of its post, so it is still there
  // for the wake after the count, which the closing thread may already have
  // seen.
  if (stripe.fetch_sub(1, std::memory_order_acq_rel) == (kStopped | 1)) {
    stripe.notify_all();
  }
}

void DispatcherGate::Close() {
  stopped_.store(true, std::memory_order_release);
  for (Stripe& stripe : stripes_) {
    stripe.state.fetch_or(kStopped, std::memory_order_acq_rel);
  }
  for (Stripe& stripe : stripes_) {
    for (uint64_t seen = stripe.state.load(std::memory_order_acquire); seen != kStopped;
         seen = stripe.state.load(std::memory_order_acquire)) {
      stripe.state.wait(seen, std::memory_order_acquire);
    }
  }
}

Dispatcher::Dispatcher() : gate_(std::make_shared<DispatcherGate>()) {}

Dispatcher::~Dispatcher() { MarkStopped(); }

void Dispatcher::DropUndelivered(std::unique_ptr<Message> message) {
  if (QueryBase* query = message != nullptr ? message->AsQuery() : nullptr) {
    query->Fail(ORVIK_MAKE_EXCEPTION_PTR(ActorStoppedException()));
  }
}

void Dispatcher::ServeOnCurrentThread() {
  threadDispatcher = this;
  dispatcherThread = true;
  ownGate = gate_.get();
}

bool Dispatcher::OnDispatcherThread() { return dispatcherThread; }

void Dispatcher::ServeGuestOnCurrentThread() {
  threadDispatcher = this;
  ownGate = gate_.get();
}

void Dispatcher::EndGuestOnCurrentThread() {
  threadDispatcher = nullptr;
  ownGate = nullptr;
}

BlockingScope::BlockingScope() : dispatcher_(threadDispatcher) {
  if (dispatcher_ != nullptr) {
    // Cleared for the scope's length, so that a scope inside it does nothing.
    threadDispatcher = nullptr;
    dispatcher_->BeginBlocking();
  }
}

BlockingScope::~BlockingScope() {
  if (dispatcher_ != nullptr) {
    dispatcher_->EndBlocking();
    threadDispatcher = dispatcher_;
  }
}
