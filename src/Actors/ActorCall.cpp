#include "Actors/ActorCall.h"

#include <atomic>
#include <chrono>

#include "Actors/GuestTurns.h"
#include "Actors/Internal/Futex.h"
#include "Actors/Internal/Spinning.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

// How long a caller polls for its answer before it sleeps on it: as long as
// a sleep and a wake-up cost, so polling in vain at most doubles the wait of
// a call that would have slept anyway, as the dispatcher's idle workers do.
constexpr std::chrono::microseconds kReplySpin{50};
// Callers polling at once, at most; the others sleep. A few are enough for
// the threads of one process that call in turn, and the workers keep the
// rest of the machine.
constexpr int32_t kMaxPolling = 4;
// Turns between looks at the clock: a pause takes some tens of nanoseconds.
// The poll only pauses, and never yields the core: on a loaded core a yield
// hands it to another runnable thread for that thread's whole slice, some
// milliseconds, and the caller, still runnable rather than asleep, sees an
// answer that came meanwhile only when the scheduler comes back to it. A
// worker that owes the answer and waits for this very core is held off for
// the poll's 50 microseconds at most.
constexpr uint32_t kTurnsPerLook = 16;

std::atomic<int32_t> polling{0};

using spinning::CpuRelax;
using spinning::NowNanoseconds;

bool TakePollingPlace() {
  int32_t seen = polling.load(std::memory_order_relaxed);
  while (seen < kMaxPolling) {
    if (polling.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// A short poll for an answer before the caller sleeps on it. Only a few
// callers poll at once, so that they cannot crowd out the workers that
// produce the answers; the others sleep right away.
class ReplySpin {
 public:
  // Takes a polling place when one is free.
  ReplySpin() : polling_(TakePollingPlace()) {
    if (polling_) {
      deadline_ = NowNanoseconds() + std::chrono::nanoseconds(kReplySpin).count();
    }
  }
  ~ReplySpin() {
    if (polling_) {
      polling.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  ReplySpin(const ReplySpin&) = delete;
  ReplySpin& operator=(const ReplySpin&) = delete;

  // True while the caller should poll on: it holds a place and its time has
  // not run out. Pauses the core briefly when it returns true.
  bool Again() {
    if (!polling_) {
      return false;
    }
    if (++turns_ % kTurnsPerLook == 0 && NowNanoseconds() >= deadline_) {
      // Its place goes at once to a caller that comes meanwhile.
      polling.fetch_sub(1, std::memory_order_relaxed);
      polling_ = false;
      return false;
    }
    CpuRelax();
    return true;
  }

 private:
  bool polling_;
  uint32_t turns_ = 0;
  int64_t deadline_ = 0;
};

}  // namespace

void actor_call_detail::RequireTarget(const ActorRef& target) {
  if (target == nullptr) {
    ORVIK_THROW(InvalidArgumentException("The call has no target actor"));
  }
}

void actor_call_detail::TellExternal(const ActorRef& target, std::unique_ptr<Message> query) {
  const GuestTurns::Pause pause;
  // The telling reads the actor's host after the message is in, when the
  // callee may already have run and whoever owns the caller's reference may
  // have let go of it: the call holds one of its own while it tells.
  const ActorRef held = target;
  held->Tell(std::move(query), nullptr);
}

void actor_call_detail::ReplyWord::Await() {
  if (Arrived()) {
    return;
  }
  {
    ReplySpin spin;
    while (spin.Again()) {
      // Only a read of the word: no mark of a sleeper that the answering
      // side would have to wake.
      if (Arrived()) {
        return;
      }
    }
  }
  uint32_t seen = kOpen;
  if (!word_.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire)) {
    return;  // arrived meanwhile
  }
  // The exchange of Publish and the mark above are both changes of the word:
  // either the answering side sees the sleeper and wakes it, or the mark
  // fails. The kernel compares the word before it sleeps; a wake in vain
  // looks again.
  while (word_.load(std::memory_order_acquire) == kSleeping) {
    futex::Wait(word_, kSleeping);
  }
}

void actor_call_detail::ReplyWord::Publish() {
  uint32_t* const address = reinterpret_cast<uint32_t*>(&word_);
  if (word_.exchange(kArrived, std::memory_order_acq_rel) == kSleeping) {
    futex::WakeOne(address);
  }
}
