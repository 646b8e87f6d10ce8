#include "Actors/ActorCall.h"

#include <atomic>
#include <thread>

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

}  // namespace

void actor_call_detail::RequireTarget(const ActorRef& target) {
  if (target == nullptr) {
    ORVIK_THROW(InvalidArgumentException("The call has no target actor"));
  }
}

actor_call_detail::ReplySpin::ReplySpin() : polling_(TakePollingPlace()) {
  if (polling_) {
    deadline_ = NowNanoseconds() + std::chrono::nanoseconds(kReplySpin).count();
  }
}

actor_call_detail::ReplySpin::~ReplySpin() {
  if (polling_) {
    polling.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool actor_call_detail::ReplySpin::Again() {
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
