#include "Actors/ActorCall.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Actors/GuestTurns.h"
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
constexpr uint32_t kTurnsPerLook = 16;
// Turns of bare pauses, a few microseconds, before each turn yields the
// core instead: on a loaded machine the worker that owes the answer may be
// waiting for this very core, and a caller that only paused would hold it
// off for the whole poll.
constexpr uint32_t kPausingTurns = 64;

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
  // not run out. Pauses the core briefly when it returns true, after the
  // first few microseconds yields it to other runnable threads.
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
    if (turns_ <= kPausingTurns) {
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
    return true;
  }

 private:
  bool polling_;
  uint32_t turns_ = 0;
  int64_t deadline_ = 0;
};

// The word's own futex: the wake names only the address, so it is sound
// after the word is gone (a waiter that reuses the address wakes once in
// vain, as futex waiters may); std::atomic's notify is a call on the object.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(uint32_t* address) { syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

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
    FutexWait(word_, kSleeping);
  }
}

void actor_call_detail::ReplyWord::Publish() {
  uint32_t* const address = reinterpret_cast<uint32_t*>(&word_);
  if (word_.exchange(kArrived, std::memory_order_acq_rel) == kSleeping) {
    FutexWake(address);
  }
}
