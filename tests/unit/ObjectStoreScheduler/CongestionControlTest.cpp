#include "ObjectStore/ObjectStoreScheduler/CongestionControl.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

std::unique_ptr<CongestionControlStrategy> Aimd(double addend = 0.1, double factor = 2.0) {
  return std::make_unique<AIMDStrategy>(addend, factor);
}

TEST(CongestionControlTest, StartingWindows) {
  const struct {
    uint32_t maxRequests;
    uint32_t aimd;
  } kCases[] = {{64, 32}, {1000, 500}, {3, 1}, {2, 1}, {1, 1}, {0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.maxRequests);
    EXPECT_EQ(CongestionControl(1, c.maxRequests, Aimd()).GetWindow(), c.aimd);
    EXPECT_EQ(CongestionControl(1, c.maxRequests, std::make_unique<NoCongestionControl>()).GetWindow(),
              c.maxRequests);
  }
}

TEST(CongestionControlTest, DefaultsGrowSlowlyAndHalveDownToTheMinimum) {
  CongestionControl control(1, 64, Aimd());
  for (int i = 0; i < 9; ++i) {
    control.IncreaseWindow();
  }
  EXPECT_EQ(control.GetWindow(), 32u);
  control.IncreaseWindow();
  EXPECT_EQ(control.GetWindow(), 33u);
  const uint32_t kHalvings[] = {16, 8, 4, 2, 1, 1, 1};
  for (const uint32_t expected : kHalvings) {
    control.DecreaseWindow();
    EXPECT_EQ(control.GetWindow(), expected);
  }
  EXPECT_DOUBLE_EQ(control.GetExactWindow(), 1.0);
}

TEST(CongestionControlTest, TheWindowStaysWithinItsBounds) {
  CongestionControl growing(1, 64, Aimd());
  for (int i = 0; i < 400; ++i) {
    growing.IncreaseWindow();
  }
  EXPECT_EQ(growing.GetExactWindow(), 64.0);  // not 64.05

  CongestionControl shrinking(1, 3, Aimd(0.5, 2.0));  // starts at 1
  shrinking.IncreaseWindow();
  EXPECT_DOUBLE_EQ(shrinking.GetExactWindow(), 1.5);
  shrinking.DecreaseWindow();
  EXPECT_EQ(shrinking.GetExactWindow(), 1.0);  // not 0.75
}

TEST(CongestionControlTest, NoCongestionControlNeverMoves) {
  CongestionControl control(1, 64, std::make_unique<NoCongestionControl>());
  control.DecreaseWindow();
  control.IncreaseWindow();
  control.DecreaseWindow();
  EXPECT_EQ(control.GetWindow(), 64u);
}

TEST(CongestionControlTest, AFractionalWindowIsReportedTruncated) {
  CongestionControl control(1, 32, Aimd(0.99, 2.0));  // 16
  control.IncreaseWindow();
  EXPECT_DOUBLE_EQ(control.GetExactWindow(), 16.99);
  EXPECT_EQ(control.GetWindow(), 16u);
}

TEST(CongestionControlTest, ALowerMaximumPullsTheWindowDownAndAHigherOneLetsItClimb) {
  CongestionControl control(1, 64, Aimd());
  control.SetMaxRequests(5);
  EXPECT_EQ(control.GetWindow(), 5u);
  EXPECT_EQ(control.GetMaxRequests(), 5u);
  control.SetMaxRequests(100);
  EXPECT_EQ(control.GetWindow(), 5u);
  control.IncreaseWindow();
  EXPECT_DOUBLE_EQ(control.GetExactWindow(), 5.1);
}

TEST(CongestionControlTest, AMaximumBelowTheMinimumIsRefusedAndChangesNothing) {
  CongestionControl control(1, 64, Aimd());
  try {
    control.SetMaxRequests(0);
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(std::string(e.std::runtime_error::what()), "Max requests cannot be smaller than min requests.");
    const std::string detailed = e.what();
    EXPECT_NE(detailed.find("CongestionControl::SetMaxRequests"), std::string::npos) << detailed;
    EXPECT_NE(detailed.find("64"), std::string::npos) << detailed;
  }
  EXPECT_EQ(control.GetMaxRequests(), 64u);
  EXPECT_EQ(control.GetWindow(), 32u);
}

TEST(CongestionControlTest, ANewStrategyKeepsTheWindowUntilTheNextOutcome) {
  CongestionControl control(1, 20, Aimd(0.3, 2.0));  // 10
  control.IncreaseWindow();
  control.SetStrategy(Aimd(1.0, 4.0));
  EXPECT_DOUBLE_EQ(control.GetExactWindow(), 10.3);
  control.IncreaseWindow();
  EXPECT_DOUBLE_EQ(control.GetExactWindow(), 11.3);
  control.DecreaseWindow();
  EXPECT_DOUBLE_EQ(control.GetExactWindow(), 11.3 / 4.0);
}

// Parameters from outside that no strategy should get: every step still
// leaves the window a number within [minimum, maximum], so that the
// throttler's limit is never 0 (nothing would leave again) nor above the
// connection limit.
TEST(CongestionControlTest, EveryStepKeepsTheWindowWithinItsBoundsWhateverTheParameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double addend;
    double factor;
  } kCases[] = {{nan, 2.0}, {-2.0, 2.0}, {-inf, 2.0}, {inf, 2.0}, {0.1, 0.5},
                {0.1, nan}, {0.1, 0.0},  {0.1, -1.0}, {0.1, inf}};
  const bool kIncreases[] = {true, true, false, true, false, false, true, false, false, false, false, true};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.addend) + " " + std::to_string(c.factor));
    CongestionControl control(1, 64, Aimd(c.addend, c.factor));
    for (const bool increase : kIncreases) {
      if (increase) {
        control.IncreaseWindow();
      } else {
        control.DecreaseWindow();
      }
      const double window = control.GetExactWindow();
      EXPECT_TRUE(window >= 1.0 && window <= 64.0) << window;
      EXPECT_GE(control.GetWindow(), 1u);
    }
  }
}

TEST(CongestionControlTest, OutsideValuesAreRefusedByTheirChecks) {
  EXPECT_EQ(AIMDStrategy::CheckIncreaseAddend(0.1), 0.1);
  EXPECT_EQ(AIMDStrategy::CheckDecreaseFactor(1.5), 1.5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double addend : {nan, inf, -inf, 0.0, -0.5}) {
    EXPECT_THROW(AIMDStrategy::CheckIncreaseAddend(addend), InvalidArgumentException) << addend;
  }
  for (const double factor : {nan, inf, -inf, 1.0, 0.5, 0.0, -2.0}) {
    EXPECT_THROW(AIMDStrategy::CheckDecreaseFactor(factor), InvalidArgumentException) << factor;
  }
}

// Only a starting window can lie outside the bounds (a maximum of 0 starts
// at 0): a strategy that starts there shows the conversion's failures.
class FixedStart : public NoCongestionControl {
 public:
  explicit FixedStart(double start) : start_(start) {}
  double GetInitialWindow(uint32_t, uint32_t) override { return start_; }

 private:
  double start_;
};

TEST(CongestionControlTest, AWindowOutsideTheReportableRangeFailsToConvert) {
  EXPECT_THROW(CongestionControl(1, 1, std::make_unique<FixedStart>(-1.0)).GetWindow(),
               boost::numeric::negative_overflow);
  EXPECT_EQ(CongestionControl(1, 1, std::make_unique<FixedStart>(-0.5)).GetWindow(), 0u);
  CongestionControl positive(1, UINT32_MAX, std::make_unique<NoCongestionControl>());
  EXPECT_EQ(positive.GetWindow(), UINT32_MAX);
  EXPECT_THROW(CongestionControl(1, UINT32_MAX, std::make_unique<FixedStart>(4294967296.0)).GetWindow(),
               boost::numeric::positive_overflow);
}

}  // namespace
