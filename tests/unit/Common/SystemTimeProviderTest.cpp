#include "Common/Time/SystemTimeProvider.h"

#include <memory>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ManualClock.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/HubTimeInfo.h"
#include "Common/Time/MonotonicClock.h"
#include "Common/Time/TodayProvider/TodayProvider.h"
#include "Common/Time/Utils/TimeUtils.h"

namespace {

// The provider's clock on the test's manual clock, in microseconds; the
// sync point is its own.
class MicrosecondClock : public MonotonicClockBase {
 public:
  explicit MicrosecondClock(const ManualClock* clock) : clock_(clock) {}
  int64_t Now() override { return std::chrono::duration_cast<std::chrono::microseconds>(clock_->Elapsed()).count(); }
  int64_t GetSyncPoint() override { return syncPoint_; }
  void SetSyncPoint(int64_t syncPoint) override { syncPoint_ = syncPoint; }

 private:
  const ManualClock* clock_;
  int64_t syncPoint_ = 0;
};

class SystemTimeProviderTest : public ::testing::Test {
 protected:
  SystemTimeProviderTest()
      : provider_("AuditTimeProvider", [this](const std::string& name) {
          clockNames_.push_back(name);
          return std::make_unique<MicrosecondClock>(&clock_);
        }) {}

  int64_t At(int64_t now) {
    clock_.Set(std::chrono::microseconds(now));
    return provider_.GetHubTime();
  }
  void Sample(int64_t now, int64_t hubTime, int64_t roundTrip) {
    clock_.Set(std::chrono::microseconds(now));
    provider_.ApplyHubTimeSample(HubTimeInfo{hubTime, roundTrip});
  }

  ManualClock clock_;
  std::vector<std::string> clockNames_;
  SystemTimeProvider provider_;
};

TEST_F(SystemTimeProviderTest, ClockIsMadeByTheFactoryUnderTheProvidersName) {
  EXPECT_EQ(clockNames_, std::vector<std::string>{"AuditTimeProvider"});
}

TEST_F(SystemTimeProviderTest, BeforeAnySampleGivesTheRawClock) {
  EXPECT_EQ(At(1234), 1234);
  EXPECT_EQ(At(5000), 5000);
}

TEST_F(SystemTimeProviderTest, FollowsTheHubFromTheSyncPoint) {
  Sample(10, 1000, 0);
  EXPECT_EQ(At(10), 1000);
  EXPECT_EQ(At(15), 1005);
  EXPECT_EQ(At(1015), 2005);
}

TEST_F(SystemTimeProviderTest, HalfTheRoundTripIsAddedToTheSample) {
  Sample(100, 5000, 3);
  EXPECT_EQ(At(100), 5001);
  Sample(200, 9000, 1001);
  EXPECT_EQ(At(200), 9500);
}

TEST_F(SystemTimeProviderTest, NeverRunsBackwardsWhenTheHubFallsBehind) {
  Sample(10, 1000, 0);
  EXPECT_EQ(At(15), 1005);
  // At 20 the old offset gives 1010; the new sample says 910.
  Sample(20, 910, 0);
  EXPECT_EQ(At(21), 1011);
  EXPECT_EQ(At(22), 1012);
  EXPECT_EQ(At(22), 1013);  // creeps on by 1 us per call
  // 910 + (122 - 20) = 1012 is still behind...
  EXPECT_EQ(At(122), 1014);
  // ...910 + (124 - 20) = 1014 has caught up (equal values repeat)...
  EXPECT_EQ(At(124), 1014);
  // ...and from then on the hub clock leads.
  EXPECT_EQ(At(200), 1090);
}

TEST_F(SystemTimeProviderTest, SampleAheadMovesStraightForward) {
  Sample(10, 1000, 0);
  Sample(20, 50000, 0);
  EXPECT_EQ(At(20), 50000);
  EXPECT_EQ(At(25), 50005);
}

TEST_F(SystemTimeProviderTest, FirstSampleIgnoresValuesGivenOutBeforeIt) {
  EXPECT_EQ(At(1000000), 1000000);
  // No offset yet, so nothing is carried: the hub time takes over at once.
  Sample(1000001, 500, 0);
  EXPECT_EQ(At(1000001), 1000001);  // still above the new candidate: creeps
  EXPECT_EQ(At(3000000), 500 + 1999999);
}

TEST_F(SystemTimeProviderTest, LogsEachSyncAtDebugLevel) {
  CapturedLog& log = CapturedLog::Instance();
  ScopedRootLevel level(Poco::Message::PRIO_DEBUG);
  Poco::Logger::get("AuditTimeProvider").setLevel(Poco::Message::PRIO_DEBUG);
  log.Take();  // lines of earlier tests may still be on their way to the sinks
  Sample(20, 5000, 3);
  const auto lines = log.FlushMatching("SyncHubTime");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text(), "SyncHubTime: HubTime=[5001], MonotonicNow=[20]");
  EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_DEBUG);
  Poco::Logger::get("AuditTimeProvider").setLevel(Poco::Message::PRIO_INFORMATION);
  log.Clear();
  Sample(30, 6000, 0);
  EXPECT_TRUE(log.FlushMatching("SyncHubTime").empty());
}

TEST(MonotonicClockTest, SteadyMicrosecondsAndAStoredSyncPoint) {
  const std::unique_ptr<MonotonicClockBase> clock = CreateMonotonicClock("any");
  const int64_t before = SteadyClockNow() / 1000;
  const int64_t reading = clock->Now();
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, SteadyClockNow() / 1000);
  EXPECT_EQ(clock->GetSyncPoint(), 0);
  clock->SetSyncPoint(reading);
  EXPECT_EQ(clock->GetSyncPoint(), reading);
}

TEST(SystemTimeProviderDefaultClockTest, StartsOnTheSteadyClock) {
  SystemTimeProvider provider("StorageTieringTimeProvider");
  const int64_t first = provider.GetHubTime();
  EXPECT_GE(first, GetSteadyTimeUs() - 1000000);
  EXPECT_GE(provider.GetHubTime(), first);
  provider.ApplyHubTimeSample(HubTimeInfo{1700000000000000, 0});
  EXPECT_GE(provider.GetHubTime(), 1700000000000000);
  EXPECT_LT(provider.GetHubTime(), 1700000000000000 + 60000000);
}

// -- TodayProvider -----------------------------------------------------------------

TEST(TodayProviderTest, SystemTimeModeGivesTheStartOfTheCurrentUtcDay) {
  TodayProvider today;
  const int64_t before = FloorToDayStart(static_cast<int64_t>(GetSystemTimeSeconds()));
  const int64_t day = today.GetToday();
  const int64_t after = FloorToDayStart(static_cast<int64_t>(GetSystemTimeSeconds()));
  EXPECT_GE(day, before);
  EXPECT_LE(day, after);
  EXPECT_EQ(day % 86400, 0);
}

TEST(TodayProviderTest, InstrumentedModeMovesOnlyByHand) {
  TodayProvider today;
  const int64_t start = today.GetToday();
  today.SetInstrumented();
  EXPECT_EQ(today.GetToday(), start);
  EXPECT_EQ(today.InstrumentedIncrement(), start + 86400);
  EXPECT_EQ(today.GetToday(), start + 86400);
  EXPECT_EQ(today.InstrumentedIncrement(), start + 2 * 86400);
  today.SetInstrumented();
  EXPECT_EQ(today.GetToday(), start + 2 * 86400);
}

TEST(TodayProviderTest, IncrementIsRefusedInSystemTimeMode) {
  TodayProvider today;
  try {
    today.InstrumentedIncrement();
    FAIL() << "incremented";
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "TodayProvider - InstrumentedIncrement used with SystemTime mode");
    const auto& wrapper = dynamic_cast<const ExceptionWrapperBase&>(e);
    EXPECT_NE(std::string(wrapper.File()).find("Common/Time/TodayProvider/TodayProvider"), std::string::npos);
  }
}

}  // namespace
