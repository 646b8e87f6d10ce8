#include "ObjectStore/ObjectStoreScheduler/TimeoutRetryStrategy.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ManualClock.h"

namespace {

using std::chrono::milliseconds;

/// A strategy on a clock that only its waits move, so every retry delay is
/// the test's to see.
class ManualClockStrategy : public TimeoutRetryStrategy {
 public:
  using TimeoutRetryStrategy::TimeoutRetryStrategy;

  Clock::time_point Now() const override { return clock.SteadyNow(); }
  void Wait(int32_t delayMs) const override {
    waits.push_back(delayMs);
    events.push_back("wait");
    clock.Advance(milliseconds(delayMs));
  }

  mutable ManualClock clock{std::chrono::hours(1000)};
  mutable std::vector<int32_t> waits;
  mutable std::vector<std::string> events;
};

std::shared_ptr<const ObjectStore::ErrorRetryPolicy> OnlyRetriable() {
  return std::make_shared<ObjectStore::RetryOnlyRetriableErrors>();
}

[[noreturn]] void ThrowRetriable() { ORVIK_THROW(BucketNotFoundException()); }

/// An operation kind no earlier call of the process used, as the numbers
/// are counted per kind for the whole process (tests may run repeatedly).
const char* FreshKind(const std::string& base) {
  static std::list<std::string> kinds;
  kinds.push_back(base + std::to_string(kinds.size()));
  return kinds.back().c_str();
}

TEST(TimeoutRetryStrategyTest, NoRetryTimeRethrowsTheFirstFailureSilently) {
  LogCapture log("TimeoutRetryStrategy");
  ManualClockStrategy strategy(0, OnlyRetriable());
  OperationStats stats;
  int attempts = 0;
  EXPECT_THROW(strategy.AwaitExecute(
                   "GetObject", &stats,
                   [&] {
                     ++attempts;
                     ThrowRetriable();
                   },
                   [] {}),
               BucketNotFoundException);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(strategy.waits.empty());
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(stats.scheduled, 0u);
  EXPECT_TRUE(log.Lines().empty()) << log.Joined();
}

TEST(TimeoutRetryStrategyTest, DelaysDoubleUpToTheMaximumAndTheLastEndsAtTheRetryTime) {
  ManualClockStrategy strategy(60000, OnlyRetriable());
  const auto start = strategy.Now();
  OperationStats stats;
  int attempts = 0;
  int hooks = 0;
  EXPECT_THROW(strategy.AwaitExecute(
                   "GetObject", &stats,
                   [&] {
                     ++attempts;
                     EXPECT_EQ(stats.scheduled, 1u);
                     ThrowRetriable();
                   },
                   [&] {
                     ++hooks;
                     strategy.events.push_back("hook");
                   }),
               BucketNotFoundException);
  const std::vector<int32_t> kExpected = {0,    25,   50,    100,   200,   400,   800, 1600,
                                          3200, 6400, 10000, 10000, 10000, 10000, 7225};
  EXPECT_EQ(strategy.waits, kExpected);
  EXPECT_EQ(strategy.Now() - start, milliseconds(60000));
  EXPECT_EQ(attempts, static_cast<int>(kExpected.size()) + 1);
  EXPECT_EQ(hooks, static_cast<int>(kExpected.size()));
  EXPECT_EQ(stats.failed, kExpected.size());
  EXPECT_EQ(stats.scheduled, 0u);
  // The hook shrinks the windows before each delay.
  ASSERT_GE(strategy.events.size(), 2u);
  EXPECT_EQ(strategy.events[0], "hook");
  EXPECT_EQ(strategy.events[1], "wait");
}

TEST(TimeoutRetryStrategyTest, RetryDelayTable) {
  ManualClockStrategy strategy(60000, OnlyRetriable());
  const auto now = strategy.Now();
  const struct {
    int64_t elapsedMs;
    int32_t retriesMade;
    int32_t delay;
  } kCases[] = {
      {0, 0, 0},
      {0, -3, 0},
      {0, 1, 25},
      {0, 9, 6400},
      {0, 10, 10000},
      {0, 30, 10000},
      {0, INT32_MAX, 10000},
      {55000, 30, 5000},
      {50000, 30, 10000},
      {59999, 1, 1},
      {60000, 1, 0},
      {70000, 30, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.elapsedMs) + " ms, " + std::to_string(c.retriesMade));
    EXPECT_EQ(strategy.GetRetryDelay(now - milliseconds(c.elapsedMs), c.retriesMade), c.delay);
  }
}

TEST(TimeoutRetryStrategyTest, AConnectionResetRepeatsAtOnceWithoutCountingARetry) {
  LogCapture log("TimeoutRetryStrategy");
  ManualClockStrategy strategy(60000, OnlyRetriable());
  OperationStats stats;
  int attempts = 0;
  const int result = strategy.AwaitExecute(
      "PutObject", &stats,
      [&] {
        if (++attempts <= 2) {
          // Not retriable by its flag: only its class makes it repeat.
          ORVIK_THROW(ObjectStoreConnectionResetException());
        }
        return 42;
      },
      [] { ADD_FAILURE() << "no retry hook for a reset"; });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(strategy.waits.empty());
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(stats.scheduled, 0u);
  EXPECT_TRUE(log.Lines().empty()) << log.Joined();
}

TEST(TimeoutRetryStrategyTest, WhatIsRetriedDependsOnPolicyEnabledFlagAndClass) {
  const struct {
    const char* name;
    bool retryAll;
    bool enabled;
    int failure;  // 0 not retriable, 1 cancelled, 2 not an object-store error, 3 retriable
    int attempts;
  } kCases[] = {
      {"flag clear, only retriable", false, true, 0, 1},
      {"flag clear, every error", true, true, 0, 2},
      {"retriable but disabled", false, false, 3, 1},
      {"retriable and enabled", false, true, 3, 2},
      {"cancelled", true, true, 1, 1},
      {"foreign", true, true, 2, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy;
    if (c.retryAll) {
      policy = std::make_shared<ObjectStore::RetryAllErrors>();
    } else {
      policy = OnlyRetriable();
    }
    ManualClockStrategy strategy(60000, policy);
    strategy.SetEnabled(c.enabled);
    int attempts = 0;
    auto attempt = [&] {
      if (++attempts > 1) {
        return;
      }
      switch (c.failure) {
        case 0:
          ORVIK_THROW(ObjectNotFoundException());
        case 1:
          ORVIK_THROW(ObjectStoreOperationCancelledException("Operation was cancelled!", 1));
        case 2:
          ORVIK_THROW(std::runtime_error("elsewhere"));
        default:
          ThrowRetriable();
      }
    };
    if (c.attempts == 1) {
      EXPECT_ANY_THROW(strategy.AwaitExecute("DeleteObject", nullptr, attempt, [] {}));
    } else {
      EXPECT_NO_THROW(strategy.AwaitExecute("DeleteObject", nullptr, attempt, [] {}));
    }
    EXPECT_EQ(attempts, c.attempts);
  }
}

TEST(TimeoutRetryStrategyTest, ReenablingAllowsRetriesAgain) {
  ManualClockStrategy strategy(60000, OnlyRetriable());
  int attempts = 0;
  auto failOnce = [&] {
    if (++attempts % 2 == 1) {
      ThrowRetriable();
    }
  };
  strategy.SetEnabled(false);
  EXPECT_THROW(strategy.AwaitExecute("ListObjects", nullptr, failOnce, [] {}), BucketNotFoundException);
  strategy.SetEnabled(true);
  attempts = 0;
  EXPECT_NO_THROW(strategy.AwaitExecute("ListObjects", nullptr, failOnce, [] {}));
  EXPECT_EQ(attempts, 2);
}

TEST(TimeoutRetryStrategyTest, TheFirstRetryOfTheSeventhCallOfAKindLogsFourNumberedLines) {
  const char* kKind = FreshKind("SeventhOfItsKind");
  LogCapture log("TimeoutRetryStrategy");
  ManualClockStrategy strategy(60000, OnlyRetriable());
  for (int i = 0; i < 6; ++i) {
    strategy.AwaitExecute(
        kKind, nullptr, [] {}, [] {});
  }
  bool failed = false;
  strategy.AwaitExecute(
      kKind, nullptr,
      [&] {
        if (!failed) {
          failed = true;
          ThrowRetriable();
        }
      },
      [] {});
  std::vector<std::string> texts;
  for (const auto& [priority, text] : log.Lines()) {
    EXPECT_EQ(priority, 7) << text;  // debug
    texts.push_back(text);
  }
  ASSERT_EQ(texts.size(), 4u) << log.Joined();
  EXPECT_EQ(texts[0], "Op 7: First retry");
  EXPECT_EQ(texts[1], "Op 7: attemptedRetries=0. Retrying...");
  EXPECT_EQ(texts[2].rfind(std::string(kKind) + " opID 7 raised: Bucket not found!", 0), 0u) << texts[2];
  EXPECT_EQ(texts[3], std::string(kKind) + " opID 7 retrying after 0ms...");
}

TEST(TimeoutRetryStrategyTest, TheTimeoutLineNamesTheRetriesMade) {
  LogCapture log("TimeoutRetryStrategy");
  ManualClockStrategy strategy(30, OnlyRetriable());
  EXPECT_THROW(strategy.AwaitExecute(
                   FreshKind("TimeoutKind"), nullptr, [] { ThrowRetriable(); }, [] {}),
               BucketNotFoundException);
  EXPECT_EQ(strategy.waits, (std::vector<int32_t>{0, 25, 5}));
  EXPECT_EQ(log.Count("Op 1: Timeout | attemptedRetries=3"), 1) << log.Joined();
}

}  // namespace
