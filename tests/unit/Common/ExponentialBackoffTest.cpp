/*
 * Checks the delays that ExponentialBackOff hands out between attempts. Each NextDelay takes the
 * current delay, capped at the maximum, divides it by the multiplier to get a span, and returns a
 * random value from one span up to just below two. Once the budget of attempts is used up it
 * returns exactly the maximum; a budget of 0 never runs out. Since the values are random, the
 * tests check ranges and variety, not exact sequences.
 */
#include "Common/Utils/ExponentialBackoff.h"

#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

// The message is compared in its original form, as given at the throw. An exception of another
// type is not caught here and fails the calling test.
void ExpectAssertion(const std::function<void()>& action, const char* message) {
  try {
    action();
    ADD_FAILURE() << "no exception";
  } catch (const AssertionFailedException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), message);
  }
}

TEST(ExponentialBackOffTest, TelemetrySequenceDoublesThenGivesTheMaximum) {
  struct Range {
    int64_t low;
    int64_t high;
  };
  const Range expected[] = {{500, 999}, {1000, 1999}, {2000, 3999}, {4000, 7999}, {8000, 15999}};
  // Different objects seed differently; several runs cover the random half.
  for (int run = 0; run < 20; ++run) {
    // The fifth delay is 16000 with span 8000, hence 8000 to 15999. A sixth step would be 32000,
    // but the budget of 5 is spent, so 60000 follows at once.
    ExponentialBackOff backoff(1000, 60000, 5);
    for (const Range& range : expected) {
      const int64_t delay = backoff.NextDelay();
      EXPECT_GE(delay, range.low);
      EXPECT_LE(delay, range.high);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(backoff.NextDelay(), 60000);
    }
  }
}

TEST(ExponentialBackOffTest, UnlimitedBudgetStaysRandomBelowTheCap) {
  ExponentialBackOff backoff(100, 1000, 0);
  std::set<int64_t> capped;
  for (int i = 0; i < 200; ++i) {
    const int64_t delay = backoff.NextDelay();
    ASSERT_LT(delay, 1000) << "attempt " << i;
    // The delay grows 100, 200, 400, 800 and reaches the cap of 1000 at attempt 4; from there the
    // span is 500.
    if (i >= 4) {
      ASSERT_GE(delay, 500) << "attempt " << i;
      capped.insert(delay);
    }
  }
  EXPECT_GT(capped.size(), 20u);
}

TEST(ExponentialBackOffTest, InitialEqualToMaximumStaysInTheTopHalfUntilTheBudget) {
  ExponentialBackOff backoff(800, 800, 3);
  for (int i = 0; i < 3; ++i) {
    const int64_t delay = backoff.NextDelay();
    EXPECT_GE(delay, 400);
    EXPECT_LT(delay, 800);
  }
  // Exactly 800 shows that the budget is spent, as the random draws stay below it.
  EXPECT_EQ(backoff.NextDelay(), 800);
  EXPECT_EQ(backoff.NextDelay(), 800);
}

TEST(ExponentialBackOffTest, RandomHalfActuallyVaries) {
  std::set<int64_t> firsts;
  for (int run = 0; run < 50; ++run) {
    // A new object per run, so the variety must come from seeding. Fifty draws from 50000 possible
    // values rarely repeat.
    ExponentialBackOff backoff(100000, 100000, 1);
    firsts.insert(backoff.NextDelay());
  }
  EXPECT_GT(firsts.size(), 40u);
}

TEST(ExponentialBackOffTest, MultiplierChangesGrowthFromTheNextCall) {
  ExponentialBackOff backoff(1000, 1000000, 0);
  backoff.NextDelay();  // capped delay 1000
  backoff.SetMultiplier(4.0);
  // 4000 capped, span 1000: [1000, 2000).
  const int64_t second = backoff.NextDelay();
  EXPECT_GE(second, 1000);
  EXPECT_LT(second, 2000);
  // 16000 capped, span 4000: [4000, 8000).
  const int64_t third = backoff.NextDelay();
  EXPECT_GE(third, 4000);
  EXPECT_LT(third, 8000);
}

TEST(ExponentialBackOffTest, TinyDelaysNeverComeBackAsZero) {
  // Half of 1 is 0 in whole numbers, so the result has to be raised to 1; a zero would mean
  // retrying without a pause.
  ExponentialBackOff backoff(1, 1, 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(backoff.NextDelay(), 1);
  }
  ExponentialBackOff growing(1, 3, 0);
  EXPECT_EQ(growing.NextDelay(), 1);
  const int64_t next = growing.NextDelay();  // capped 2, span 1
  EXPECT_EQ(next, 1);
}

TEST(ExponentialBackOffTest, RefusesInvalidConfiguration) {
  ExpectAssertion([] { ExponentialBackOff(0, 10, 1); }, "Delays must be positive.");
  ExpectAssertion([] { ExponentialBackOff(10, 0, 1); }, "Delays must be positive.");
  ExpectAssertion([] { ExponentialBackOff(-5, 10, 1); }, "Delays must be positive.");
  ExpectAssertion([] { ExponentialBackOff(11, 10, 1); }, "Initial delay must not exceed max delay.");
  ExponentialBackOff backoff(10, 20, 0);
  ExpectAssertion([&] { backoff.SetMultiplier(0.99); }, "Multiplier must be greater than or equal to one.");
  // NaN makes every ordered comparison false, so a check written as "less than one" would let it
  // through.
  ExpectAssertion([&] { backoff.SetMultiplier(std::numeric_limits<double>::quiet_NaN()); },
                  "Multiplier must be greater than or equal to one.");
  backoff.SetMultiplier(1.0);
  // With multiplier 1 the span is the whole capped delay.
  const int64_t delay = backoff.NextDelay();
  EXPECT_GE(delay, 10);
  EXPECT_LT(delay, 20);
}

TEST(ExponentialBackOffTest, ErrorsCarryTheThrowSite) {
  try {
    ExponentialBackOff(0, 0, 0);
    FAIL();
  } catch (const ExceptionWrapperBase& e) {
    // Only part of the path is searched for, because what precedes it depends on how the build
    // names its sources.
    EXPECT_NE(std::string(e.File()).find("Common/Utils/ExponentialBackoff"), std::string::npos);
  }
}

}  // namespace
