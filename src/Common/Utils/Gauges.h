// Statistics helpers that components embed to watch streams of measurements
// such as operation latencies.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class Logger;

/// Sorts each value into one of four bands split by three thresholds t1 <= t2
/// <= t3 (band 0 below t1, band 3 from t3 up), counts the bands over a ring of
/// windows (one second each by default), and tracks the level: the lowest band
/// such that more than the quantile's share of the counted values lie in it or
/// below it.
///
/// Update allocates nothing. Not thread-safe: one owner updates and reads it.
class ThresholdGauge {
 public:
  /// Level changes reported by Update.
  static constexpr int32_t kUnchanged = 0;
  static constexpr int32_t kRose = 1;
  static constexpr int32_t kFell = 2;

  /// `window_count` windows in the ring (throws std::bad_array_new_length for
  /// 0); `quantile` below 1. All three thresholds start at the largest signed
  /// 64-bit value.
  ThresholdGauge(uint64_t windowCount, double quantile);
  virtual ~ThresholdGauge();

  ThresholdGauge(const ThresholdGauge&) = delete;
  ThresholdGauge& operator=(const ThresholdGauge&) = delete;

  /// Counts `value` and returns kUnchanged, kRose or kFell for the level.
  /// Starts a new window first when the current one has run its length (at
  /// most one window per call, however long the gap).
  virtual int32_t Update(int64_t value);

  /// Sets threshold `k` (1, 2 or 3) and pushes its neighbours along to keep
  /// the order, then restarts the statistics. Throws InvalidArgumentException
  /// for any other k.
  void SetThreshold(int32_t k, int64_t value);

  /// Length of windows started from now on; the running one is not shortened.
  void SetWindowLength(int64_t nanoseconds);

  /// Level 0, every count cleared, a new window from now.
  void Restart();

  /// The current band of the quantile, 0 to 3.
  int32_t Level() const { return level_; }
  /// Threshold `k` (0 to 3; t0 is always 0).
  int64_t Threshold(int32_t k) const { return thresholds_.at(static_cast<size_t>(k)); }

 protected:
  /// Clock reading in nanoseconds; the steady clock unless overridden. The
  /// constructor's Restart still reads the steady clock, so a subclass with
  /// its own clock calls Restart in its constructor.
  virtual int64_t Now();

 private:
  void Rotate();
  int32_t BandOf(int64_t value) const;
  int32_t ComputeLevel() const;
  int32_t* Cells(int32_t window) { return cells_.get() + static_cast<size_t>(window) * kBands; }

  static constexpr size_t kBands = 4;

  std::array<int64_t, kBands> thresholds_;
  uint64_t windowCount_;
  double quantile_;
  int64_t windowLength_ = 1000000000;
  int32_t level_ = 0;
  std::unique_ptr<int32_t[]> cells_;  // windowCount_ x kBands
  std::array<int32_t, kBands> totals_{};
  int64_t windowStart_ = 0;
  int32_t oldestWindow_ = 0;
  int32_t currentWindow_ = 0;
};

/// A ThresholdGauge that writes a line whenever the level changes: a rise as
/// "Values >= <lower bound of the new band>" (notice, warning or error for
/// bands 1 to 3), a fall as "Values <= <upper bound of the new band>" (info,
/// notice or warning for bands 0 to 2). Silent until a logger is attached.
class ThresholdLogger : public ThresholdGauge {
 public:
  ThresholdLogger(uint64_t windowCount, double quantile);
  ~ThresholdLogger() override;

  int32_t Update(int64_t value) override;

  /// The logger to write to, not owned (it must outlive this object or be
  /// detached with nullptr).
  void SetLogger(const Logger* logger) { logger_ = logger; }
  /// The texts of a rise and a fall; "%d" stands for the threshold crossed.
  void SetPatterns(std::string rising, std::string falling) {
    risingPattern_ = std::move(rising);
    fallingPattern_ = std::move(falling);
  }

 private:
  const Logger* logger_ = nullptr;
  std::string risingPattern_ = "Values >= %d";
  std::string fallingPattern_ = "Values <= %d";
};

/// Counts values by bands given as ascending lower limits: band i holds the
/// values from limit i up to below limit i + 1, the last band everything from
/// the last limit up. A value below the first limit is not counted.
/// Not thread-safe: plain increments.
template <typename T>
class BandedCounter {
 public:
  explicit BandedCounter(std::vector<T> limits) : limits_(std::move(limits)), counts_(limits_.size(), 0) {}
  BandedCounter(const BandedCounter&) = default;
  BandedCounter& operator=(const BandedCounter&) = default;
  virtual ~BandedCounter() = default;

  void Add(const T& value) {
    const auto above = std::upper_bound(limits_.begin(), limits_.end(), value);
    if (above == limits_.begin()) {
      return;
    }
    ++counts_[static_cast<size_t>(above - limits_.begin()) - 1];
  }

  const std::vector<T>& Limits() const { return limits_; }
  /// One count per limit, in the limits' order.
  const std::vector<uint64_t>& Counts() const { return counts_; }

 private:
  std::vector<T> limits_;
  std::vector<uint64_t> counts_;
};

extern template class BandedCounter<uint64_t>;
