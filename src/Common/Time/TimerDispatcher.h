// A table of periodic timers that fire only when their owner advances the
// dispatcher: no thread of its own, so the owner's actor decides when
// callbacks run and tests drive time through the TimeProvider.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/BasicTypes/HandleProvider.h"
#include "Common/Logging/Logger.h"

class TimeProvider;

/// Used from its owner's actor only (no locks): registration, removal and
/// Advance never run at the same time, and callbacks run on the thread that
/// calls Advance. A callback may register, reset or remove timers, its own
/// included.
class TimerDispatcher : public Logger {
 public:
  using Handle = HandleProvider::Handle;
  using Callback = std::function<void()>;
  /// Returns the delay until the next firing in milliseconds.
  using DelayFunction = std::function<int64_t()>;

  /// Running from construction; owns `time_provider`.
  TimerDispatcher(const std::string& name, std::unique_ptr<TimeProvider>&& timeProvider);
  ~TimerDispatcher();

  TimerDispatcher(const TimerDispatcher&) = delete;
  TimerDispatcher& operator=(const TimerDispatcher&) = delete;

  /// A timer that first fires `delay_function()` ms from now and then again
  /// each time after a fresh call of it. Throws std::bad_function_call for an
  /// empty delay function.
  Handle RegisterTimer(Callback callback, DelayFunction delayFunction);
  /// A periodic timer with the fixed period `delay_ms`.
  Handle RegisterTimer(Callback callback, int64_t delayMs);

  /// Restarts the timer's delay from now. False (and a warning) when there is
  /// no such timer.
  bool ResetTimer(Handle handle);

  /// Removes the timer; one removed from inside its own callback is destroyed
  /// after that callback returns. False (and a warning) when there is no such
  /// timer.
  bool RemoveTimer(Handle handle);

  bool HasTimer(Handle handle) const;

  /// Fires every due timer, in handle order. A timer late by several periods
  /// fires once per missed period, without drifting from its original phase.
  /// A delay below 1 ms counts as 1 ms. Throws InvalidStateException
  /// "TimerDispatcher was already shut down." after Shutdown; an exception of
  /// a callback or delay function leaves Advance and reaches the caller.
  void Advance();

  /// Stops Advance from working (it throws) until Start; timers stay.
  void Shutdown();
  void Start();

 private:
  struct TimerRecord;

  // Slots are shared so a callback that removes its own timer does not
  // destroy the callable that is running; Advance holds its own reference.
  std::vector<std::shared_ptr<TimerRecord>> timers_;
  std::unique_ptr<TimeProvider> timeProvider_;
  HandleProvider handles_;
  bool running_ = true;
};
