/*
 * Keeps timers in a table indexed by handle and counts each one's remaining milliseconds down
 * whenever Advance runs. Registration and reset store a delay with the clock reading it counts
 * from; Advance subtracts the time passed since that reading and runs the callback while nothing
 * remains. Removal empties the slot and frees its handle for reuse.
 */
#include "Common/Time/TimerDispatcher.h"

#include <algorithm>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/TimeProvider.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;

// A delay function that answers 0 or less would make its timer due again at
// once, and the catch-up loop of Advance would never end.
int64_t NextPeriod(const TimerDispatcher::DelayFunction& delayFunction) {
  return std::max<int64_t>(delayFunction(), 1);
}

}  // namespace

struct TimerDispatcher::TimerRecord {
  Callback callback;
  DelayFunction delay_function;
  int64_t remaining_ms;
  int64_t reference_ns;
};

TimerDispatcher::TimerDispatcher(const std::string& name, std::unique_ptr<TimeProvider>&& timeProvider)
    : Logger(name), timeProvider_(std::move(timeProvider)) {}

TimerDispatcher::~TimerDispatcher() = default;

TimerDispatcher::Handle TimerDispatcher::RegisterTimer(Callback callback, DelayFunction delayFunction) {
  // Called before a handle is taken, so a throwing delay function leaves the table unchanged.
  const int64_t delay = delayFunction();
  const int64_t reference = timeProvider_->Now();
  auto record =
      std::make_shared<TimerRecord>(TimerRecord{std::move(callback), std::move(delayFunction), delay, reference});
  const Handle handle = handles_.Acquire();
  if (handle < timers_.size()) {
    timers_[handle] = std::move(record);
  } else {
    // Appending lands in slot `handle` only if a new handle equals the table's size.
    timers_.push_back(std::move(record));
  }
  ORVIK_LOG_DEBUG(*this,
                  "Registering timer with handle: [" << handle << "] and initial delay: [" << delay << " ms]");
  return handle;
}

TimerDispatcher::Handle TimerDispatcher::RegisterTimer(Callback callback, int64_t delayMs) {
  return RegisterTimer(std::move(callback), [delayMs] { return delayMs; });
}

bool TimerDispatcher::ResetTimer(Handle handle) {
  if (!HasTimer(handle)) {
    ORVIK_LOG_WARNING(
        *this, "ResetTimer() called for a non-existent timer with handleId: [" << handle << "]. Discarding...");
    return false;
  }
  TimerRecord& timer = *timers_[handle];
  timer.reference_ns = timeProvider_->Now();
  timer.remaining_ms = timer.delay_function();
  return true;
}

bool TimerDispatcher::RemoveTimer(Handle handle) {
  if (!HasTimer(handle)) {
    ORVIK_LOG_WARNING(
        *this, "RemoveTimer() called for a non-existent timer with handleId: [" << handle << "]. Discarding...");
    return false;
  }
  timers_[handle].reset();
  // A handle kept after this may come to name a later timer.
  handles_.Release(handle);
  return true;
}

bool TimerDispatcher::HasTimer(Handle handle) const { return handle < timers_.size() && timers_[handle] != nullptr; }

void TimerDispatcher::Advance() {
  if (!running_) {
    ORVIK_THROW(InvalidStateException("TimerDispatcher was already shut down."));
  }
  const int64_t passTime = timeProvider_->Now();
  // Fixed before the loop: a timer that a callback appends waits for the next Advance.
  const size_t slotCount = timers_.size();
  for (size_t slot = 0; slot < slotCount; ++slot) {
    std::shared_ptr<TimerRecord> timer = timers_[slot];
    if (!timer) {
      continue;
    }
    const int64_t elapsedMs = (timeProvider_->Now() - timer->reference_ns) / kNsPerMs;
    timer->reference_ns = passTime;
    timer->remaining_ms -= elapsedMs;
    // With a period of 10, 10 ms remaining and 35 elapsed, -25 climbs to -15, -5 and 5: three
    // calls, the next due in 5 ms.
    while (timer->remaining_ms <= 0) {
      // Added before the callback runs, so a ResetTimer inside it has the last word on the
      // remaining time.
      timer->remaining_ms += NextPeriod(timer->delay_function);
      timer->callback();
      // A callback may call Shutdown; firings still owed stay in remaining_ms for an Advance after
      // Start.
      if (!running_) {
        return;
      }
      // The callback may have removed its timer, or removed it and registered
      // another one under the same handle.
      timer = timers_[slot];
      if (!timer) {
        break;
      }
    }
  }
}

void TimerDispatcher::Shutdown() { running_ = false; }

void TimerDispatcher::Start() { running_ = true; }
