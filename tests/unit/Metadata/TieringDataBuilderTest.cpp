// The tiering-data builders: days from the hub clock (with the ten minutes
// of grace for an access just after midnight), the instrumented day that
// moves only on request, the choice by kelsum version, and the factory.
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Time/HubTimeInfo.h"
#include "Common/Time/MonotonicClock.h"
#include "Common/Time/SystemTimeProvider.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "ThrownBy.h"

namespace {

// Checks how a last-access day, held as the seconds from the epoch to a UTC midnight, is derived
// from a time, a mode and a kelsum version. HubClockAt puts a real SystemTimeProvider on a clock
// that stands still, Build hands it to the factory, and the tests compare what MakeTieringData
// returns with days worked out from kDayD. Two tests replace the process-wide kelsum context and
// have to put it back before they end.
constexpr int64_t kDay = 86'400;
// 2026-12-19 00:00:00 UTC.
constexpr int64_t kDayD = 20'806 * kDay;

class StillClock final : public MonotonicClockBase {
 public:
  // A constant, so no time passes between setting the hub time and reading it; cases one second
  // away from a limit depend on that.
  int64_t Now() override { return now_; }
  int64_t GetSyncPoint() override { return syncPoint_; }
  void SetSyncPoint(int64_t point) override { syncPoint_ = point; }

 private:
  int64_t now_ = 1'000'000;
  int64_t syncPoint_ = 0;
};

/// A hub-time clock that reads the hub time it was last set to.
std::shared_ptr<SystemTimeProvider> HubClockAt(int64_t hubSeconds) {
  auto clock = std::make_shared<SystemTimeProvider>(
      "TieringTest", [](const std::string&) { return std::make_unique<StillClock>(); });
  // The sample is in microseconds, hence the factor of a million.
  clock->ApplyHubTimeSample(HubTimeInfo{hubSeconds * 1'000'000, 0});
  return clock;
}

// The clock is left out by the tests that ask for the instrumented mode or for an invalid one; the
// hub-time mode is given one throughout.
std::shared_ptr<TieringDataBuilderBase> Build(KelsumVersion version, TodayProviderMode mode,
                                              std::shared_ptr<SystemTimeProvider> clock = nullptr) {
  return TieringDataBuilderFactory::Build({std::move(clock), version, mode});
}

// Takes nanoseconds and gives seconds. The last case needs a true floor: -1 ns belongs to the day
// that starts at -86400 s, which the unsigned result holds wrapped round, while plain integer
// division would give 0.
TEST(TieringDayStartTest, FloorsToTheUtcDayAlsoBeforeTheEpoch) {
  struct Case {
    int64_t nanoseconds;
    uint64_t day;
  } const cases[] = {
      {0, 0},
      {kDay * 1'000'000'000 - 1, 0},
      {kDay * 1'000'000'000, kDay},
      {(kDayD + 12 * 3600) * 1'000'000'000, kDayD},
      {-1, static_cast<uint64_t>(-kDay)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TieringDayStart(c.nanoseconds), c.day) << c.nanoseconds;
  }
}

// A false flag works as if ten minutes were taken off the hub time: 599 s into the day becomes -1
// s and falls on the day before, 600 s becomes 0 and stays. A true flag uses the time as it is, so
// 300 s already counts for the new day.
TEST(TieringDataBuilderTest, HubTimeGivesTheDayAndTenMinutesOfGraceForTheEarlierOne) {
  struct Case {
    int64_t secondsIntoDay;
    bool current;
    uint64_t day;
  } const cases[] = {
      {5 * 60, true, kDayD},    {5 * 60, false, kDayD - kDay},
      {10 * 60, false, kDayD},  {10 * 60 - 1, false, kDayD - kDay},
      {23 * 3600, true, kDayD}, {23 * 3600, false, kDayD},
      {kDay - 1, true, kDayD},
  };
  for (const Case& c : cases) {
    const auto builder =
        Build(KelsumVersion::V7, TodayProviderMode::SystemTime, HubClockAt(kDayD + c.secondsIntoDay));
    EXPECT_EQ(builder->MakeTieringData(c.current), TieringData{c.day}) << c.secondsIntoDay << " " << c.current;
  }
}

TEST(TieringDataBuilderTest, HubTimeBuilderRefusesToMoveTheDay) {
  const auto builder = Build(KelsumVersion::V11, TodayProviderMode::SystemTime, HubClockAt(kDayD));
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { builder->InstrumentedIncrement(); }),
            "TieringDataBuilder - InstrumentedIncrement can only be used with Instrumented time");
}

TEST(TieringDataBuilderTest, InstrumentedDayHoldsUntilMovedWhateverTheDate) {
  const auto builder = Build(KelsumVersion::V11, TodayProviderMode::Instrumented);
  const TieringData first = builder->MakeTieringData(true);
  EXPECT_EQ(first.lastAccessDay % kDay, 0u);
  EXPECT_EQ(first.lastAccessDay, TieringDayStart(SystemClockNow()));
  // The flag makes no difference here: the grace after midnight belongs to hub time.
  EXPECT_EQ(builder->MakeTieringData(false), first);
  builder->InstrumentedIncrement();
  builder->InstrumentedIncrement();
  // Two steps of a whole day, 172800 s in all.
  EXPECT_EQ(builder->MakeTieringData(true).lastAccessDay, first.lastAccessDay + 2 * kDay);
}

TEST(TieringDataBuilderTest, OnlyKelsumsFromV7OnKeepTieringDataForEveryBuilderAndFlag) {
  // A copy, since GetKelsumContext hands out a reference to the context that the loop overwrites.
  const KelsumContext saved = GetKelsumContext();
  for (uint16_t v = 0; v <= 12; ++v) {
    // Version 0 stands for the linked kelsum's; link one of version 8.
    GetKelsumContext() = KelsumContext(KelsumVersion::V8);
    const KelsumVersion version(v);
    // Versions 1 to 6 get day 0, and 7 to 12 a real day; 0 is looked up as 8 and so keeps its data
    // too.
    const bool keeps = v == 0 || v >= 7;
    for (const TodayProviderMode mode : {TodayProviderMode::SystemTime, TodayProviderMode::Instrumented}) {
      const auto builder = Build(version, mode, HubClockAt(kDayD + 3600));
      for (const bool current : {true, false}) {
        // The clock stands at 01:00 of a day far from the epoch, so a zero can only mean that
        // tiering data was dropped, not that the day happened to be 0.
        EXPECT_EQ(builder->MakeTieringData(current).lastAccessDay != 0, keeps)
            << "version " << v << " mode " << static_cast<int>(mode) << " current " << current;
      }
    }
  }
  // The loop uses EXPECT and not ASSERT, so this line is still reached after a failed check.
  GetKelsumContext() = saved;
}

TEST(TieringDataBuilderTest, UnknownVersionWithoutALinkedKelsumFailsAtBuild) {
  const KelsumContext saved = GetKelsumContext();
  GetKelsumContext() = KelsumContext();
  // The version is resolved while building, so the failure comes before any call of
  // MakeTieringData.
  EXPECT_TRUE(ThrownBy<AssertionFailedException>([] {
                Build(KelsumVersion::Unknown, TodayProviderMode::Instrumented);
              }).thrown);
  GetKelsumContext() = saved;
}

TEST(TieringDataBuilderTest, FactoryRefusesAnUnknownMode) {
  // The cast makes a value that is neither of the two modes; its number appears in the message.
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>(
                [] { Build(KelsumVersion::V11, static_cast<TodayProviderMode>(2)); }),
            "Invalid TodayProviderMode: 2");
}

TEST(TieringDataTest, PrintsAndComparesByDay) {
  std::ostringstream text;
  text << TieringData{86'400};
  EXPECT_EQ(text.str(), "TieringData(lastAccessDay=86400)");
  EXPECT_EQ(TieringData{5}, TieringData{5});
  EXPECT_NE(TieringData{5}, NoTieringData);
}

}  // namespace
