/*
 * Checks that modification times follow a given clock, start above a stored time and strictly
 * increase, using scripted clock readings and then the real steady clock.
 */
#include "BlockStore/CacheStore/ModTimeProvider.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using BlockStore::ModTimeProvider;

// The constructor uses up one reading and each call one more, so `expected` is one shorter than
// `readings`.
struct ModTimeCase {
  std::string label;
  uint64_t lastModTime;
  std::vector<uint64_t> readings;  // the first one is read at construction
  std::vector<uint64_t> expected;
};

// With 1000 stored and a first reading of 400 the times are shifted by 600: 450 gives 1050. A
// reading not above the last time gives that time plus one: after 200, the readings 150 and 120
// give 201 and 202.
TEST(ModTimeProvider, TimesFollowTheClockAboveTheStoredTimeAndStrictlyIncrease) {
  const std::vector<ModTimeCase> cases = {
      {"ShiftedAboveTheStoredTime", 1000, {400, 450, 500}, {1050, 1100}},
      {"StartingAtZeroFollowsTheClock", 0, {400, 450, 500}, {450, 500}},
      {"AClockThatStandsStill", 0, {7, 9, 9, 9}, {9, 10, 11}},
      {"AClockThatGoesBack", 0, {100, 200, 150, 120, 300}, {200, 201, 202, 300}},
      {"AClockAheadOfTheStoredTimeIsNotShifted", 500, {900, 901}, {901}},
      {"TheStoredTimeItselfIsNeverRepeated", 1000, {1000, 1000}, {1001}},
  };
  for (const ModTimeCase& c : cases) {
    SCOPED_TRACE(c.label);
    size_t next = 0;
    // A provider that read the clock more often than scripted would make at() throw.
    ModTimeProvider provider(c.lastModTime, [&] { return c.readings.at(next++); });
    std::vector<uint64_t> times;
    while (next < c.readings.size()) {
      times.push_back(provider.GetModTime());
    }
    EXPECT_EQ(times, c.expected);
  }
}

TEST(ModTimeProvider, AnEmptyClockFailsAtConstruction) {
  EXPECT_THROW(ModTimeProvider(0, std::function<uint64_t()>()), std::bad_function_call);
}

TEST(ModTimeProvider, TheSteadyClockContinuesAboveAStoredTimeFromAnEarlierBoot) {
  // 2^40 nanoseconds are about 18 minutes, which puts the stored time well ahead of the clock.
  const uint64_t stored = BlockStore::SteadyClockNanoseconds() + (uint64_t{1} << 40);
  ModTimeProvider provider(stored, &BlockStore::SteadyClockNanoseconds);
  const uint64_t first = provider.GetModTime();
  EXPECT_GT(first, stored);
  EXPECT_GT(provider.GetModTime(), first);
}

}  // namespace
