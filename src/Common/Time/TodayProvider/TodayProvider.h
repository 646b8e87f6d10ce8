// Which UTC day it is: from the system clock, or from a day that the owner
// moves by hand (for building test data across many days).
#pragma once

#include <cstdint>

enum class TodayProviderMode : int32_t {
  SystemTime = 0,
  Instrumented = 1,
};

/// Starts in SystemTime mode holding the start of the current UTC day; goes
/// to Instrumented once and stays there. Not thread-safe.
class TodayProvider {
 public:
  TodayProvider();

  /// Start of today in seconds since the epoch: the current UTC day in
  /// SystemTime mode, the stored day in Instrumented mode.
  int64_t GetToday() const;

  /// Switches to Instrumented mode; the stored day is kept.
  void SetInstrumented();

  /// Moves the stored day on by one day and returns it. Throws
  /// InvalidStateException in SystemTime mode.
  int64_t InstrumentedIncrement();

 private:
  int64_t day_;
  TodayProviderMode mode_ = TodayProviderMode::SystemTime;
};
