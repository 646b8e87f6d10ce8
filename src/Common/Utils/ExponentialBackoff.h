// Randomised retry delays that double from an initial delay up to a maximum.
#pragma once

#include <cstdint>

/// Hands out the delay before each retry: attempt n (from 0) gets a value in
/// [d/2, d) for d = min(maximum, initial * 2^n) (with the default multiplier 2):
/// the lower half is fixed, the upper half random. Once `max_count` delays have
/// been given out (0 = no limit), every further call returns the maximum
/// exactly, which callers take as the sign to give up.
///
/// A plain value owned by one caller at a time; there is no reset, a new retry
/// sequence takes a new object.
class ExponentialBackOff {
 public:
  /// Delays in milliseconds. Throws AssertionFailedException
  /// "Delays must be positive." when either delay is below 1 ms and
  /// "Initial delay must not exceed max delay." when maximum < initial.
  ExponentialBackOff(int64_t initialDelayMs, int64_t maxDelayMs, uint32_t maxCount);

  /// The delay in milliseconds before the next attempt. When the randomised
  /// span is empty (the capped delay is below the multiplier), the capped
  /// delay itself is returned.
  int64_t NextDelay();

  /// Growth factor per attempt from the next call on. Throws
  /// AssertionFailedException "Multiplier must be greater than or equal to one."
  /// for anything below 1 (or not a number).
  void SetMultiplier(double multiplier);

 private:
  uint64_t state_;  // minimal-standard LCG: x = x * 48271 mod (2^31 - 1)
  int64_t initialDelay_;
  int64_t currentDelay_;  // capped delay of the latest attempt, whole ms
  int64_t maxDelay_;
  uint32_t maxCount_;
  uint32_t attempt_ = 0;
  double multiplier_ = 2.0;
  double reciprocal_ = 0.5;
};
