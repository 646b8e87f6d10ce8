// Follows the hub's clock on top of a local monotonic clock, so that events
// can be stamped with a hub time that never runs backwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Logging/Logger.h"
#include "Common/Time/MonotonicClock.h"

struct HubTimeInfo;

/// Each hub time sample re-synchronises the provider: the hub time at the
/// sample (plus half the round trip) is pinned to the clock's reading at that
/// moment, and later readings move on from it with the local clock. When a
/// sample puts the hub behind a value already given out, the provider creeps
/// forward by 1 us per call until the hub clock catches up.
///
/// Until the first sample it gives out the raw clock microseconds.
/// Used from its owner's actor only; it does not lock.
class SystemTimeProvider : public Logger {
 public:
  /// `name` names the logger and is handed to `clock_factory`.
  explicit SystemTimeProvider(const std::string& name,
                              const MonotonicClockFactory& clockFactory = CreateMonotonicClock);
  ~SystemTimeProvider();

  SystemTimeProvider(const SystemTimeProvider&) = delete;
  SystemTimeProvider& operator=(const SystemTimeProvider&) = delete;

  /// Hub time in microseconds; never less than a value returned before.
  int64_t GetHubTime();

  void ApplyHubTimeSample(const HubTimeInfo& sample);

 private:
  void UpdateHubTime(int64_t now);
  void SyncHubTime(const HubTimeInfo& sample, int64_t now);

  std::unique_ptr<MonotonicClockBase> clock_;
  int64_t lastHubTime_ = 0;  // latest value given out
  int64_t hubOffset_ = 0;    // hub time at the clock's sync point; 0 = not synchronised
};
