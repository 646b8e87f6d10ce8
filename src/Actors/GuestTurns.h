// A thread outside the actor system that blocks for an answer runs, while it
// waits, the turns of the hosts its own call makes ready, instead of handing
// each of them to a worker and waiting for the worker to be scheduled.
//
// A call answered from memory (a cached read: the file-system actor, the
// file store, the answer back) then runs entirely on the caller's thread:
// no worker is woken and no thread has to be scheduled, which on a loaded
// machine costs far more than the call itself. The contract of the hosts is
// kept: the guest takes a host only through its `scheduled` flag, as a
// worker does, runs one turn of it with the dispatcher's own turn code and
// lets it go.
//
// The guest holds one host at a time: the one its call's message made ready,
// and afterwards the first host that a resumable actor's turn on the guest
// makes ready (the callee of an awaited call, or the actor whose call
// awaited an answer). Resumable calls park instead of blocking, so the held
// host runs as soon as that turn ends; hosts made ready by plain actors,
// which may block inside a turn, and any further host go to the workers as
// they would from any thread outside the pool. Once the answer is there, or
// the guest holds nothing, a held host goes to the workers and the caller
// waits as before. A blocking scope, or a blocking call made inside a turn
// the guest runs, hands the held host to the workers first and takes none
// until it ends, so that nothing waits for a thread that blocks.
#pragma once

#include <memory>

#include "Actors/Fwd.h"

class GuestTurns {
 public:
  /// On a thread outside every dispatcher, outside any actor call and with
  /// no guest yet, makes the thread a guest that takes the host the next
  /// message made ready. Inside a turn a guest runs, pauses that guest
  /// until the destructor instead. Elsewhere does nothing.
  GuestTurns();
  /// Hands a held host to its dispatcher's workers; ends the guest or the
  /// pause.
  ~GuestTurns();
  GuestTurns(const GuestTurns&) = delete;
  GuestTurns& operator=(const GuestTurns&) = delete;

  /// Runs the turns of the hosts it holds until `done()` is true or it
  /// holds none; then hands a held host to the workers.
  template <typename Done>
  void Serve(Done done) {
    if (!guest_) {
      return;
    }
    EndArming();
    while (!done() && RunHeld()) {
    }
    HandOffHeld();
  }

  /// The calling thread's guest when it takes a host now, else null.
  static GuestTurns* Accepting();
  /// Takes a host whose `scheduled` flag the caller owns; `owner` is the
  /// host's dispatcher, which runs its turn and takes it back.
  void Hold(std::shared_ptr<MessageInvoker> host, Dispatcher* owner);

  /// Hands the held host of the calling thread's guest to the workers and
  /// makes the guest take none until Resume; the paused guest, or null when
  /// the thread is none.
  static GuestTurns* PauseCurrent();
  void Resume();

  /// Pauses the calling thread's guest for its length unless the guest
  /// waits for the message of its own call: for a message whose answer a
  /// turn the guest runs may block on.
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    GuestTurns* paused_;
  };

 private:
  void EndArming();
  // Runs one turn of the held host; false when none was held.
  bool RunHeld();
  void HandOffHeld();

  // Whether this object made the thread a guest.
  bool guest_ = false;
  // The guest this object paused, or null.
  GuestTurns* paused_ = nullptr;
  // True from the constructor until Serve: the call's own message.
  bool arming_ = false;
  // Pauses in force.
  int pauses_ = 0;
  std::shared_ptr<MessageInvoker> held_;
  Dispatcher* owner_ = nullptr;
};
