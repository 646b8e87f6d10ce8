#include "Actors/GuestTurns.h"

#include <exception>

#include "Actors/Internal/ThreadLocalAccess.h"
#include "Actors/ResumableActorHostBase.h"

namespace {

thread_local GuestTurns* currentGuest = nullptr;

// Accesses that can happen on both sides of a stack switch (see
// ThreadLocalAccess.h).
ORVIK_THREAD_LOCAL_ACCESS GuestTurns* ReadCurrentGuest() { return currentGuest; }
ORVIK_THREAD_LOCAL_ACCESS void WriteCurrentGuest(GuestTurns* guest) { currentGuest = guest; }
ORVIK_THREAD_LOCAL_ACCESS bool InResumableCall() { return ResumableActorHostBase::currentActor != nullptr; }

// The runtime keeps its record of the exceptions being handled and of those
// in flight per thread: a turn run here while the caller handles one, or
// unwinds, would take the caller's for its own (a resumable call refuses to
// await inside a handler, and one that parked would carry the record away).
bool HandlesAnException() { return std::uncaught_exceptions() > 0 || std::current_exception() != nullptr; }

}  // namespace

GuestTurns::GuestTurns() {
  if (Dispatcher::OnDispatcherThread()) {
    return;
  }
  if (ReadCurrentGuest() != nullptr) {
    // A turn the guest runs blocks for this call: the host the guest holds
    // goes to the workers, and this call's message does too.
    paused_.emplace();
    return;
  }
  if (InResumableCall() || HandlesAnException()) {
    return;
  }
  guest_ = true;
  arming_ = true;
  WriteCurrentGuest(this);
}

GuestTurns::~GuestTurns() {
  paused_.reset();
  if (guest_) {
    End();
    WriteCurrentGuest(nullptr);
  }
}

GuestTurns* GuestTurns::Accepting() {
  GuestTurns* guest = ReadCurrentGuest();
  return guest != nullptr && guest->arming_ && guest->owner_ == nullptr ? guest : nullptr;
}

void GuestTurns::End() {
  arming_ = false;
  if (owner_ != nullptr) {
    Dispatcher* owner = owner_;
    owner_ = nullptr;
    owner->EndGuest();
  }
}

GuestTurns::Pause::Pause() {
  const GuestTurns* guest = ReadCurrentGuest();
  if (guest != nullptr && guest->owner_ != nullptr) {
    scope_.emplace();
  }
}
