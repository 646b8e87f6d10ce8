// The user activity record written into a real client metadata store on
// LMDB (synchronising with the hub's), from a thread outside the actors and
// from inside a resumable actor, with the time given by a manual clock.
#include "FileSystem/Client/UserActivityRecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "DevSupport/DebugPointControl.h"
#include "ScopedDebugPoints.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "MetaStoreActors.h"
#include "Metadata/KvHelpers/LastActivityKvHelper.h"
#include "ResumableTestSupport.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;

constexpr NodeId kNode = 7;

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }
constexpr uint32_t kNumber = 42;

class UserActivityRecorderTest : public ::testing::Test {
 protected:
  UserActivityRecorderTest() {
    hub_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "hub"));
    client_ = StoreActorsTest::StartClientStore(system_, "Client",
                                                StoreActorsTest::OpenTupleLmdb(dir_.Path() / "client"), kNode, hub_);
  }
  ~UserActivityRecorderTest() override { system_.Stop(test_support::kDeadline); }

  std::unique_ptr<UserActivityRecorder> Make() { return MakeOn(client_); }
  std::unique_ptr<UserActivityRecorder> MakeOn(const ActorRef& store) {
    return std::make_unique<UserActivityRecorder>(store, "principal-id", "ann.lee@example.com", kNumber, clock_);
  }

  // The stored milliseconds of the record, none when there is no record.
  std::optional<uint64_t> Stored() { return StoredIn(client_); }
  std::optional<uint64_t> StoredIn(const ActorRef& target) {
    BlockingTupleKeyStore store(target, 0);
    const Tuple key = MakeLastActivityKey("principal-id", "ann.lee@example.com", kNumber);
    auto it = store.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!it->IsValid()) {
      return std::nullopt;
    }
    const Tuple value(it->GetValue());
    EXPECT_EQ(value.Size(), 1u);
    EXPECT_EQ(Bytes(value), Bytes(MakeLastActivityValue(value.Get(0).GetUInt64())));
    return Tuple(it->GetValue()).Get(0).GetUInt64();
  }

  uint64_t NowMs() const { return clock_->SystemMs(); }

  TempDir dir_;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)};
  ActorRef hub_;
  ActorRef client_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(UserActivityRecorderTest, TheKeyAndValueHaveTheirFixedLayout) {
  Tuple key;
  key.Append(TupleElement(uint8_t{15}))
      .Append(TupleElement(std::string("a")))
      .Append(TupleElement(std::string("b")));
  key.Append(TupleElement(uint32_t{9}));
  EXPECT_EQ(Bytes(MakeLastActivityKey("a", "b", 9)), Bytes(key));
  Tuple value;
  value.Append(TupleElement(uint64_t{1'800'000'000'123}));
  EXPECT_EQ(Bytes(MakeLastActivityValue(1'800'000'000'123)), Bytes(value));
}

TEST_F(UserActivityRecorderTest, TheFirstCallWritesWhateverTheClockSays) {
  // The system clock reads five seconds after the epoch: less than a
  // threshold after a last write at time 0.
  clock_ = std::make_shared<ManualClock>(5s, 0ms);
  std::unique_ptr<UserActivityRecorder> activity = Make();
  activity->Touch();
  EXPECT_EQ(Stored(), 5000u);
}

TEST_F(UserActivityRecorderTest, ACallWritesOnlyOnceAThresholdHasPassedSinceTheLastWrite) {
  std::unique_ptr<UserActivityRecorder> activity = Make();
  EXPECT_EQ(Stored(), std::nullopt);
  LogCapture log;
  ScopedRootLevel trace(8);
  activity->Touch();
  const uint64_t first = NowMs();
  EXPECT_EQ(Stored(), first);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_TRACE, "Last Activity updated at " + std::to_string(first)), 1);

  clock_->Advance(1799s);
  activity->Touch();
  EXPECT_EQ(Stored(), first);
  clock_->Advance(999ms);
  activity->Touch();
  EXPECT_EQ(Stored(), first) << "1,799.999 seconds are not yet a threshold";

  clock_->Advance(1ms);
  activity->Touch();
  EXPECT_EQ(Stored(), first + 1'800'000);
  EXPECT_EQ(log.Count("Last Activity updated at "), 2);
}

TEST_F(UserActivityRecorderTest, InsideAResumableActorTheWriteIsAwaited) {
  const ActorRef caller =
      system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", resumable_test::BuildResumable());
  std::shared_ptr<UserActivityRecorder> activity = Make();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  resumable_test::RunIn(caller, [activity, done](resumable_test::ResumableTestActor&) {
    try {
      activity->Touch();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  finished.get();
  EXPECT_EQ(Stored(), NowMs());
}

TEST_F(UserActivityRecorderTest, AFailedCommitIsRetriedByTheNextCall) {
  // The store commits of its own while it starts; the read waits for that.
  ASSERT_EQ(Stored(), std::nullopt);
  std::unique_ptr<UserActivityRecorder> activity;
  {
    ScopedDebugPoints points;
    points.Arm("ConsistentKeyStore.BeforeCommit", "RaiseIoException");
    activity = Make();
    EXPECT_THROW(activity->Touch(), IoException);
  }
  EXPECT_EQ(Stored(), std::nullopt);

  clock_->Advance(1s);
  activity->Touch();
  EXPECT_EQ(Stored(), NowMs());
}

// The reduced threshold is process-wide and stays, so it is tried in a
// process of its own.
TEST_F(UserActivityRecorderTest, TheDebugPointReducesTheThresholdToTenSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DevSupportInternal::g_debug_points_enabled.store(true);
        DebugPointManager::Instance().GetControl()->SetCondition("UserActivity.ReduceThreshold", 1);
        std::unique_ptr<UserActivityRecorder> activity = Make();
        activity->Touch();
        const uint64_t first = NowMs();
        clock_->Advance(9s);
        activity->Touch();
        const bool kept = Stored() == first;
        // Used up, yet the threshold stays reduced.
        clock_->Advance(1s);
        activity->Touch();
        const bool written = Stored() == first + 10'000;
        std::fprintf(stderr, "kept=%d written=%d\n", kept, written);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "kept=1 written=1");
}

}  // namespace
