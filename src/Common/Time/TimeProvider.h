// Monotonic time sources that components take as owned dependencies, so their
// owners (and tests) decide where time comes from.
#pragma once

#include <cstdint>

/// A source of monotonic time in nanoseconds.
class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  /// Nanoseconds of a monotonic clock; only differences are meaningful.
  virtual int64_t Now() = 0;
};

/// The steady clock.
class SteadyTimeProvider : public TimeProvider {
 public:
  int64_t Now() override;
};
