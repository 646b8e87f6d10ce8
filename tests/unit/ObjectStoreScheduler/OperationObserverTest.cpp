#include "ObjectStore/ObjectStoreScheduler/OperationObserver.h"

#include <cstdint>
#include <memory>
#include <numeric>

#include <gtest/gtest.h>

namespace {

TEST(OperationObserverTest, EachLatencyLandsInItsBandAndTheTotal) {
  const struct {
    uint64_t elapsedUs;
    size_t band;
  } kCases[] = {
      {0, 0},       {4'999, 0},       {5'000, 1},        {9'999, 1},
      {300'000, 6}, {99'999'999, 13}, {100'000'000, 14}, {900'000'000, 14},
  };
  OperationStats stats;
  auto latency = std::make_shared<ThresholdLogger>(60, 0.99);
  OperationObserver observer(latency, &stats);
  uint64_t total = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.elapsedUs);
    const std::vector<uint64_t> before = stats.latencies.Counts();
    observer.Record(c.elapsedUs);
    total += c.elapsedUs;
    const std::vector<uint64_t>& after = stats.latencies.Counts();
    for (size_t band = 0; band < after.size(); ++band) {
      EXPECT_EQ(after[band], before[band] + (band == c.band ? 1 : 0)) << band;
    }
  }
  EXPECT_EQ(stats.totalTimeUs, total);
  EXPECT_EQ(stats.latencies.Counts().size(), 15u);
}

TEST(OperationObserverTest, LatenciesFeedTheAlertLevel) {
  OperationStats stats;
  auto latency = std::make_shared<ThresholdLogger>(60, 0.99);
  latency->SetThreshold(1, 100);  // low alert from 100 ms
  latency->Restart();
  OperationObserver observer(latency, &stats);
  observer.Record(99'999);
  EXPECT_EQ(latency->Level(), 0);
  observer.Record(100'000);
  EXPECT_EQ(latency->Level(), 1);
}

TEST(OperationObserverTest, ACallNeverHandedOverIsNotTimed) {
  OperationStats stats;
  OperationObserver observer(nullptr, &stats);
  observer.OnFinished(nullptr);
  EXPECT_EQ(stats.totalTimeUs, 0u);
  EXPECT_EQ(std::accumulate(stats.latencies.Counts().begin(), stats.latencies.Counts().end(), uint64_t{0}), 0u);
}

}  // namespace
