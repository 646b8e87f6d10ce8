// The synchroniser's two small value holders: the progress of a run as a
// percentage, and the detection of stale local metadata from the start times
// that the hub reports.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Common/Logging/Logger.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreCacheInternal.h"
#include "MetaStore/MetaStoreSynchronizer/StaleMetadataDetector.h"
#include "MetaStore/MetaStoreSynchronizer/SyncProgressTracker.h"

namespace {

Version At(uint64_t counter, NodeId node = 0) { return Version(node, counter); }

TEST(SyncProgressTracker, PercentagesRoundUpAndAreCappedAt100) {
  const Logger logger("ProgressTest");
  struct Case {
    const char* name;
    Version floor, target, current;
    uint32_t percentage;
  };
  const std::vector<Case> cases = {
      {"half way", At(100), At(200), At(150), 50},
      {"one more", At(100), At(200), At(151), 51},
      {"at the base", At(100), At(200), At(100), 0},
      {"a third rounds up", At(0), At(3), At(1), 34},
      {"beyond the target", At(100), At(200), At(250), 100},
      {"target not beyond the base", At(100), At(100), At(120), 100},
      {"a current below the floor is the base", At(100), At(200), At(50), 0},
      {"node ids do not count", At(100, 7), At(200, 1), At(150, 9), 50},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SyncProgressTracker tracker(logger);
    EXPECT_EQ(tracker.GetPercentage(), 100u);
    tracker.Start(test.floor, test.target, test.current);
    EXPECT_EQ(tracker.GetPercentage(), test.percentage);
  }
}

TEST(SyncProgressTracker, ARunKeepsItsBaseAndTheNextStartsWhereItEnded) {
  const Logger logger("ProgressTest");
  SyncProgressTracker tracker(logger);
  tracker.Start(At(100), At(200), At(150));
  // In progress: a moved target keeps the base of 100.
  tracker.SetTarget(At(180), At(300));
  EXPECT_EQ(tracker.GetPercentage(), 25u);
  tracker.SetCurrent(At(250));
  EXPECT_EQ(tracker.GetPercentage(), 75u);
  tracker.Complete();
  EXPECT_EQ(tracker.GetPercentage(), 100u);
  // Idle: the next run starts at the lower of floor and current (300).
  tracker.SetTarget(At(400), At(500));
  EXPECT_EQ(tracker.GetPercentage(), 0u);
  tracker.SetCurrent(At(350));
  EXPECT_EQ(tracker.GetPercentage(), 25u);
  // Below the base the distance wraps and is capped; the tracker rebases.
  tracker.SetCurrent(At(200));
  EXPECT_EQ(tracker.GetPercentage(), 100u);
}

class CountingCache final : public MetaStoreCacheInternal {
 public:
  void MarkAllStale() override {
    ++marked;
    if (fail) {
      throw std::runtime_error("cache failed");
    }
  }
  int marked = 0;
  bool fail = false;
};

TEST(StaleMetadataDetector, BeforeStartNothingIsDetectedOrKept) {
  const Logger logger("StaleTest");
  CountingCache cache;
  StaleMetadataDetector detector(logger, &cache);
  EXPECT_FALSE(detector.Check(At(50), At(10)));
  EXPECT_EQ(detector.GetLastRemoteStartTime(), Version());
  EXPECT_EQ(cache.marked, 0);
}

TEST(StaleMetadataDetector, AStartTimeBeyondEverythingSeenIsReportedOnce) {
  const Logger logger("StaleTest");
  LogCapture capture("StaleTest");
  CountingCache cache;
  StaleMetadataDetector detector(logger, &cache);
  detector.Start(At(10));
  EXPECT_TRUE(detector.IsStale(At(11)));
  EXPECT_FALSE(detector.IsStale(At(10)));
  EXPECT_EQ(detector.GetLastRemoteStartTime(), Version());  // IsStale changes nothing

  EXPECT_FALSE(detector.Check(At(10), At(10)));
  EXPECT_TRUE(detector.Check(At(11), At(10)));
  EXPECT_EQ(cache.marked, 1);
  EXPECT_EQ(capture.Count("Detected stale metadata. Known remote time is 0:10, but remote start time is 0:11"), 1)
      << capture.Joined();
  EXPECT_FALSE(detector.Check(At(11), At(12)));
  EXPECT_EQ(detector.GetLastRemoteStartTime(), At(11));
  EXPECT_EQ(cache.marked, 1);
  // The node id orders first: a start time of a higher node is later.
  EXPECT_TRUE(detector.Check(At(1, 1), At(12)));
  EXPECT_EQ(cache.marked, 2);
}

TEST(StaleMetadataDetector, WithoutACacheItStillDetectsAndACacheFailurePassesOut) {
  const Logger logger("StaleTest");
  StaleMetadataDetector alone(logger, nullptr);
  alone.Start(At(1));
  EXPECT_TRUE(alone.Check(At(5), At(1)));

  CountingCache cache;
  cache.fail = true;
  StaleMetadataDetector failing(logger, &cache);
  failing.Start(At(1));
  EXPECT_THROW(failing.Check(At(5), At(1)), std::runtime_error);
  EXPECT_EQ(cache.marked, 1);
}

}  // namespace
