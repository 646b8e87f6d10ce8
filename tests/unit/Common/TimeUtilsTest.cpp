#include "Common/Time/Utils/TimeUtils.h"

#include <time.h>

#include <limits>

#include <gtest/gtest.h>

namespace {

// The precise real-time clock: time() reads the coarse one, which may lag a
// tick behind and so put `after` before a reading taken just ahead of it.
int64_t RealTimeSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(TimeUtilsTest, ReadingsAgreeWithEachOther) {
  const int64_t before = RealTimeSeconds();
  const uint64_t us = GetSystemTimeUs();
  const uint64_t ms = GetSystemTimeMs();
  const uint64_t seconds = GetSystemTimeSeconds();
  const uint64_t minutes = GetSystemTimeMinutes();
  const int64_t after = RealTimeSeconds();
  EXPECT_GE(static_cast<int64_t>(seconds), before);
  EXPECT_LE(static_cast<int64_t>(seconds), after);
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms / 1000, seconds);
  // A minute may turn between the two readings.
  EXPECT_GE(minutes, seconds / 60);
  EXPECT_LE(minutes, static_cast<uint64_t>(after) / 60);

  const int64_t steady = SteadyClockNow();
  EXPECT_GE(GetSteadyTimeUs(), steady / 1000);
  EXPECT_GE(GetSteadyTimeMs(), steady / 1000000);
  EXPECT_GE(GetSteadyTimeSeconds(), steady / 1000000000);
  EXPECT_GE(GetElapsedUs(steady), 0);
  EXPECT_LT(GetElapsedUs(steady), 10000000);
  // A reading from the future counts backwards.
  const int64_t ahead = GetElapsedUs(steady + 5000000000);
  EXPECT_GT(ahead, -5000000);
  EXPECT_LT(ahead, -4000000);
}

TEST(TimeUtilsTest, ElapsedSystemTime) {
  const int64_t start = SystemClockNow();
  EXPECT_GE(GetElapsedSystemUs(start), 0);
  EXPECT_LE(GetElapsedSystemUs(start - 3000000000), 3000000 + 10000000);
  EXPECT_GE(GetElapsedSystemUs(start - 3000000000), 3000000);
}

TEST(TimeUtilsTest, UnitConversions) {
  EXPECT_EQ(MinutesToSeconds(3), 180u);
  EXPECT_EQ(MinutesToNs(2), 120000000000u);
  EXPECT_EQ(SecondsToNs(7), 7000000000u);
  EXPECT_EQ(MsToNs(7), 7000000u);
  EXPECT_EQ(UsToNs(7), 7000u);
  EXPECT_EQ(NsToMinutes(119999999999), 1u);
  EXPECT_EQ(NsToSeconds(1999999999), 1u);
  EXPECT_EQ(NsToMs(1999999), 1u);
  EXPECT_EQ(NsToUs(1999), 1u);
  EXPECT_EQ(UsToSeconds(2999999), 2u);
  EXPECT_EQ(UsSubsecond(2999999), 999999u);
  EXPECT_EQ(NsSubsecond(5123456789), 123456789u);
  EXPECT_EQ(NsSubsecond(std::numeric_limits<uint64_t>::max()), 709551615u);
}

TEST(TimeUtilsTest, FloorToDayStartAlsoBeforeTheEpoch) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},       {86399, 0},       {86400, 86400},    {86401, 86400},
      {-1, -86400}, {-86400, -86400}, {-86401, -172800}, {1689422400, 1689379200},
  };
  for (const auto& [seconds, start] : cases) {
    EXPECT_EQ(FloorToDayStart(seconds), start) << seconds;
  }
}

TEST(TimeUtilsTest, DayArithmeticNeverGoesBelowZero) {
  EXPECT_EQ(AddDays(100, 1), 86500);
  EXPECT_EQ(AddDays(100, -1), 0);
  EXPECT_EQ(AddDays(86400, -1), 0);
  EXPECT_EQ(AddDays(172800, -1), 86400);
  EXPECT_EQ(SubtractDays(100, 1), 0);
  EXPECT_EQ(SubtractDays(172800, 1), 86400);
  EXPECT_EQ(SubtractDays(0, -2), 172800);
  EXPECT_EQ(DaysBetween(0, 86399), 0);
  EXPECT_EQ(DaysBetween(86400, 0), -1);
  EXPECT_EQ(DaysBetween(0, 86400 * 10 + 5), 10);
  EXPECT_EQ(DaysBetween(10, -86400), -1);
}

TEST(TimeUtilsTest, DayStartAfterShiftsByWholeDays) {
  constexpr int64_t kNsPerDay = 86400LL * 1000000000;
  EXPECT_EQ(DayStartAfter(0, 0), 0);
  EXPECT_EQ(DayStartAfter(kNsPerDay - 1, 0), 0);
  EXPECT_EQ(DayStartAfter(kNsPerDay, 0), 86400);
  EXPECT_EQ(DayStartAfter(kNsPerDay / 2, 1), 86400);
  EXPECT_EQ(DayStartAfter(kNsPerDay / 2, 3), 3 * 86400);
  EXPECT_EQ(DayStartAfter(5 * kNsPerDay + 7, -2), 3 * 86400);
  EXPECT_EQ(DayStartAfter(5 * kNsPerDay, -10), 0);
  EXPECT_EQ(DayStartAfter(1689422400LL * 1000000000, 0), 1689379200);
}

}  // namespace
