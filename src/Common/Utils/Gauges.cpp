#include "Common/Utils/Gauges.h"

#include <cmath>
#include <limits>
#include <new>

#include <boost/format.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Utils/TextUtils.h"

template class BandedCounter<uint64_t>;

namespace {

constexpr int64_t kNoThreshold = std::numeric_limits<int64_t>::max();

std::unique_ptr<int32_t[]> AllocateCells(uint64_t windowCount, size_t bands) {
  if (windowCount == 0 || windowCount > std::numeric_limits<size_t>::max() / bands) {
    throw std::bad_array_new_length();
  }
  return std::make_unique<int32_t[]>(windowCount * bands);
}

}  // namespace

ThresholdGauge::ThresholdGauge(uint64_t windowCount, double quantile)
    : thresholds_{0, kNoThreshold, kNoThreshold, kNoThreshold},
      windowCount_(windowCount),
      quantile_(quantile),
      cells_(AllocateCells(windowCount, kBands)) {
  // Restart reads the clock through the virtual Now; from the constructor that
  // is this class's steady clock, and a subclass restarts again if it must.
  Restart();
}

ThresholdGauge::~ThresholdGauge() = default;

int64_t ThresholdGauge::Now() { return SteadyClockNow(); }

void ThresholdGauge::Restart() {
  oldestWindow_ = 0;
  currentWindow_ = 0;
  windowStart_ = Now();
  level_ = 0;
  totals_.fill(0);
  std::fill_n(cells_.get(), windowCount_ * kBands, 0);
}

void ThresholdGauge::Rotate() {
  const auto last = static_cast<int32_t>(windowCount_ - 1);
  currentWindow_ = currentWindow_ == last ? 0 : currentWindow_ + 1;
  windowStart_ = Now();
  if (currentWindow_ == oldestWindow_) {
    int32_t* cells = Cells(currentWindow_);
    for (size_t band = 0; band < kBands; ++band) {
      totals_[band] -= cells[band];
      cells[band] = 0;
    }
    oldestWindow_ = oldestWindow_ == last ? 0 : oldestWindow_ + 1;
  }
}

int32_t ThresholdGauge::BandOf(int64_t value) const {
  if (value < thresholds_[1]) {
    return 0;
  }
  if (value < thresholds_[2]) {
    return 1;
  }
  if (value >= thresholds_[3]) {
    return 3;
  }
  return 2;
}

int32_t ThresholdGauge::ComputeLevel() const {
  const double epsilon = std::ldexp(1.0, -52);
  double total = 0;
  for (const int32_t count : totals_) {
    total += count;
  }
  double accumulated = 0;
  for (size_t band = 0; band < kBands; ++band) {
    accumulated += totals_[band];
    if (DefinitelyGreaterThan(accumulated / total, quantile_, epsilon)) {
      return static_cast<int32_t>(band);
    }
  }
  // Only a quantile of 1 or more (or not a number) gets here. Every value lies
  // in the last band or below, and a level past it would name a threshold
  // that does not exist.
  return static_cast<int32_t>(kBands - 1);
}

int32_t ThresholdGauge::Update(int64_t value) {
  if (Now() - windowStart_ >= windowLength_) {
    Rotate();
  }
  const int32_t band = BandOf(value);
  ++totals_[static_cast<size_t>(band)];
  ++Cells(currentWindow_)[band];
  const int32_t level = ComputeLevel();
  const int32_t previous = level_;
  level_ = level;
  if (level > previous) {
    return kRose;
  }
  return level < previous ? kFell : kUnchanged;
}

void ThresholdGauge::SetThreshold(int32_t k, int64_t value) {
  if (k < 1 || k > 3) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"), k);
  }
  thresholds_[static_cast<size_t>(k)] = value;
  if (k > 1 && thresholds_[static_cast<size_t>(k - 1)] > value) {
    SetThreshold(k - 1, value);
  }
  if (k < 3 && thresholds_[static_cast<size_t>(k + 1)] < value) {
    SetThreshold(k + 1, value);
  }
  Restart();
}

void ThresholdGauge::SetWindowLength(int64_t nanoseconds) { windowLength_ = nanoseconds; }

ThresholdLogger::ThresholdLogger(uint64_t windowCount, double quantile) : ThresholdGauge(windowCount, quantile) {}

ThresholdLogger::~ThresholdLogger() = default;

int32_t ThresholdLogger::Update(int64_t value) {
  const int32_t change = ThresholdGauge::Update(value);
  if (change == kUnchanged || logger_ == nullptr) {
    return change;
  }
  const int32_t level = Level();
  if (change == kRose) {
    static constexpr LogLevel kRiseLevels[] = {LogLevel::kNotice, LogLevel::kNotice, LogLevel::kWarning,
                                               LogLevel::kError};
    ORVIK_LOG(*logger_, kRiseLevels[level], boost::format(risingPattern_) % Threshold(level));
  } else {
    static constexpr LogLevel kFallLevels[] = {LogLevel::kInfo, LogLevel::kNotice, LogLevel::kWarning};
    ORVIK_LOG(*logger_, kFallLevels[level], boost::format(fallingPattern_) % Threshold(level + 1));
  }
  return change;
}
