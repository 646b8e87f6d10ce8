// The one seam through which a component is told the time: what it measures
// (deadlines, retry windows, ages, elapsed budgets) on the steady clock and
// what it stamps on the system clock. A component that takes a TimeSource
// reads both only through it, so its owner, and a test's manual clock,
// decides where its time comes from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

class TimeSource {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~TimeSource() = default;
  /// Never goes back.
  virtual SteadyTime SteadyNow() const = 0;
  virtual SystemTime SystemNow() const = 0;

  /// The system clock in whole milliseconds since the epoch.
  uint64_t SystemMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SystemNow().time_since_epoch()).count());
  }

  /// The machine's clocks: one shared instance, safe on any thread.
  static std::shared_ptr<const TimeSource> Real();
};

using TimeSourcePtr = std::shared_ptr<const TimeSource>;

/// Never null: `time`, or the machine's clocks when it is null.
inline TimeSourcePtr OrRealTime(TimeSourcePtr time) { return time ? std::move(time) : TimeSource::Real(); }
