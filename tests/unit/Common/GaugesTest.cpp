#include "Common/Utils/Gauges.h"

#include <limits>
#include <new>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ManualClock.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Gauges on the test's manual clock, read in nanoseconds.
template <typename Base>
class ManualClockGauge : public Base {
 public:
  ManualClockGauge(uint64_t windowCount, double quantile, const ManualClock* clock)
      : Base(windowCount, quantile), clock_(clock) {
    this->Restart();
  }

 protected:
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  const ManualClock* clock_;
};

using TestGauge = ManualClockGauge<ThresholdGauge>;
using TestLogger = ManualClockGauge<ThresholdLogger>;

void SetThresholds(ThresholdGauge& gauge, int64_t t1, int64_t t2, int64_t t3) {
  gauge.SetThreshold(3, t3);
  gauge.SetThreshold(2, t2);
  gauge.SetThreshold(1, t1);
}

std::vector<int64_t> Thresholds(const ThresholdGauge& gauge) {
  return {gauge.Threshold(1), gauge.Threshold(2), gauge.Threshold(3)};
}

class ThresholdGaugeTest : public ::testing::Test {
 protected:
  ManualClock clock_{std::chrono::nanoseconds(5 * kSecond)};
};

TEST_F(ThresholdGaugeTest, ValuesFallIntoBandsAtTheThresholds) {
  TestGauge gauge(60, 0.99, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  const std::pair<int64_t, int32_t> cases[] = {
      {-5, 0}, {0, 0}, {9, 0}, {10, 1}, {19, 1}, {20, 2}, {29, 2}, {30, 3}, {kMax, 3},
  };
  for (const auto& [value, band] : cases) {
    gauge.Restart();
    gauge.Update(value);
    EXPECT_EQ(gauge.Level(), band) << value;
  }
}

TEST_F(ThresholdGaugeTest, DefaultThresholdsPutEverythingButTheLargestValueInBandZero) {
  TestGauge gauge(60, 0.99, &clock_);
  EXPECT_EQ(Thresholds(gauge), (std::vector<int64_t>{kMax, kMax, kMax}));
  EXPECT_EQ(gauge.Threshold(0), 0);
  for (const int64_t value : {std::numeric_limits<int64_t>::min(), int64_t{0}, kMax - 1}) {
    EXPECT_EQ(gauge.Update(value), ThresholdGauge::kUnchanged);
  }
  EXPECT_EQ(gauge.Level(), 0);
  EXPECT_EQ(gauge.Update(kMax), ThresholdGauge::kRose);
  EXPECT_EQ(gauge.Level(), 3);
}

TEST_F(ThresholdGaugeTest, LevelIsTheBandHoldingMoreThanTheQuantile) {
  TestGauge gauge(60, 0.99, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  for (int i = 0; i < 99; ++i) {
    ASSERT_EQ(gauge.Update(1), ThresholdGauge::kUnchanged);
  }
  // Band 0 then holds exactly 0.99 of the values: not more than the quantile.
  EXPECT_EQ(gauge.Update(30), ThresholdGauge::kRose);
  EXPECT_EQ(gauge.Level(), 3);
  // The 100th value in band 0 lifts its share above 0.99.
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kFell);
  EXPECT_EQ(gauge.Level(), 0);
  for (int i = 0; i < 99; ++i) {
    ASSERT_EQ(gauge.Update(1), ThresholdGauge::kUnchanged);
  }
  EXPECT_EQ(gauge.Level(), 0);  // 199 in band 0, one in band 3
}

TEST_F(ThresholdGaugeTest, LevelSettlesOnTheMiddleBands) {
  TestGauge gauge(60, 0.5, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  gauge.Update(25);
  EXPECT_EQ(gauge.Level(), 2);
  EXPECT_EQ(gauge.Update(15), ThresholdGauge::kUnchanged);  // 1/2 in band 0-1: not more than 0.5
  EXPECT_EQ(gauge.Update(15), ThresholdGauge::kFell);       // 2/3 in band 0-1
  EXPECT_EQ(gauge.Level(), 1);
}

TEST_F(ThresholdGaugeTest, SettingAThresholdPushesItsNeighbours) {
  TestGauge gauge(60, 0.99, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  EXPECT_EQ(Thresholds(gauge), (std::vector<int64_t>{10, 20, 30}));
  gauge.SetThreshold(2, 5);
  EXPECT_EQ(Thresholds(gauge), (std::vector<int64_t>{5, 5, 30}));
  SetThresholds(gauge, 10, 20, 30);
  gauge.SetThreshold(1, 40);
  EXPECT_EQ(Thresholds(gauge), (std::vector<int64_t>{40, 40, 40}));
  SetThresholds(gauge, 10, 20, 30);
  gauge.SetThreshold(3, 15);
  EXPECT_EQ(Thresholds(gauge), (std::vector<int64_t>{10, 15, 15}));
  gauge.SetThreshold(2, 12);
  EXPECT_EQ(Thresholds(gauge), (std::vector<int64_t>{10, 12, 15}));
}

TEST_F(ThresholdGaugeTest, ThresholdNumbersOutsideOneToThreeAreRefused) {
  TestGauge gauge(60, 0.99, &clock_);
  for (const int32_t k : {0, 4, -1}) {
    EXPECT_THROW(gauge.SetThreshold(k, 10), InvalidArgumentException) << k;
  }
  EXPECT_EQ(Thresholds(gauge), (std::vector<int64_t>{kMax, kMax, kMax}));
}

TEST_F(ThresholdGaugeTest, ThresholdChangeRestartsTheStatistics) {
  TestGauge gauge(60, 0.99, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  for (int i = 0; i < 1000; ++i) {
    gauge.Update(1);
  }
  gauge.SetThreshold(3, 40);
  EXPECT_EQ(gauge.Level(), 0);
  // The first value after the change alone decides the level.
  EXPECT_EQ(gauge.Update(25), ThresholdGauge::kRose);
  EXPECT_EQ(gauge.Level(), 2);
}

TEST_F(ThresholdGaugeTest, OldWindowsLeaveTheRingOnceItIsFull) {
  TestGauge gauge(2, 0.5, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  gauge.Update(35);
  EXPECT_EQ(gauge.Level(), 3);
  clock_.Advance(std::chrono::nanoseconds(kSecond));
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kUnchanged);  // second window; the 35 still counts
  clock_.Advance(std::chrono::nanoseconds(kSecond - 1));
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kFell);  // same window: 2 of 3 in band 0
  EXPECT_EQ(gauge.Level(), 0);
  gauge.Update(35);
  gauge.Update(35);
  EXPECT_EQ(gauge.Level(), 3);  // 2 of 4 in band 0
  clock_.Advance(std::chrono::nanoseconds(1));
  // A third window: the ring is full, the first window (the first 35) drops
  // out, leaving 2 in band 0 and 2 in band 3 plus the new value.
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kFell);
}

TEST_F(ThresholdGaugeTest, OneWindowOnlyCountsTheCurrentSecond) {
  TestGauge gauge(1, 0.5, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  gauge.Update(35);
  gauge.Update(35);
  EXPECT_EQ(gauge.Level(), 3);
  clock_.Advance(std::chrono::nanoseconds(kSecond));
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kFell);
  EXPECT_EQ(gauge.Level(), 0);
}

TEST_F(ThresholdGaugeTest, LongPauseRotatesOnlyOneWindow) {
  TestGauge gauge(3, 0.5, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  gauge.Update(35);
  gauge.Update(35);
  clock_.Advance(std::chrono::nanoseconds(10 * kSecond));
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kUnchanged);  // the 35s are still in the ring
  clock_.Advance(std::chrono::nanoseconds(kSecond));
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kUnchanged);  // third window: 2 of 4 in band 0
  EXPECT_EQ(gauge.Level(), 3);
  clock_.Advance(std::chrono::nanoseconds(kSecond));
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kFell);  // the ring wrapped: the 35s are gone
}

TEST_F(ThresholdGaugeTest, WindowLengthGovernsRotation) {
  TestGauge gauge(1, 0.5, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  gauge.SetWindowLength(kSecond / 10);
  gauge.Update(35);
  clock_.Advance(std::chrono::nanoseconds(kSecond / 10 - 1));
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kUnchanged);
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(gauge.Update(1), ThresholdGauge::kFell);
}

TEST_F(ThresholdGaugeTest, QuantileOfOneKeepsTheLevelWithinTheBands) {
  TestGauge gauge(4, 1.0, &clock_);
  SetThresholds(gauge, 10, 20, 30);
  gauge.Update(1);
  EXPECT_EQ(gauge.Level(), 3);
  gauge.Update(1);
  EXPECT_EQ(gauge.Level(), 3);
}

TEST(ThresholdGaugeConstructionTest, ZeroWindowsAreRefused) {
  EXPECT_THROW(ThresholdGauge(0, 0.99), std::bad_array_new_length);
  EXPECT_THROW(ThresholdLogger(0, 0.99), std::bad_array_new_length);
}

TEST(ThresholdGaugeConstructionTest, RealClockGaugeWorks) {
  ThresholdGauge gauge(60, 0.99);
  gauge.SetThreshold(1, 100);
  EXPECT_EQ(gauge.Update(5), ThresholdGauge::kUnchanged);
  EXPECT_EQ(gauge.Update(500), ThresholdGauge::kRose);
}

// -- ThresholdLogger ---------------------------------------------------------------

class ThresholdLoggerTest : public ::testing::Test {
 protected:
  ThresholdLoggerTest() : log_(CapturedLog::Instance()), logger_("ThresholdLoggerTest"), gauge_(60, 0.5, &clock_) {
    Poco::Logger::get("ThresholdLoggerTest").setLevel(Poco::Message::PRIO_TRACE);
    SetThresholds(gauge_, 10000, 20000, 30000);
    log_.Clear();
  }

  std::vector<std::pair<int, std::string>> Lines() {
    std::vector<std::pair<int, std::string>> lines;
    for (const auto& line : log_.Flush()) {
      if (line.source == "ThresholdLoggerTest") {
        lines.emplace_back(line.priority, line.Text());
      }
    }
    log_.Clear();
    return lines;
  }

  CapturedLog& log_;
  Logger logger_;
  ManualClock clock_;
  TestLogger gauge_;
};

TEST_F(ThresholdLoggerTest, SilentUntilALoggerIsAttached) {
  EXPECT_EQ(gauge_.Update(25000), ThresholdGauge::kRose);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ThresholdLoggerTest, RisesLogTheLowerBoundOfTheNewBand) {
  gauge_.SetLogger(&logger_);
  const std::pair<int64_t, std::pair<int, std::string>> cases[] = {
      {15000, {Poco::Message::PRIO_NOTICE, "Values >= 10000"}},
      {25000, {Poco::Message::PRIO_WARNING, "Values >= 20000"}},
      {35000, {Poco::Message::PRIO_ERROR, "Values >= 30000"}},
  };
  for (const auto& [value, line] : cases) {
    gauge_.Restart();
    EXPECT_EQ(gauge_.Update(value), ThresholdGauge::kRose);
    EXPECT_EQ(Lines(), (std::vector<std::pair<int, std::string>>{line})) << value;
  }
}

TEST_F(ThresholdLoggerTest, FallsLogTheUpperBoundOfTheNewBand) {
  gauge_.SetLogger(&logger_);
  gauge_.Update(35000);
  Lines();
  // Each pair of lower values pulls the median one band further down.
  const std::pair<int64_t, std::pair<int, std::string>> cases[] = {
      {25000, {Poco::Message::PRIO_WARNING, "Values <= 30000"}},
      {15000, {Poco::Message::PRIO_NOTICE, "Values <= 20000"}},
      {5000, {Poco::Message::PRIO_INFORMATION, "Values <= 10000"}},
  };
  for (const auto& [value, line] : cases) {
    gauge_.Restart();
    gauge_.SetLogger(nullptr);
    gauge_.Update(kMax);  // level 3, unlogged
    gauge_.SetLogger(&logger_);
    gauge_.Update(value);
    EXPECT_EQ(gauge_.Update(value), ThresholdGauge::kFell);
    EXPECT_EQ(Lines(), (std::vector<std::pair<int, std::string>>{line})) << value;
  }
}

TEST_F(ThresholdLoggerTest, UnchangedLevelWritesNothing) {
  gauge_.SetLogger(&logger_);
  gauge_.Update(25000);
  Lines();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(gauge_.Update(25000), ThresholdGauge::kUnchanged);
  }
  EXPECT_TRUE(Lines().empty());
}

// -- BandedCounter -----------------------------------------------------------------

TEST(BandedCounterTest, CountsEachValueInTheBandOfTheLastLimitNotAboveIt) {
  BandedCounter<uint64_t> counter({0, 5, 10});
  for (const uint64_t value : {0, 4, 5, 9, 10, 1000000}) {
    counter.Add(value);
  }
  counter.Add(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(counter.Counts(), (std::vector<uint64_t>{2, 2, 3}));
}

TEST(BandedCounterTest, ValuesBelowTheFirstLimitAreNotCounted) {
  BandedCounter<uint64_t> counter({5, 10});
  counter.Add(3);
  counter.Add(0);
  EXPECT_EQ(counter.Counts(), (std::vector<uint64_t>{0, 0}));
  counter.Add(5);
  EXPECT_EQ(counter.Counts(), (std::vector<uint64_t>{1, 0}));
}

TEST(BandedCounterTest, TypicalLatencyBands) {
  const std::vector<uint64_t> limits = {0,    5,    10,   25,    50,    100,   250,   500,
                                        1000, 2500, 5000, 10000, 25000, 50000, 100000};
  BandedCounter<uint64_t> counter(limits);
  for (size_t i = 0; i < limits.size(); ++i) {
    counter.Add(limits[i]);
    if (i + 1 < limits.size()) {
      counter.Add(limits[i + 1] - 1);
    }
  }
  std::vector<uint64_t> expected(limits.size(), 2);
  expected.back() = 1;
  EXPECT_EQ(counter.Counts(), expected);
  EXPECT_EQ(counter.Limits(), limits);
}

TEST(BandedCounterTest, CopiesAreIndependent) {
  BandedCounter<uint64_t> original({0, 10});
  original.Add(1);
  BandedCounter<uint64_t> copy(original);
  copy.Add(20);
  EXPECT_EQ(original.Counts(), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(copy.Counts(), (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(copy.Limits(), original.Limits());
}

TEST(BandedCounterTest, NoLimitsCountNothing) {
  BandedCounter<uint64_t> counter({});
  counter.Add(1);
  EXPECT_TRUE(counter.Counts().empty());
}

}  // namespace
