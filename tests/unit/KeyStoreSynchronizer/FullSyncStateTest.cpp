// The full-sync state on its own: the stored limit is a plain vector the
// test keeps, the log lines are captured at the state's logger.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "KeyStore/V3/KeyStoreSynchronizer/FullSyncState.h"
#include "LogCapture.h"

namespace {

using V3::FullSyncState;
using V3::FullSyncStats;

constexpr NodeId kOwn = 3;

VersionVector Vv(std::initializer_list<std::pair<NodeId, uint64_t>> entries) {
  VersionVector vector;
  for (const auto& [node, counter] : entries) {
    vector.Add(Version(node, counter));
  }
  return vector;
}

std::string Text(const VersionVector& vector) {
  std::ostringstream text;
  text << vector;
  return text.str();
}

class FullSyncStateTest : public ::testing::Test {
 protected:
  FullSyncState Make() {
    return FullSyncState(
        kOwn,
        [this](const VersionVector& limit) {
          if (failStore_) {
            throw std::runtime_error("store failed");
          }
          stored_.push_back(limit);
        },
        [this] { return persisted_; });
  }

  LogCapture log_{"FullSyncState"};
  std::vector<VersionVector> stored_;
  VersionVector persisted_;
  bool failStore_ = false;
};

TEST_F(FullSyncStateTest, AGcTimeTheLocalSyncTimeDoesNotCoverStartsTheModeWithTheLimitStored) {
  struct Case {
    const char* name;
    VersionVector local;
    VersionVector gcTime;
    VersionVector hubCurrent;
    bool starts;
    VersionVector limit;
  };
  const std::vector<Case> cases = {
      {"a lower counter", Vv({{1, 5}, {kOwn, 4}}), Vv({{1, 7}}), Vv({{1, 9}, {kOwn, 6}}), true,
       Vv({{1, 5}, {kOwn, 6}})},
      {"a node the local time lacks", Vv({{1, 5}}), Vv({{2, 1}}), Vv({{1, 9}, {2, 3}}), true, Vv({{1, 5}})},
      {"covered", Vv({{1, 9}, {2, 1}}), Vv({{1, 7}}), Vv({{1, 9}}), false, VersionVector()},
      {"the hub holds nothing of the own node", Vv({{1, 5}, {kOwn, 4}}), Vv({{1, 7}}), Vv({{1, 9}}), true,
       Vv({{1, 5}})},
      {"only own changes: no limit left", Vv({{kOwn, 4}}), Vv({{1, 7}}), Vv({{1, 9}}), false, VersionVector()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored_.clear();
    FullSyncState state = Make();
    state.UpdateHubGcTime(c.local, c.gcTime, c.hubCurrent);
    EXPECT_EQ(state.IsActive(), c.starts);
    EXPECT_EQ(Text(state.HubGcTime()), Text(c.gcTime)) << "the GC time is taken either way";
    if (c.starts) {
      EXPECT_EQ(Text(state.Limit()), Text(c.limit));
      ASSERT_EQ(stored_.size(), 1u);
      EXPECT_EQ(Text(stored_[0]), Text(c.limit));
      EXPECT_EQ(state.Progress().GetNodeId(), c.limit.Entries().front().GetNodeId());
      EXPECT_EQ(state.Progress().GetCounter(), 0u);
    } else {
      EXPECT_TRUE(stored_.empty());
    }
  }
}

TEST_F(FullSyncStateTest, AnUnchangedGcTimeStartsNothing) {
  FullSyncState state = Make();
  const VersionVector local = Vv({{1, 5}});
  state.UpdateHubGcTime(local, Vv({{1, 2}}), Vv({{1, 9}}));  // covered: off, but taken
  log_.Clear();
  // The same time with an extra zero counter is no change.
  state.UpdateHubGcTime(local, Vv({{1, 2}, {4, 0}}), Vv({{1, 9}}));
  EXPECT_FALSE(state.IsActive());
  EXPECT_EQ(log_.Count("Updated hub GC time"), 0) << log_.Joined();
  state.UpdateHubGcTime(Vv({{1, 1}}), Vv({{1, 2}}), Vv({{1, 9}}));
  EXPECT_FALSE(state.IsActive()) << "not covered any more, but the GC time did not change";
}

TEST_F(FullSyncStateTest, TheWindowIsTheWholeLimitAfterAStartAndMovesOnOnlyWithAHandledReply) {
  FullSyncState state = Make();
  state.UpdateHubGcTime(Vv({{1, 7}, {4, 12}}), Vv({{1, 9}}), Vv({{1, 20}, {4, 12}}));
  ASSERT_TRUE(state.IsActive());
  VersionVector start = Vv({{1, 3}});
  VersionVector end = Vv({{1, 4}});
  VersionVector gcTime;
  state.PrepareFullSyncFetch(start, end, gcTime);
  EXPECT_EQ(Text(start), Text(Vv({{1, 0}, {4, 0}})));
  EXPECT_EQ(Text(end), Text(Vv({{1, 7}, {4, 12}})));
  EXPECT_EQ(Text(gcTime), Text(Vv({{1, 9}})));
  EXPECT_EQ(log_.Count(7, "next start/end set to: "), 1) << log_.Joined();

  // The fetch's reply was never handled (its pass failed): the next fetch,
  // in whatever pass, asks for the same window, whatever its caller's
  // vectors hold.
  VersionVector againStart = Vv({{1, 5}, {4, 0}});
  VersionVector againEnd;
  VersionVector againGcTime;
  state.PrepareFullSyncFetch(againStart, againEnd, againGcTime);
  EXPECT_EQ(Text(againStart), Text(Vv({{1, 0}, {4, 0}})));
  EXPECT_EQ(Text(againEnd), Text(end));
  EXPECT_EQ(Text(againGcTime), Text(gcTime));
  EXPECT_EQ(log_.Count(7, "next start/end set to: "), 1) << "no reset without a (re)start";

  // A handled reply moves it on.
  state.OnFullSyncReplyHandled(Vv({{1, 5}, {4, 0}}), end, gcTime);
  VersionVector laterStart;
  VersionVector laterEnd;
  VersionVector laterGcTime;
  state.PrepareFullSyncFetch(laterStart, laterEnd, laterGcTime);
  EXPECT_EQ(Text(laterStart), Text(Vv({{1, 5}, {4, 0}}))) << "the window goes on where the reply left it";
  EXPECT_EQ(Text(laterEnd), Text(end));
  EXPECT_EQ(Text(laterGcTime), Text(gcTime));
}

TEST_F(FullSyncStateTest, ABatchIsIgnoredAfterARestartOrWhenTheHubCollectedDuringItsFetch) {
  FullSyncState state = Make();
  const VersionVector local = Vv({{1, 5}});
  const VersionVector hub = Vv({{1, 9}});
  state.UpdateHubGcTime(local, Vv({{1, 7}}), hub);
  ASSERT_TRUE(state.IsActive());
  EXPECT_TRUE(state.ShouldIgnoreFullSyncBatch(local, Vv({{1, 7}}), Vv({{1, 7}}), hub))
      << "the window of the (re)start was not fetched yet";
  VersionVector start;
  VersionVector end;
  VersionVector gcTime;
  state.PrepareFullSyncFetch(start, end, gcTime);
  EXPECT_FALSE(state.ShouldIgnoreFullSyncBatch(local, gcTime, Vv({{1, 7}}), hub));

  // The hub collected again while the fetch ran: the run restarts and the
  // batch goes.
  state.OnFullSyncProgress(Version(1, 2), FullSyncStats{4, 1, 0});
  log_.Clear();
  EXPECT_TRUE(state.ShouldIgnoreFullSyncBatch(local, Vv({{1, 7}}), Vv({{1, 8}}), hub));
  EXPECT_TRUE(state.IsActive());
  EXPECT_EQ(log_.Count(6,
                       "Full sync mode restarted with new limit: {1:5}. Current statistics: deleted keys: 1, "
                       "matching keys (skipped): 4, locally updated keys (skipped): 0"),
            1)
      << log_.Joined();
  EXPECT_EQ(state.Stats().matchingKeys, 0u) << "a restart counts afresh";
  EXPECT_EQ(stored_.size(), 2u);
  EXPECT_EQ(state.Progress().GetCounter(), 0u);
}

TEST_F(FullSyncStateTest, TheNilProgressEndsTheRunAndForgetsTheStoredLimit) {
  FullSyncState state = Make();
  state.UpdateHubGcTime(Vv({{1, 5}}), Vv({{1, 7}}), Vv({{1, 9}}));
  ASSERT_TRUE(state.IsActive());
  state.OnFullSyncProgress(Version(1, 3), FullSyncStats{2, 0, 1});
  EXPECT_TRUE(state.IsActive());
  EXPECT_EQ(state.Progress().GetCounter(), 3u);
  // A version reads node first here as everywhere.
  EXPECT_EQ(log_.Count(7, "Full sync mode progress: " + Version(1, 3).ToString() + " (nodeId: 3)."), 1)
      << log_.Joined();
  EXPECT_EQ(Version(1, 3).ToString(), "1:3");
  state.OnFullSyncProgress(Version(), FullSyncStats{1, 2, 0});
  EXPECT_FALSE(state.IsActive());
  EXPECT_TRUE(state.Limit().IsEmpty());
  EXPECT_TRUE(state.Progress().IsNil());
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_TRUE(stored_.back().IsEmpty());
  EXPECT_EQ(log_.Count(6,
                       "Full sync finished (nodeId: 3). Statistics: deleted keys: 2, matching keys (skipped): "
                       "3, locally updated keys (skipped): 1"),
            1)
      << "the last batch counts: " << log_.Joined();
}

TEST_F(FullSyncStateTest, AStoredLimitResumesTheModeWithoutStoringItAgain) {
  {
    FullSyncState state = Make();
    state.RestoreFullSync();
    EXPECT_FALSE(state.IsActive());
    EXPECT_TRUE(log_.Lines().empty()) << log_.Joined();
  }
  persisted_ = Vv({{2, 8}});
  FullSyncState state = Make();
  state.RestoreFullSync();
  EXPECT_TRUE(state.IsActive());
  EXPECT_EQ(Text(state.Limit()), Text(persisted_));
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(log_.Count(6, "Full sync mode started with limit: {2:8} (nodeId: 3)."), 1) << log_.Joined();
  // The first fetch of the resumed run asks for the whole limit, not for
  // everything the hub holds.
  VersionVector start;
  VersionVector end;
  VersionVector gcTime;
  state.PrepareFullSyncFetch(start, end, gcTime);
  EXPECT_EQ(Text(start), Text(Vv({{2, 0}})));
  EXPECT_EQ(Text(end), Text(persisted_));
}

TEST_F(FullSyncStateTest, AFailedStoreLeavesTheModeOnAndReachesTheCaller) {
  FullSyncState state = Make();
  failStore_ = true;
  EXPECT_THROW(state.UpdateHubGcTime(Vv({{1, 5}}), Vv({{1, 7}}), Vv({{1, 9}})), std::runtime_error);
  EXPECT_TRUE(state.IsActive());
  EXPECT_EQ(Text(state.Limit()), Text(Vv({{1, 5}})));
}

}  // namespace
