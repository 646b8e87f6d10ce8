#include "Common/Time/TimerDispatcher.h"

#include <algorithm>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/TimeProvider.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;

// A delay function that answers 0 or less would make its timer due again at
// once, and the catch-up loop of Advance would never end.
int64_t NextPeriod(const TimerDispatcher::DelayFunction& delay_function) {
  return std::max<int64_t>(delay_function(), 1);
}

}  // namespace

struct TimerDispatcher::TimerRecord {
  Callback callback;
  DelayFunction delay_function;
  int64_t remaining_ms;
  int64_t reference_ns;
};

TimerDispatcher::TimerDispatcher(const std::string& name, std::unique_ptr<TimeProvider>&& time_provider)
    : Logger(name), timeProvider_(std::move(time_provider)) {}

TimerDispatcher::~TimerDispatcher() = default;

TimerDispatcher::Handle TimerDispatcher::RegisterTimer(Callback callback, DelayFunction delay_function) {
  const int64_t delay = delay_function();
  const int64_t reference = timeProvider_->Now();
  auto record =
      std::make_shared<TimerRecord>(TimerRecord{std::move(callback), std::move(delay_function), delay, reference});
  const Handle handle = handles_.Acquire();
  if (handle < timers_.size()) {
    timers_[handle] = std::move(record);
  } else {
    timers_.push_back(std::move(record));
  }
  ORVIK_LOG_DEBUG(*this,
                  "Registering timer with handle: [" << handle << "] and initial delay: [" << delay << " ms]");
  return handle;
}

TimerDispatcher::Handle TimerDispatcher::RegisterTimer(Callback callback, int64_t delay_ms) {
  return RegisterTimer(std::move(callback), [delay_ms] { return delay_ms; });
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
  handles_.Release(handle);
  return true;
}

bool TimerDispatcher::HasTimer(Handle handle) const { return handle < timers_.size() && timers_[handle] != nullptr; }

void TimerDispatcher::Advance() {
  if (!running_) {
    ORVIK_THROW(InvalidStateException("TimerDispatcher was already shut down."));
  }
  const int64_t pass_time = timeProvider_->Now();
  const size_t slot_count = timers_.size();
  for (size_t slot = 0; slot < slot_count; ++slot) {
    std::shared_ptr<TimerRecord> timer = timers_[slot];
    if (!timer) {
      continue;
    }
    const int64_t elapsed_ms = (timeProvider_->Now() - timer->reference_ns) / kNsPerMs;
    timer->reference_ns = pass_time;
    timer->remaining_ms -= elapsed_ms;
    while (timer->remaining_ms <= 0) {
      timer->remaining_ms += NextPeriod(timer->delay_function);
      timer->callback();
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
