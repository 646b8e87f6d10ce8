// The watchdog on a manual clock: when an operation is overdue, which check
// point reports it, how often, and that nothing is reported once the manager
// is gone or was never started.
#include "FileSystem/Facade/OpTimeoutManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ManualClock.h"
#include "TestDeadline.h"

namespace {

using std::chrono::milliseconds;

struct Report {
  uint64_t opId;
  int64_t elapsedMs;
  std::string checkPoint;
  bool operator==(const Report&) const = default;
};

class OpTimeoutManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<OpTimeoutManager> Manager(int64_t timeoutMs) {
    auto manager = std::make_shared<OpTimeoutManager>(timeoutMs, clock_);
    manager->Start();
    return manager;
  }
  using Context = std::optional<OpTimeoutManager::OpContext>;

  /// A registration held until the returned context goes.
  static std::unique_ptr<Context> Watch(OpTimeoutManager& manager, OpTimeoutManager::Callback callback) {
    auto context = std::make_unique<Context>();
    manager.StartOperation(std::move(callback), context.get());
    return context;
  }
  OpTimeoutManager::Callback Recorder() {
    return [this](uint64_t opId, milliseconds elapsed, const char* checkPoint) {
      reports_.push_back({opId, elapsed.count(), checkPoint});
    };
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<Report> reports_;
};

TEST_F(OpTimeoutManagerTest, TheScanIntervalIsAQuarterOfTheThresholdAndAtLeastOneMillisecond) {
  struct Case {
    int64_t timeoutMs;
    int64_t intervalMs;
  };
  for (const Case& c : {Case{150000, 37500}, Case{1000, 250}, Case{3, 1}, Case{1, 1}}) {
    EXPECT_EQ(OpTimeoutManager(c.timeoutMs).ScanIntervalMs(), c.intervalMs) << c.timeoutMs;
  }
}

TEST_F(OpTimeoutManagerTest, AManagerNotStartedWatchesNothing) {
  OpTimeoutManager manager(1000, clock_);
  EXPECT_FALSE(manager.IsEnabled());
  EXPECT_FALSE(*Watch(manager, Recorder()));
}

TEST_F(OpTimeoutManagerTest, AnOperationIsOverdueFromTheThresholdOnAndReportedOnceAtItsEnd) {
  struct Case {
    milliseconds lasted;
    bool reported;
  };
  for (const Case& c :
       {Case{milliseconds(999), false}, Case{milliseconds(1000), true}, Case{milliseconds(5000), true}}) {
    SCOPED_TRACE(c.lasted.count());
    reports_.clear();
    auto manager = Manager(1000);
    {
      auto context = Watch(*manager, Recorder());
      ASSERT_TRUE(*context);
      clock_->Advance(c.lasted);
    }
    if (c.reported) {
      EXPECT_EQ(reports_, (std::vector<Report>{{1, c.lasted.count(), "exit"}}));
    } else {
      EXPECT_TRUE(reports_.empty());
    }
  }
}

TEST_F(OpTimeoutManagerTest, ALaterRegistrationReportsALongOperationOnceWhileItRunsAndItsEndOnceMore) {
  auto manager = Manager(1000);
  auto slow = Watch(*manager, Recorder());
  clock_->Advance(milliseconds(1200));
  // The next one's scan finds the first overdue; later scans do not again.
  { auto quick = Watch(*manager, Recorder()); }
  clock_->Advance(milliseconds(300));
  { auto another = Watch(*manager, Recorder()); }
  EXPECT_EQ(reports_, (std::vector<Report>{{1, 1200, "checkTimeout"}}));
  slow.reset();
  EXPECT_EQ(reports_, (std::vector<Report>{{1, 1200, "checkTimeout"}, {1, 1500, "exit"}}));
}

// An end at a reading the caller took: the report and the scan go by that
// reading, not by a new one, and the registration is gone once ended, so the
// context's end and later scans report nothing more of it.
TEST_F(OpTimeoutManagerTest, AnOperationEndedAtAGivenReadingIsJudgedByItAndEndsOnce) {
  struct Case {
    milliseconds onTheClock;  // when the operation ends, by the manager's clock
    milliseconds given;       // the reading it is ended at
    std::vector<Report> expected;
  };
  const std::vector<Case> cases = {
      {milliseconds(1500), milliseconds(999), {}},
      {milliseconds(0), milliseconds(1000), {{1, 1000, "exit"}}},
      {milliseconds(2000), milliseconds(1700), {{1, 1700, "exit"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.count());
    reports_.clear();
    clock_ = std::make_shared<ManualClock>();
    auto manager = Manager(1000);
    const int64_t begin = manager->Now();
    auto context = Watch(*manager, Recorder());
    ASSERT_TRUE(*context);
    clock_->Advance(c.onTheClock);
    (*context)->EndAt(begin + std::chrono::nanoseconds(c.given).count());
    EXPECT_EQ(reports_, c.expected);
    context.reset();
    clock_->Advance(milliseconds(5000));
    { auto later = Watch(*manager, Recorder()); }
    EXPECT_EQ(reports_, c.expected);
  }
}

TEST_F(OpTimeoutManagerTest, NoScanRunsBeforeTheIntervalHasPassedSinceTheLastOne) {
  auto manager = Manager(1000);
  // The first registration scans (the last scan stands at the epoch).
  auto slow = Watch(*manager, Recorder());
  clock_->Advance(milliseconds(1000));
  { auto a = Watch(*manager, Recorder()); }
  ASSERT_EQ(reports_.size(), 1u);
  auto second = Watch(*manager, Recorder());
  clock_->Advance(milliseconds(1000));
  // 1000 ms after the last scan: due again, and the second one is overdue.
  auto third = Watch(*manager, Recorder());
  clock_->Advance(milliseconds(100));
  { auto early = Watch(*manager, Recorder()); }
  EXPECT_EQ(reports_, (std::vector<Report>{{1, 1000, "checkTimeout"}, {3, 1000, "checkTimeout"}}));
}

TEST_F(OpTimeoutManagerTest, OperationsEndingOutOfOrderLeaveTheOthersWatchedInStartOrder) {
  auto manager = Manager(1000);
  auto first = Watch(*manager, Recorder());
  auto middle = Watch(*manager, Recorder());
  auto last = Watch(*manager, Recorder());
  middle.reset();
  first.reset();
  auto fourth = Watch(*manager, Recorder());
  clock_->Advance(milliseconds(1000));
  // The scan of this registration finds the third and the fourth overdue,
  // in that order, and stops at itself.
  { auto scanning = Watch(*manager, Recorder()); }
  EXPECT_EQ(reports_, (std::vector<Report>{{3, 1000, "checkTimeout"}, {4, 1000, "checkTimeout"}}));
  last.reset();
  fourth.reset();
  EXPECT_EQ(reports_,
            (std::vector<Report>{
                {3, 1000, "checkTimeout"}, {4, 1000, "checkTimeout"}, {3, 1000, "exit"}, {4, 1000, "exit"}}));
}

// A report writes a log line, which may block: other threads register and end
// operations meanwhile, and the operation being reported ends only once its
// report has returned, since its callback may read the ending frame.
TEST_F(OpTimeoutManagerTest, AReportRunsWithoutTheLockAndTheReportedOperationEndsAfterIt) {
  auto manager = Manager(1000);
  std::promise<void> otherEnded;
  std::future<void> otherEndedFuture = otherEnded.get_future();
  std::atomic<bool> inReport{false};
  std::atomic<bool> reportDone{false};
  bool otherRegisteredDuringReport = false;
  bool slowEndedDuringReport = true;
  std::thread other;
  std::thread slowOwner;
  std::unique_ptr<Context> slow;
  slow = Watch(*manager, [&](uint64_t, milliseconds, const char* checkPoint) {
    if (std::string_view(checkPoint) != "checkTimeout") {
      return;
    }
    inReport = true;
    // Another thread registers and ends an operation while this report runs.
    other = std::thread([&] {
      { auto context = Watch(*manager, nullptr); }
      otherEnded.set_value();
    });
    otherRegisteredDuringReport = otherEndedFuture.wait_for(test_support::kDeadline) == std::future_status::ready;
    // The reported operation's owner ends it meanwhile: it waits for this
    // report.
    slowOwner = std::thread([&] {
      while (!inReport) {
      }
      slow.reset();
      slowEndedDuringReport = !reportDone;
    });
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::yield();
    }
    reportDone = true;
  });
  clock_->Advance(milliseconds(1000));
  { auto scanning = Watch(*manager, Recorder()); }
  other.join();
  slowOwner.join();
  EXPECT_TRUE(otherRegisteredDuringReport);
  EXPECT_FALSE(slowEndedDuringReport);
}

}  // namespace
