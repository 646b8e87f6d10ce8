#include "Common/Utils/ExponentialBackoff.h"

#include <algorithm>
#include <random>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

constexpr uint64_t kLcgMultiplier = 48271;
constexpr uint64_t kLcgModulus = 2147483647;  // 2^31 - 1

// Doubles at or above 2^63 do not convert to int64_t.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

ExponentialBackOff::ExponentialBackOff(int64_t initialDelayMs, int64_t maxDelayMs, uint32_t maxCount)
    : initialDelay_(initialDelayMs), currentDelay_(initialDelayMs), maxDelay_(maxDelayMs), maxCount_(maxCount) {
  state_ = std::random_device{"default"}() % kLcgModulus;
  if (state_ == 0) {
    state_ = 1;
  }
  if (maxDelayMs < 1 || initialDelayMs < 1) {
    ORVIK_THROW(AssertionFailedException("Delays must be positive."));
  }
  if (maxDelayMs < initialDelayMs) {
    ORVIK_THROW(AssertionFailedException("Initial delay must not exceed max delay."));
  }
}

int64_t ExponentialBackOff::NextDelay() {
  if (maxCount_ != 0 && attempt_ >= maxCount_) {
    ++attempt_;
    return maxDelay_;
  }
  const double base =
      attempt_ == 0 ? static_cast<double>(initialDelay_) * reciprocal_ : static_cast<double>(currentDelay_);
  const double grown = base * multiplier_;
  const double capped = std::min(static_cast<double>(maxDelay_), grown);
  currentDelay_ = capped >= kTwoTo63 ? maxDelay_ : static_cast<int64_t>(capped);
  state_ = state_ * kLcgMultiplier % kLcgModulus;
  const double spanValue = capped * reciprocal_;
  const uint64_t span = spanValue >= kTwoTo63 ? static_cast<uint64_t>(maxDelay_) : static_cast<uint64_t>(spanValue);
  ++attempt_;
  if (span == 0) {
    // Nothing to randomise; a zero delay would turn the retries into a busy loop.
    return currentDelay_;
  }
  return static_cast<int64_t>(span + state_ % span);
}

void ExponentialBackOff::SetMultiplier(double multiplier) {
  if (!(multiplier >= 1.0)) {
    ORVIK_THROW(AssertionFailedException("Multiplier must be greater than or equal to one."));
  }
  multiplier_ = multiplier;
  reciprocal_ = 1.0 / multiplier;
}
