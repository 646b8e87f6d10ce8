// The progress estimate on its own; the hub's sync time is a vector the test
// sets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "KeyStore/V3/KeyStoreSynchronizer/SyncProgress.h"

namespace {

using V3::SyncProgress;

constexpr NodeId kOwn = 3;

VersionVector Vv(std::initializer_list<std::pair<NodeId, uint64_t>> entries) {
  VersionVector vector;
  for (const auto& [node, counter] : entries) {
    vector.Add(Version(node, counter));
  }
  return vector;
}

class SyncProgressTest : public ::testing::Test {
 protected:
  SyncProgress progress_{kOwn, [this] {
                           ++hubAsked_;
                           if (hubFails_) {
                             throw std::runtime_error("hub gone");
                           }
                           return hub_;
                         }};
  VersionVector hub_;
  int hubAsked_ = 0;
  bool hubFails_ = false;
};

TEST_F(SyncProgressTest, PassesWithNothingToFetchClimbTheScaleByFourFifthsOfTheRest) {
  const VersionVector same = Vv({{1, 4}});
  const std::vector<std::tuple<int32_t, int32_t, int32_t>> expected = {
      {0, 80, 80}, {80, 96, 96}, {96, 100, 100}, {100, 100, 100}};
  for (const auto& [from, to, percent] : expected) {
    progress_.BeginPass();
    progress_.OnIncrementalReply(false, same, same);
    EXPECT_EQ(progress_.PhaseFrom(), from);
    EXPECT_EQ(progress_.PhaseTo(), to);
    EXPECT_EQ(progress_.Percent(), percent);
  }
}

TEST_F(SyncProgressTest, APhaseMapsOtherNodesChangesOntoItsPartAndNeverGoesBack) {
  progress_.BeginPass();
  // From 10 to 50 changes of node 1; the own node's 1000 changes do not count.
  progress_.OnIncrementalReply(false, Vv({{1, 20}, {kOwn, 1000}}), Vv({{1, 50}, {kOwn, 1000}}));
  EXPECT_EQ(progress_.PhaseTo(), 80);
  EXPECT_EQ(progress_.Percent(), 0) << "the first batch reached the phase's start";
  progress_.OnIncrementalReply(false, Vv({{1, 35}, {kOwn, 1000}}), Vv({{1, 50}, {kOwn, 1000}}));
  EXPECT_EQ(progress_.Percent(), 40);
  progress_.OnIncrementalReply(false, Vv({{1, 25}}), Vv({{1, 50}}));
  EXPECT_EQ(progress_.Percent(), 40) << "lower positions leave it";
  progress_.OnIncrementalReply(false, Vv({{1, 1}}), Vv({{1, 50}}));
  EXPECT_EQ(progress_.Percent(), 40) << "a position below the phase's start leaves it";
  progress_.OnIncrementalReply(false, Vv({{1, 50}}), Vv({{1, 50}}));
  EXPECT_EQ(progress_.Percent(), 80);
}

TEST_F(SyncProgressTest, OwnChangesAloneMakeAnEmptyPhase) {
  progress_.BeginPass();
  progress_.OnIncrementalReply(false, Vv({{1, 5}, {kOwn, 1}}), Vv({{1, 5}, {kOwn, 900}}));
  EXPECT_EQ(progress_.Percent(), 80);
}

TEST_F(SyncProgressTest, DuringFullSyncIncrementalRepliesChangeNothing) {
  progress_.BeginPass();
  progress_.OnIncrementalReply(true, Vv({{1, 5}}), Vv({{1, 5}}));
  EXPECT_EQ(progress_.Percent(), 0);
  EXPECT_EQ(progress_.PhaseTo(), 0);
  EXPECT_EQ(hubAsked_, 0);
}

TEST_F(SyncProgressTest, AFullSyncPhaseIsScaledByTheShareOfTheHubsHistoryTheLimitCovers) {
  hub_ = Vv({{1, 300}, {2, 100}});
  const VersionVector limit = Vv({{1, 200}, {2, 100}});
  progress_.BeginPass();
  progress_.OnFullSyncReply(Vv({{1, 100}, {2, 50}}), limit);
  EXPECT_EQ(progress_.PhaseTo(), 75);
  EXPECT_EQ(progress_.Percent(), 37);
  // A position beyond the limit counts as the limit.
  progress_.OnFullSyncReply(Vv({{1, 500}, {2, 50}, {4, 9}}), limit);
  EXPECT_EQ(progress_.Percent(), 62);
  progress_.OnFullSyncReply(limit, limit);
  EXPECT_EQ(progress_.Percent(), 75);
  EXPECT_EQ(hubAsked_, 1) << "the hub is asked once per phase";
}

TEST_F(SyncProgressTest, AFailedHubQueryLeavesThePhaseToOpenOnTheNextReply) {
  hub_ = Vv({{1, 400}});
  hubFails_ = true;
  progress_.BeginPass();
  EXPECT_THROW(progress_.OnFullSyncReply(Vv({{1, 100}}), Vv({{1, 200}})), std::runtime_error);
  hubFails_ = false;
  progress_.OnFullSyncReply(Vv({{1, 100}}), Vv({{1, 200}}));
  EXPECT_EQ(progress_.PhaseTo(), 50);
  EXPECT_EQ(progress_.Percent(), 25);
}

TEST_F(SyncProgressTest, PassStepsCloseAndReopenPhases) {
  const VersionVector same = Vv({{1, 4}});
  // Done at 100 %: the phase closes, so the next one starts from 0.
  for (int i = 0; i < 3; ++i) {
    progress_.BeginPass();
    progress_.OnIncrementalReply(false, same, same);
  }
  ASSERT_EQ(progress_.Percent(), 100);
  progress_.OnPassStep(false, false, false, same, same);
  EXPECT_EQ(progress_.PhaseTo(), 0);
  EXPECT_EQ(progress_.Percent(), 100);

  // New incremental work after a finished sync: back to 0 and a fresh phase.
  progress_.OnPassStep(true, false, false, Vv({{1, 4}}), Vv({{1, 14}}));
  EXPECT_EQ(progress_.Percent(), 0);
  EXPECT_EQ(progress_.PhaseFrom(), 0);
  EXPECT_EQ(progress_.PhaseTo(), 80);

  // A full sync that has just finished: the next incremental reply opens a
  // phase from 0.
  progress_.OnPassStep(true, false, true, same, same);
  EXPECT_EQ(progress_.PhaseTo(), 0);
  progress_.OnIncrementalReply(false, Vv({{1, 4}}), Vv({{1, 14}}));
  EXPECT_EQ(progress_.PhaseTo(), 80);

  // Work left while full sync runs: nothing moves.
  progress_.OnPassStep(true, true, true, same, same);
  EXPECT_EQ(progress_.PhaseTo(), 80);
}

TEST_F(SyncProgressTest, ResetGoesBackToZero) {
  progress_.BeginPass();
  progress_.OnIncrementalReply(false, Vv({{1, 4}}), Vv({{1, 4}}));
  progress_.ResetProgress();
  EXPECT_EQ(progress_.Percent(), 0);
  EXPECT_EQ(progress_.PhaseTo(), 0);
}

}  // namespace
