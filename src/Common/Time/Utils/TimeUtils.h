// Clock readings and the unit and day arithmetic around them.
//
// Time stamps are microseconds since 1970-01-01 UTC from the system clock;
// elapsed times are measured on the steady clock, whose readings are only
// compared with other steady readings. Signed divisions truncate toward zero,
// unsigned ones round down; a day is 86400 seconds of UTC.
#pragma once

#include <chrono>
#include <cstdint>

// -- Readings -------------------------------------------------------------------

/// System clock in nanoseconds since the epoch.
inline int64_t SystemClockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Steady clock in nanoseconds since an arbitrary start.
inline int64_t SteadyClockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline uint64_t GetSystemTimeUs() { return static_cast<uint64_t>(SystemClockNow() / 1000); }
inline uint64_t GetSystemTimeMs() { return static_cast<uint64_t>(SystemClockNow() / 1000000); }
inline uint64_t GetSystemTimeSeconds() { return static_cast<uint64_t>(SystemClockNow() / 1000000000); }
inline uint64_t GetSystemTimeMinutes() { return static_cast<uint64_t>(SystemClockNow() / 60000000000); }

inline int64_t GetSteadyTimeUs() { return SteadyClockNow() / 1000; }
inline int64_t GetSteadyTimeMs() { return SteadyClockNow() / 1000000; }
inline int64_t GetSteadyTimeSeconds() { return SteadyClockNow() / 1000000000; }

/// Microseconds since an earlier SteadyClockNow reading.
inline int64_t GetElapsedUs(int64_t steadyStartNs) { return (SteadyClockNow() - steadyStartNs) / 1000; }

/// Microseconds since an earlier SystemClockNow reading.
inline int64_t GetElapsedSystemUs(int64_t systemStartNs) { return (SystemClockNow() - systemStartNs) / 1000; }

// -- Units ------------------------------------------------------------------------

constexpr uint64_t MinutesToSeconds(uint64_t minutes) { return minutes * 60; }
constexpr uint64_t MinutesToNs(uint64_t minutes) { return minutes * 60000000000; }
constexpr uint64_t SecondsToNs(uint64_t seconds) { return seconds * 1000000000; }
constexpr uint64_t MsToNs(uint64_t ms) { return ms * 1000000; }
constexpr uint64_t UsToNs(uint64_t us) { return us * 1000; }

constexpr uint64_t NsToMinutes(uint64_t ns) { return ns / 60000000000; }
constexpr uint64_t NsToSeconds(uint64_t ns) { return ns / 1000000000; }
constexpr uint64_t NsToMs(uint64_t ns) { return ns / 1000000; }
constexpr uint64_t NsToUs(uint64_t ns) { return ns / 1000; }

constexpr uint64_t UsToSeconds(uint64_t us) { return us / 1000000; }
constexpr uint64_t UsSubsecond(uint64_t us) { return us % 1000000; }
constexpr uint32_t NsSubsecond(uint64_t ns) { return static_cast<uint32_t>(ns % 1000000000); }

// -- Days -------------------------------------------------------------------------

constexpr int64_t kSecondsPerDay = 86400;

/// Start of the UTC day that contains `seconds` (also before the epoch).
constexpr int64_t FloorToDayStart(int64_t seconds) {
  const auto day = static_cast<int32_t>(seconds / kSecondsPerDay);
  int64_t start = int64_t{day} * kSecondsPerDay;
  if (start > seconds) {
    start -= kSecondsPerDay;
  }
  return start;
}

/// `seconds` moved by `days` days, never below 0.
constexpr int64_t AddDays(int64_t seconds, int32_t days) {
  const int64_t moved = seconds + int64_t{days} * kSecondsPerDay;
  return moved < 0 ? 0 : moved;
}
constexpr int64_t SubtractDays(int64_t seconds, int32_t days) {
  const int64_t moved = seconds - int64_t{days} * kSecondsPerDay;
  return moved < 0 ? 0 : moved;
}

/// Whole days from `from` to `to`, truncated toward zero.
constexpr int32_t DaysBetween(int64_t from, int64_t to) {
  return static_cast<int32_t>((to - from) / kSecondsPerDay);
}

/// Start, in seconds, of the UTC day that contains the system reading
/// `system_ns` moved by `days` days; 0 when that day starts at or before the
/// epoch. REQUIRES: |days| below about 106000 (the shift fits in 64 bits).
constexpr int64_t DayStartAfter(int64_t systemNs, int32_t days) {
  constexpr int64_t kNsPerDay = kSecondsPerDay * 1000000000;
  const int64_t shifted = systemNs + int64_t{days} * kNsPerDay;
  int64_t floorDays = shifted / kNsPerDay;
  if (floorDays * kNsPerDay > shifted) {
    --floorDays;
  }
  const auto day = static_cast<int32_t>(floorDays);
  return day > 0 ? int64_t{day} * kSecondsPerDay : 0;
}
