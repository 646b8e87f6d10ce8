// When one eviction pass must stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "Common/Time/TimeSource.h"

/// Asked before every step of an eviction pass.
class EvictionLimitCheckerBase {
 public:
  virtual ~EvictionLimitCheckerBase() = default;
  /// Marks the start of the pass; the time limit counts from here.
  virtual void Start() = 0;
  virtual bool IsLimitReached() = 0;
  /// From now on the time limit applies (counted from Start).
  virtual void ArmTimeLimit() = 0;
};

/// Stops a pass when the stop condition holds or, once armed, when more
/// than the time limit has passed since Start. Arming after the first step
/// makes every pass handle at least one range however slow it is. A limit
/// of 0 never stops for time.
///
/// Threading: one pass on the metadata store's actor; no locks.
class EvictionLimitChecker final : public EvictionLimitCheckerBase {
 public:
  /// Time is the steady clock of `time`; null means the machine's clocks.
  EvictionLimitChecker(const uint64_t& timeLimitMs, const std::function<bool()>& stopCondition,
                       TimeSourcePtr time = nullptr);

  void Start() override;
  bool IsLimitReached() override;
  void ArmTimeLimit() override { timeLimitArmed_ = true; }

 private:
  uint64_t timeLimitMs_;
  std::function<bool()> stopCondition_;
  TimeSourcePtr time_;
  std::chrono::steady_clock::time_point startTime_{};
  bool timeLimitArmed_ = false;
};
