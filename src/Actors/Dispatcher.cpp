#include "Actors/Dispatcher.h"

#include "Actors/GuestTurns.h"

namespace {

// The dispatcher whose thread this is, outside blocking scopes; else null.
thread_local Dispatcher* threadDispatcher = nullptr;
// Whether this is one of a dispatcher's threads, inside blocking scopes too.
thread_local bool dispatcherThread = false;

}  // namespace

Dispatcher::Dispatcher() : stopped_(std::make_shared<std::atomic<bool>>(false)) {}

Dispatcher::~Dispatcher() { MarkStopped(); }

void Dispatcher::ServeOnCurrentThread() {
  threadDispatcher = this;
  dispatcherThread = true;
}

bool Dispatcher::OnDispatcherThread() { return dispatcherThread; }

BlockingScope::BlockingScope() : dispatcher_(threadDispatcher) {
  if (dispatcher_ != nullptr) {
    // Cleared for the scope's length, so that a scope inside it does nothing.
    threadDispatcher = nullptr;
    dispatcher_->BeginBlocking();
  } else if (!dispatcherThread) {
    guest_ = GuestTurns::PauseCurrent();
  }
}

BlockingScope::~BlockingScope() {
  if (dispatcher_ != nullptr) {
    dispatcher_->EndBlocking();
    threadDispatcher = dispatcher_;
  }
  if (guest_ != nullptr) {
    guest_->Resume();
  }
}
