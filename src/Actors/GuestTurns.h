// A thread outside the actor system that blocks for an answer runs, while it
// waits, the turns its own call makes ready, instead of handing each of them
// to a worker and waiting for the worker to be scheduled.
//
// A call answered from memory (a cached read: the file-system actor, the
// file store, the answer back) then runs entirely on the caller's thread:
// no worker is woken and no thread has to be scheduled, which on a loaded
// machine costs far more than the call itself. The contract of the hosts is
// kept: the guest takes a host only through its `scheduled` flag, as a
// worker does, and runs one turn of it with the dispatcher's turn code.
//
// The dispatcher lends the guest a place shaped like a worker's next-host
// slot, for the length of the call. The host the call's own message made
// ready goes there, and after each turn the guest runs the first host that
// turn made ready, from there; any further host goes to the workers at once.
// The slot watch and the polling workers look at the guest's slot as at a
// worker's: a host left there while the guest's turn runs long or blocks is
// taken by a worker. A blocking scope, and a turn's own outside call (the
// call's wait, or a future it keeps), hand the held host to the workers
// first and hold none while they last. Once the answer is there, or the
// guest holds nothing, a held host goes to the workers, the place is given
// back, and the caller waits as before.
#pragma once

#include <optional>

#include "Actors/Dispatcher.h"

class GuestTurns {
 public:
  /// On a thread outside every dispatcher, outside any actor call, neither
  /// handling nor unwinding an exception (a resumable call would take the
  /// thread's record of it for its own) and with no guest yet, makes the
  /// thread a guest that takes the host its next message makes ready.
  /// Inside a turn a guest runs, pauses that guest until the destructor
  /// instead (a blocking scope). Elsewhere does nothing.
  GuestTurns();
  /// Ends the guest as Serve does, and ends the pause.
  ~GuestTurns();
  GuestTurns(const GuestTurns&) = delete;
  GuestTurns& operator=(const GuestTurns&) = delete;

  /// Runs the turns of the hosts its place holds until `done()` is true or
  /// it holds none; then hands a held host to the workers and gives the
  /// place back.
  template <typename Done>
  void Serve(Done done) {
    arming_ = false;
    if (owner_ == nullptr) {
      return;
    }
    while (!done() && owner_->RunGuestTurn()) {
    }
    End();
  }

  /// The calling thread's guest while it tells its call's own message and
  /// holds no place yet, else null. For a dispatcher about to queue a host.
  static GuestTurns* Accepting();
  /// Called by the dispatcher that lent the guest a place holding the host
  /// its message made ready; its RunGuestTurn and EndGuest serve the guest
  /// from then on.
  void Bind(Dispatcher* owner) { owner_ = owner; }

  /// A blocking scope for its length on a thread whose guest holds a place,
  /// else nothing: for a message whose answer a turn the guest runs may wait
  /// for.
  class Pause {
   public:
    Pause();
    ~Pause() = default;
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    std::optional<BlockingScope> scope_;
  };

 private:
  void End();

  // Whether this object made the thread a guest.
  bool guest_ = false;
  // True from the constructor until Serve: the call's own message.
  bool arming_ = false;
  // The dispatcher that lent the place, once one did; null again at the end.
  Dispatcher* owner_ = nullptr;
  // The pause of the thread's guest while this call blocks inside its turn.
  std::optional<BlockingScope> paused_;
};
