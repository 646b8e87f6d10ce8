// The hub's own time, reserved ahead in its LMDB record so that no time is
// handed out twice after a crash, and the clients' reported sync times.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "MetaStore/MetaStoreSynchronizer/NodeTimes.h"
#include "ThrownBy.h"
#include "unit/MetaStoreSynchronizer/ServerTestSupport.h"

using ServerTest::LmdbBottom;
using ServerTest::RecordingUpdater;

namespace {

// Runs node times against an LMDB store and checks what its records hold after advances, a clean
// close, a crash and a read-only open. Two recording updaters show which way a write went: the
// hub's reservations pass through the lower one, the clients' times through the commit one.
// Restart drops both and reopens the store, so a test must call OpenTimes again before it goes on.
// Stored values are read by a separate object, which sees the record and not the memory of the one
// under test.
class NodeTimesTest : public ::testing::Test {
 protected:
  /// Node times of the hub (node 0) over the store, opened.
  std::unique_ptr<NodeTimes> OpenTimes(bool readOnly = false, uint64_t step = NodeTimes::kHubReservationStep) {
    // Each call replaces both updaters, so their commit lists start empty. Node times opened
    // earlier would be left with pointers to destroyed updaters and must not be advanced
    // afterwards.
    lower_ = std::make_unique<RecordingUpdater>(bottom_.adapter.get());
    commit_ = std::make_unique<RecordingUpdater>(bottom_.adapter.get());
    auto times = std::make_unique<NodeTimes>(logger_, 0, readOnly, step);
    times->Open(bottom_.adapter.get(), lower_.get(), commit_.get());
    return times;
  }

  void Restart() {
    // The updaters were built on the adapter, so they go before the store is reopened.
    lower_.reset();
    commit_.reset();
    bottom_.Reopen();
  }

  /// What a fresh reader finds in the store for the node.
  uint64_t Stored(NodeId node) {
    // Being read-only and a different node, the reader writes nothing and takes the hub's time
    // from its record.
    NodeTimes reader(logger_, 99, true, 1);
    reader.Open(bottom_.adapter.get(), nullptr, nullptr);
    return reader.LoadTime(node);
  }

  // Declared first because the logger is built from its parent, and so destroyed last, after the
  // updaters that use its adapter.
  LmdbBottom bottom_;
  Logger logger_{bottom_.parent, "ServerSynchronizer"};
  std::unique_ptr<RecordingUpdater> lower_;
  std::unique_ptr<RecordingUpdater> commit_;
};

TEST_F(NodeTimesTest, AFirstStartWarnsStartsAtZeroAndReservesAStepAhead) {
  LogCapture log("MetaStore.ServerSynchronizer");
  auto times = OpenTimes();
  EXPECT_EQ(times->GetOurTime(), Version(0, 0));
  EXPECT_EQ(log.Matching("No sync time for node "), std::vector<std::string>{"No sync time for node 0"});
  EXPECT_EQ(Stored(0), 10000u);
}

TEST_F(NodeTimesTest, AdvancesWriteOnlyWhenTheyReachTheReservation) {
  auto times = OpenTimes();
  // Opening has already made one commit, the reservation up to 10000.
  ASSERT_EQ(lower_->committed.size(), 1u);
  // These advances end at 9999, one below the reservation. The next one reaches 10000 and has to
  // reserve up to 20000.
  for (int i = 0; i < 9999; ++i) {
    times->AdvanceOurTime();
  }
  EXPECT_EQ(lower_->committed.size(), 1u);
  EXPECT_EQ(Stored(0), 10000u);
  times->AdvanceOurTime();
  EXPECT_EQ(times->GetOurTime(), Version(0, 10000));
  EXPECT_EQ(lower_->committed.size(), 2u);
  EXPECT_EQ(Stored(0), 20000u);
  // The hub's time is the one in memory, not the stored reservation.
  EXPECT_EQ(times->GetTime(0), Version(0, 10000));
}

TEST_F(NodeTimesTest, ACrashResumesAboveEveryTimeHandedOutAndACleanCloseExactly) {
  {
    auto times = OpenTimes(false, 100);
    // The time reaches 42 while the record says 100. The restart resumes at 100, skipping 43 to 99
    // because the record cannot tell which were used.
    for (int i = 0; i < 42; ++i) {
      times->AdvanceOurTime();
    }
    // Gone without Close, as in a crash.
  }
  Restart();
  {
    auto times = OpenTimes(false, 100);
    EXPECT_EQ(times->GetOurTime(), Version(0, 100));
    EXPECT_EQ(Stored(0), 200u);
    times->AdvanceOurTime();
    // Close replaces the reservation of 200 with the exact time, so the next start loses no
    // numbers.
    times->Close();
    EXPECT_EQ(Stored(0), 101u);
  }
  Restart();
  auto times = OpenTimes(false, 100);
  EXPECT_EQ(times->GetOurTime(), Version(0, 101));
}

TEST_F(NodeTimesTest, WithReservationSwitchedOffEveryAdvanceWritesItsTime) {
  auto times = OpenTimes();
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  control->ResetCondition("ServerMetaStore.DisableTimeReservation");
  control->SetCondition("ServerMetaStore.DisableTimeReservation", std::nullopt);
  times->AdvanceOurTime();
  EXPECT_EQ(Stored(0), 1u);
  times->AdvanceOurTime();
  EXPECT_EQ(Stored(0), 2u);
  // The condition sits in a shared instance and would otherwise carry over into later tests.
  control->ResetCondition("ServerMetaStore.DisableTimeReservation");
  // Back on, the next advance is above the last write and reserves again.
  times->AdvanceOurTime();
  // The third advance reaches 3, which is above the written 2, and reserves 3 + 10000. With the
  // commit at opening and the two unreserved writes that makes four.
  EXPECT_EQ(Stored(0), 10003u);
  EXPECT_EQ(lower_->committed.size(), 4u);
}

TEST_F(NodeTimesTest, ClientTimesAreCommittedThroughTheCommitUpdaterAndReadBack) {
  auto times = OpenTimes();
  LogCapture log("MetaStore.ServerSynchronizer");
  times->UpdateSyncTime(Version(7, 345));
  ASSERT_EQ(commit_->committed.size(), 1u);
  EXPECT_EQ(commit_->committed[0].begin()->GetKey(), NodeTimes::MakeKey(7));
  EXPECT_EQ(times->GetTime(7), Version(7, 345));
  // Node 8 has no record and gets its own counter 0.
  EXPECT_EQ(times->GetTime(8), Version(8, 0));
  EXPECT_EQ(log.Count("Updating sync time: client=345"), 1);
  // A record of its own: the hub's time is untouched.
  EXPECT_EQ(Stored(0), 10000u);
  times->Close();
  Restart();
  EXPECT_EQ(Stored(7), 345u);
}

TEST_F(NodeTimesTest, AFailedReservationIsTriedAgainByTheNextAdvance) {
  auto times = OpenTimes(false, 2);
  times->AdvanceOurTime();
  // Opening reserved up to 2 and the time is now 1, so the next advance reaches the reservation
  // and must write.
  lower_->failNextCommit = true;
  EXPECT_THROW(times->AdvanceOurTime(), std::runtime_error);
  EXPECT_EQ(times->GetReservedTime(), 2u);
  EXPECT_EQ(Stored(0), 2u);
  times->AdvanceOurTime();
  // The failed advance had already moved the time to 2, so this one gives 3 and reserves 3 + 2 =
  // 5. The number 2 is skipped, not handed out later.
  EXPECT_EQ(times->GetOurTime(), Version(0, 3));
  EXPECT_EQ(Stored(0), 5u);
}

TEST_F(NodeTimesTest, ReadOnlyTimesFollowTheStoreAndNeverWrite) {
  auto writer = OpenTimes(false, 5);
  RecordingUpdater readerUpdater(bottom_.adapter.get());
  NodeTimes reader(logger_, 0, true, 5);
  reader.Open(bottom_.adapter.get(), &readerUpdater, &readerUpdater);
  // The reader reports the stored reservation, 0 + 5, although the writer itself is still at 0.
  EXPECT_EQ(reader.GetOurTime(), Version(0, 5));
  for (int i = 0; i < 5; ++i) {
    writer->AdvanceOurTime();
  }
  EXPECT_EQ(reader.GetOurTime(), Version(0, 10));
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { reader.AdvanceOurTime(); }).message,
            "AdvanceOurTime in read-only mode");
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { reader.UpdateSyncTime(Version(3, 1)); }).message,
            "PersistTime in read-only mode");
  // Closing writes the exact time for a writer, but must leave no commit here.
  reader.Close();
  EXPECT_TRUE(readerUpdater.committed.empty());
}

}  // namespace
