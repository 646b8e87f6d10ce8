#include "Common/Utils/ScopedAction.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace {

TEST(ScopedActionTest, ArmedGuardRunsOnceOnScopeExit) {
  int runs = 0;
  {
    ScopedAction guard([&runs] { ++runs; });
    EXPECT_TRUE(guard.IsArmed());
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedActionTest, ArmedGuardRunsWhenTheScopeThrows) {
  int runs = 0;
  try {
    ScopedAction guard([&runs] { ++runs; });
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedActionTest, DisarmedGuardRunsNothingButReleasesTheCallable) {
  int runs = 0;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  {
    ScopedAction guard([&runs, captured = std::move(captured)] { ++runs; });
    guard.Disarm();
    EXPECT_FALSE(guard.IsArmed());
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(watch.expired());
}

TEST(ScopedActionTest, EmptyCallableIsNotArmed) {
  ScopedAction guard{std::function<void()>()};
  EXPECT_FALSE(guard.IsArmed());
}

TEST(ScopedActionTest, MovedGuardRunsOnceFromItsNewOwner) {
  std::vector<std::string> runs;
  {
    ScopedAction first([&runs] { runs.push_back("first"); });
    ScopedAction second([&runs] { runs.push_back("second"); });
    ScopedAction taken(std::move(first));
    EXPECT_FALSE(first.IsArmed());
    EXPECT_TRUE(taken.IsArmed());
    // Assignment runs the target's own action before taking the other's.
    taken = std::move(second);
    EXPECT_EQ(runs, std::vector<std::string>{"first"});
    EXPECT_FALSE(second.IsArmed());
    ScopedAction empty;
    EXPECT_FALSE(empty.IsArmed());
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"first", "second"}));
}

TEST(ScopedActionTest, AThrowingActionEndsTheScopeAndIsLogged) {
  LogCapture log;
  int runs = 0;
  {
    ScopedAction guard([&runs] {
      ++runs;
      throw std::runtime_error("cleanup failed");
    });
  }
  EXPECT_EQ(runs, 1);
  // Swallowed, but not hidden: the failure is on the root logger at error level.
  EXPECT_EQ(log.Count(3, "cleanup failed"), 1) << log.Joined();
}

}  // namespace
