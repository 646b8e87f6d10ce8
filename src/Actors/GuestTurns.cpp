#include "Actors/GuestTurns.h"

#include "Actors/Dispatcher.h"
#include "Actors/ResumableActorHostBase.h"

#if defined(__GNUC__) && !defined(__clang__)
#define ORVIK_THREAD_LOCAL_ACCESS __attribute__((noinline, noipa))
#else
#define ORVIK_THREAD_LOCAL_ACCESS __attribute__((noinline))
#endif

namespace {

thread_local GuestTurns* currentGuest = nullptr;

// A resumable call may park on one thread and go on on another: every
// access that can happen on both sides of a stack switch looks the thread's
// variables up afresh, out of line.
ORVIK_THREAD_LOCAL_ACCESS GuestTurns* ReadCurrentGuest() { return currentGuest; }
ORVIK_THREAD_LOCAL_ACCESS void WriteCurrentGuest(GuestTurns* guest) { currentGuest = guest; }
ORVIK_THREAD_LOCAL_ACCESS bool InResumableCall() { return ResumableActorHostBase::currentActor != nullptr; }

}  // namespace

GuestTurns::GuestTurns() {
  if (Dispatcher::OnDispatcherThread()) {
    return;
  }
  if (GuestTurns* current = ReadCurrentGuest()) {
    paused_ = PauseCurrent();
    return;
  }
  if (InResumableCall()) {
    return;
  }
  guest_ = true;
  arming_ = true;
  WriteCurrentGuest(this);
}

GuestTurns::~GuestTurns() {
  if (paused_ != nullptr) {
    paused_->Resume();
  }
  if (guest_) {
    HandOffHeld();
    WriteCurrentGuest(nullptr);
  }
}

GuestTurns* GuestTurns::Accepting() {
  GuestTurns* guest = ReadCurrentGuest();
  if (guest == nullptr || guest->pauses_ != 0 || guest->held_ != nullptr) {
    return nullptr;
  }
  return guest->arming_ || InResumableCall() ? guest : nullptr;
}

void GuestTurns::Hold(std::shared_ptr<MessageInvoker> host, Dispatcher* owner) {
  held_ = std::move(host);
  owner_ = owner;
}

GuestTurns* GuestTurns::PauseCurrent() {
  GuestTurns* guest = ReadCurrentGuest();
  if (guest == nullptr) {
    return nullptr;
  }
  guest->HandOffHeld();
  ++guest->pauses_;
  return guest;
}

void GuestTurns::Resume() { --pauses_; }

GuestTurns::Pause::Pause() {
  GuestTurns* guest = ReadCurrentGuest();
  paused_ = guest != nullptr && !guest->arming_ ? PauseCurrent() : nullptr;
}

GuestTurns::Pause::~Pause() {
  if (paused_ != nullptr) {
    paused_->Resume();
  }
}

void GuestTurns::EndArming() { arming_ = false; }

bool GuestTurns::RunHeld() {
  if (held_ == nullptr) {
    return false;
  }
  std::shared_ptr<MessageInvoker> host = std::move(held_);
  held_ = nullptr;
  owner_->RunGuestTurn(std::move(host));
  return true;
}

void GuestTurns::HandOffHeld() {
  if (held_ != nullptr) {
    std::shared_ptr<MessageInvoker> host = std::move(held_);
    held_ = nullptr;
    owner_->HandOffGuestHost(std::move(host));
  }
}
