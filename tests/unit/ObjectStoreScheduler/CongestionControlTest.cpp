#include "ObjectStore/ObjectStoreScheduler/CongestionControl.h"

#include <cstdint>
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

TEST(CongestionControlTest, AWindowOutsideTheReportableRangeFailsToConvert) {
  CongestionControl negative(1, 1, Aimd(-2.0, 2.0));
  negative.IncreaseWindow();  // -1
  EXPECT_THROW(negative.GetWindow(), boost::numeric::negative_overflow);

  CongestionControl positive(1, UINT32_MAX, std::make_unique<NoCongestionControl>());
  EXPECT_EQ(positive.GetWindow(), UINT32_MAX);
  positive.SetStrategy(Aimd(0.1, 0.5));  // a factor below 1 doubles the window
  positive.DecreaseWindow();
  EXPECT_THROW(positive.GetWindow(), boost::numeric::positive_overflow);
}

}  // namespace
