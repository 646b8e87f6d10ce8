#include "Common/Time/TimerDispatcher.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ManualClock.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/TimeProvider.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;

// The dispatcher's time provider on the test's manual clock, in nanoseconds.
class ManualTimeProvider : public TimeProvider {
 public:
  explicit ManualTimeProvider(const ManualClock* clock) : clock_(clock) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  const ManualClock* clock_;
};

class TimerDispatcherTest : public ::testing::Test {
 protected:
  TimerDispatcherTest() : dispatcher_("TimerDispatcherTest", std::make_unique<ManualTimeProvider>(&clock_)) {}

  void AdvanceMs(int64_t ms) {
    clock_.Advance(std::chrono::nanoseconds(ms * kNsPerMs));
    dispatcher_.Advance();
  }

  // A callback that records its name each time it fires.
  TimerDispatcher::Callback Record(const std::string& name) {
    return [this, name] { fired_.push_back(name); };
  }

  ManualClock clock_{std::chrono::nanoseconds(1000 * kNsPerMs)};
  TimerDispatcher dispatcher_;
  std::vector<std::string> fired_;
};

TEST_F(TimerDispatcherTest, PeriodicTimerCatchesUpWithoutDrift) {
  dispatcher_.RegisterTimer(Record("a"), 100);
  AdvanceMs(99);
  EXPECT_TRUE(fired_.empty());
  AdvanceMs(151);  // 250 ms after registration: due at 100 and 200
  EXPECT_EQ(fired_.size(), 2u);
  AdvanceMs(49);
  EXPECT_EQ(fired_.size(), 2u);
  AdvanceMs(1);  // 300
  EXPECT_EQ(fired_.size(), 3u);
  AdvanceMs(1000);  // 1300: ten more periods
  EXPECT_EQ(fired_.size(), 13u);
}

TEST_F(TimerDispatcherTest, TimersFireInHandleOrderWithinAPass) {
  dispatcher_.RegisterTimer(Record("slow"), 300);
  dispatcher_.RegisterTimer(Record("fast"), 100);
  dispatcher_.RegisterTimer(Record("mid"), 200);
  AdvanceMs(300);
  EXPECT_EQ(fired_, (std::vector<std::string>{"slow", "fast", "fast", "fast", "mid"}));
}

TEST_F(TimerDispatcherTest, DelayFunctionIsAskedAgainForEachPeriod) {
  std::vector<int64_t> delays = {10, 20, 40, 80};
  size_t next = 0;
  dispatcher_.RegisterTimer(Record("t"), [&] { return delays[std::min(next++, delays.size() - 1)]; });
  EXPECT_EQ(next, 1u);  // asked once at registration
  AdvanceMs(10);
  EXPECT_EQ(fired_.size(), 1u);
  AdvanceMs(19);
  EXPECT_EQ(fired_.size(), 1u);
  AdvanceMs(1);  // 30 = 10 + 20
  EXPECT_EQ(fired_.size(), 2u);
  AdvanceMs(40);  // 70 = 10 + 20 + 40
  EXPECT_EQ(fired_.size(), 3u);
}

TEST_F(TimerDispatcherTest, ResetRestartsTheDelayFromNow) {
  const auto handle = dispatcher_.RegisterTimer(Record("t"), 100);
  AdvanceMs(90);
  clock_.Advance(std::chrono::nanoseconds(5 * kNsPerMs));
  EXPECT_TRUE(dispatcher_.ResetTimer(handle));
  AdvanceMs(95);  // 100 after registration, 95 after the reset
  EXPECT_TRUE(fired_.empty());
  AdvanceMs(5);
  EXPECT_EQ(fired_.size(), 1u);
}

TEST_F(TimerDispatcherTest, RemovedTimerNeverFiresAndItsHandleIsReused) {
  const auto first = dispatcher_.RegisterTimer(Record("first"), 10);
  const auto second = dispatcher_.RegisterTimer(Record("second"), 10);
  EXPECT_TRUE(dispatcher_.HasTimer(first));
  EXPECT_TRUE(dispatcher_.RemoveTimer(first));
  EXPECT_FALSE(dispatcher_.HasTimer(first));
  AdvanceMs(10);
  EXPECT_EQ(fired_, std::vector<std::string>{"second"});
  EXPECT_EQ(dispatcher_.RegisterTimer(Record("third"), 10), first);
  EXPECT_TRUE(dispatcher_.HasTimer(second));
  EXPECT_FALSE(dispatcher_.HasTimer(second + 1));
}

TEST_F(TimerDispatcherTest, CallbackRemovingItsOwnTimerFiresOnceAndThePassGoesOn) {
  TimerDispatcher::Handle self = 0;
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  self = dispatcher_.RegisterTimer(
      [this, &self, owned, watch] {
        fired_.push_back("self");
        EXPECT_TRUE(dispatcher_.RemoveTimer(self));
        // The running callable, with what it captured, is still alive.
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(*owned, 0);
      },
      10);
  owned.reset();
  dispatcher_.RegisterTimer(Record("other"), 10);
  AdvanceMs(50);  // five periods late, but removed after the first firing
  EXPECT_EQ(fired_, (std::vector<std::string>{"self", "other", "other", "other", "other", "other"}));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(dispatcher_.HasTimer(self));
}

TEST_F(TimerDispatcherTest, CallbackReplacingItsTimerHandsTheSlotToTheNewOne) {
  TimerDispatcher::Handle self = 0;
  self = dispatcher_.RegisterTimer(
      [this, &self] {
        fired_.push_back("old");
        dispatcher_.RemoveTimer(self);
        EXPECT_EQ(dispatcher_.RegisterTimer(Record("new"), 25), self);
      },
      10);
  AdvanceMs(30);
  EXPECT_EQ(fired_, std::vector<std::string>{"old"});
  AdvanceMs(24);
  EXPECT_EQ(fired_, std::vector<std::string>{"old"});
  AdvanceMs(1);
  EXPECT_EQ(fired_, (std::vector<std::string>{"old", "new"}));
}

TEST_F(TimerDispatcherTest, TimersRegisteredDuringAPassWaitForTheNextOne) {
  bool registered = false;
  dispatcher_.RegisterTimer(
      [&] {
        fired_.push_back("outer");
        if (!registered) {
          registered = true;
          dispatcher_.RegisterTimer(Record("inner"), 0);
        }
      },
      10);
  AdvanceMs(10);
  EXPECT_EQ(fired_, std::vector<std::string>{"outer"});
  AdvanceMs(0);
  EXPECT_EQ(fired_, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(TimerDispatcherTest, ShutdownFromACallbackEndsThePass) {
  dispatcher_.RegisterTimer(
      [this] {
        fired_.push_back("stopper");
        dispatcher_.Shutdown();
      },
      10);
  dispatcher_.RegisterTimer(Record("later"), 10);
  AdvanceMs(30);
  EXPECT_EQ(fired_, std::vector<std::string>{"stopper"});
  try {
    AdvanceMs(10);
    FAIL() << "advanced after shutdown";
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "TimerDispatcher was already shut down.");
    const auto& wrapper = dynamic_cast<const ExceptionWrapperBase&>(e);
    EXPECT_NE(std::string(wrapper.File()).find("Common/Time/TimerDispatcher"), std::string::npos);
  }
  // Timers survive a shutdown; after Start the overdue ones catch up.
  dispatcher_.Start();
  fired_.clear();
  dispatcher_.Advance();
  ASSERT_FALSE(fired_.empty());
  EXPECT_EQ(fired_[0], "stopper");
}

TEST_F(TimerDispatcherTest, CallbackExceptionReachesTheCallerAndTheTimerStaysDue) {
  int calls = 0;
  dispatcher_.RegisterTimer(
      [&] {
        if (++calls == 1) {
          throw std::runtime_error("callback failed");
        }
      },
      100);
  clock_.Advance(std::chrono::nanoseconds(250 * kNsPerMs));
  EXPECT_THROW(dispatcher_.Advance(), std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The remaining delay after the failed firing was -50: one more overdue
  // period, then 50 ms until the next.
  dispatcher_.Advance();
  EXPECT_EQ(calls, 2);
  AdvanceMs(49);
  EXPECT_EQ(calls, 2);
  AdvanceMs(1);
  EXPECT_EQ(calls, 3);
}

TEST_F(TimerDispatcherTest, ZeroDelayTimerFiresOncePerElapsedMillisecondInsteadOfForever) {
  dispatcher_.RegisterTimer(Record("zero"), 0);
  AdvanceMs(0);
  EXPECT_EQ(fired_.size(), 1u);
  AdvanceMs(3);
  EXPECT_EQ(fired_.size(), 4u);
}

TEST_F(TimerDispatcherTest, EmptyDelayFunctionIsRefused) {
  EXPECT_THROW(dispatcher_.RegisterTimer(Record("x"), TimerDispatcher::DelayFunction()), std::bad_function_call);
  EXPECT_FALSE(dispatcher_.HasTimer(0));
}

TEST_F(TimerDispatcherTest, UnknownHandlesAreWarnedAboutAndIgnored) {
  CapturedLog& log = CapturedLog::Instance();
  ScopedRootLevel level(Poco::Message::PRIO_DEBUG);
  Poco::Logger::get("TimerDispatcherTest").setLevel(Poco::Message::PRIO_DEBUG);
  log.Take();  // lines of earlier tests may still be on their way to the sinks
  const auto handle = dispatcher_.RegisterTimer(Record("t"), 42);
  EXPECT_TRUE(dispatcher_.RemoveTimer(handle));
  EXPECT_FALSE(dispatcher_.ResetTimer(handle));
  EXPECT_FALSE(dispatcher_.RemoveTimer(handle));
  EXPECT_FALSE(dispatcher_.ResetTimer(12345));
  std::vector<std::pair<int, std::string>> lines;
  for (const auto& line : log.Flush()) {
    if (line.source == "TimerDispatcherTest") {
      lines.emplace_back(line.priority, line.Text());
    }
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {Poco::Message::PRIO_DEBUG, "Registering timer with handle: [0] and initial delay: [42 ms]"},
      {Poco::Message::PRIO_WARNING,
       "ResetTimer() called for a non-existent timer with handleId: [0]. Discarding..."},
      {Poco::Message::PRIO_WARNING,
       "RemoveTimer() called for a non-existent timer with handleId: [0]. Discarding..."},
      {Poco::Message::PRIO_WARNING,
       "ResetTimer() called for a non-existent timer with handleId: [12345]. Discarding..."},
  };
  EXPECT_EQ(lines, expected);
}

TEST(SteadyTimeProviderTest, ReadsTheSteadyClock) {
  SteadyTimeProvider provider;
  const int64_t first = provider.Now();
  const int64_t second = provider.Now();
  EXPECT_GT(first, 0);
  EXPECT_GE(second, first);
}

}  // namespace
