// The schedule clients over the metadata store on a real LMDB file: labels
// unique without regard to case, listing in byte order, ids that keep two
// schedules apart, the stored schedules surviving a restart, and creations
// serialised by the exclusive lock on the schedules range.
#include "KeyStore/SnapshotManager/SnapshotSchedulerClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KeyStore/SnapshotManager/SnapshotScheduleKeys.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "LogCapture.h"
#include "SnapshotTestSupport.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace snapshot_test;

constexpr NodeId kNode = 17;

SnapshotSchedule Schedule(const std::string& label, const std::string& interval = "1d", uint32_t retention = 7) {
  SnapshotSchedule schedule;
  schedule.label = label;
  schedule.start = 1714559400;
  schedule.interval = SnapshotScheduleInterval::Parse(interval);
  schedule.retention = retention;
  return schedule;
}

std::vector<std::string> Labels(const std::vector<SnapshotSchedule>& schedules) {
  std::vector<std::string> labels;
  for (const SnapshotSchedule& schedule : schedules) {
    labels.push_back(schedule.label);
  }
  return labels;
}

class SchedulerClientTest : public ::testing::Test {
 protected:
  SchedulerClientTest() : lockSystem_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1)) {
    locking_ = lockSystem_.CreateActorOf(lockSystem_.GetDispatcher(), "KeyRangeLocking",
                                         [this] { return new LockService(lockScript_); });
    store_ = std::make_unique<StoreHost>(dir_.Path() / "meta");
  }
  ~SchedulerClientTest() override {
    store_.reset();
    lockSystem_.Stop(test_support::kDeadline);
  }

  std::unique_ptr<SyncSnapshotSchedulerClient> Client(NodeId node = kNode) {
    return std::make_unique<SyncSnapshotSchedulerClient>(store_->Actor(), locking_, node);
  }

  TempDir dir_;
  std::shared_ptr<LockScript> lockScript_ = std::make_shared<LockScript>();
  ActorSystem lockSystem_;
  ActorRef locking_;
  std::unique_ptr<StoreHost> store_;
};

TEST_F(SchedulerClientTest, LabelsAreUniqueWithoutRegardToCase) {
  LogCapture log("SnapshotSchedulerClient");
  auto client = Client();
  client->Create(Schedule("daily"));
  EXPECT_EQ(log.Count(5, "Created snapshot schedule 'daily'"), 1) << log.Joined();

  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { client->Create(Schedule("Daily", "1w")); }),
            "Schedule with that label already exists!");
  ASSERT_EQ(client->List().size(), 1u) << "a refused creation stores nothing";
  EXPECT_EQ(client->List()[0], Schedule("daily"));

  client->Delete("DAILY");
  EXPECT_EQ(log.Count(5, "Deleted snapshot schedule 'DAILY'"), 1) << "the label as passed: " << log.Joined();
  EXPECT_TRUE(client->List().empty());
  EXPECT_TRUE(store_->Keys(MakeSchedulesRange()).empty());

  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { client->Delete("daily"); }),
            "Schedule with that label does not exist!");
  // Non-ASCII letters are matched without regard to case too.
  client->Create(Schedule("\xc3\x89t\xc3\xa9"));  // Été
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { client->Create(Schedule("\xc3\xa9t\xc3\xa9")); }),
            "Schedule with that label already exists!");
}

TEST_F(SchedulerClientTest, ListingIsInByteOrderWhileKeysFollowTheIds) {
  auto client = Client();
  for (const std::string label : {"alpha", "Zeta", "mid", "Alpha2", "zz"}) {
    client->Create(Schedule(label));
  }
  EXPECT_EQ(Labels(client->List()), (std::vector<std::string>{"Alpha2", "Zeta", "alpha", "mid", "zz"}));

  // Each schedule has a key of its own, (5, 3, a version-4 UUID), and the
  // keys sort by those ids.
  const std::vector<Tuple> keys = store_->Keys(MakeSchedulesRange());
  ASSERT_EQ(keys.size(), 5u);
  std::set<std::string> ids;
  for (const Tuple& key : keys) {
    ASSERT_EQ(key.Size(), 3u);
    EXPECT_EQ(key.Get(0).GetUInt8(), 5u);
    EXPECT_EQ(key.Get(1).GetUInt8(), 3u);
    const boost::uuids::uuid id = key.Get(2).GetUuid();
    EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
    ids.insert(key.Get(2).ToString());
  }
  EXPECT_EQ(ids.size(), 5u);
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(ConstTuple::Compare(keys[i - 1], keys[i], true), 0);
  }
}

TEST_F(SchedulerClientTest, StoredSchedulesSurviveARestartOfTheStore) {
  {
    auto client = Client();
    client->Create(Schedule("hourly", "1h", 24));
    client->Create(Schedule("monthly", "1mo", 12));
    client->Create(Schedule("gone", "2w", 1));
    client->Delete("gone");
  }
  store_.reset();
  store_ = std::make_unique<StoreHost>(dir_.Path() / "meta");
  auto client = Client();
  EXPECT_EQ(client->List(),
            (std::vector<SnapshotSchedule>{Schedule("hourly", "1h", 24), Schedule("monthly", "1mo", 12)}));
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { client->Create(Schedule("HOURLY")); }),
            "Schedule with that label already exists!");
}

TEST_F(SchedulerClientTest, CreationHoldsTheExclusiveLockOnTheSchedulesRange) {
  auto client = Client();
  client->Create(Schedule("daily"));
  client->Delete("daily");

  const std::vector<LockCall> calls = lockScript_->Calls();
  ASSERT_EQ(calls.size(), 2u) << "one lock and one unlock for the creation, nothing for the deletion";
  const TupleRange range = MakeSchedulesRange();
  ASSERT_TRUE(calls[0].isLock);
  EXPECT_EQ(calls[0].priority, 5);
  ASSERT_EQ(calls[0].lock.ranges.size(), 1u);
  const KeyRangeLocking::LockRangeParams& lock = calls[0].lock.ranges[0];
  EXPECT_EQ(lock.owner, (KeyRangeLocking::LockOwner{kNode, 0}));
  EXPECT_EQ(lock.lockType, KeyRangeLocking::LockType::Exclusive);
  EXPECT_EQ(std::string(lock.start.Data(), lock.start.Size()), std::string(range.start.Data(), range.start.Size()));
  EXPECT_EQ(std::string(lock.end.Data(), lock.end.Size()), std::string(range.end.Data(), range.end.Size()));
  EXPECT_EQ(lock.retentionTime, 60u);
  EXPECT_EQ(calls[0].lock.waitTime, 30);
  EXPECT_EQ(calls[0].lock.timeout, 0);

  ASSERT_FALSE(calls[1].isLock);
  EXPECT_EQ(calls[1].priority, 5);
  ASSERT_EQ(calls[1].unlock.size(), 1u);
  EXPECT_EQ(calls[1].unlock[0].owner, (KeyRangeLocking::LockOwner{kNode, 0}));
  EXPECT_EQ(std::string(calls[1].unlock[0].start.Data(), calls[1].unlock[0].start.Size()),
            std::string(range.start.Data(), range.start.Size()));
  EXPECT_EQ(std::string(calls[1].unlock[0].end.Data(), calls[1].unlock[0].end.Size()),
            std::string(range.end.Data(), range.end.Size()));
  EXPECT_FALSE(lockScript_->Holder().has_value());
}

// Another client holding the schedules range: this one's creation is
// refused before it reads or writes anything, and it releases nothing.
TEST_F(SchedulerClientTest, ARefusedLockWritesAndReleasesNothing) {
  auto other = Client(99);
  other->LockSchedulesRange();
  auto client = Client();
  EXPECT_EQ(WrappedMessageOf<LockingException>([&] { client->Create(Schedule("daily")); }),
            "Failed to lock the schedules range!");
  EXPECT_TRUE(client->List().empty());
  EXPECT_EQ(lockScript_->Calls().size(), 2u) << "the other's lock and the refused one, no unlock";
  EXPECT_EQ(lockScript_->Holder(), (KeyRangeLocking::LockOwner{99, 0}));

  other->UnlockSchedulesRange();
  client->Create(Schedule("daily"));
  EXPECT_EQ(Labels(client->List()), std::vector<std::string>{"daily"});
}

TEST_F(SchedulerClientTest, TheLockIsReleasedWhenTheCreationFails) {
  LogCapture log("SnapshotSchedulerClient");
  auto client = Client();
  client->Create(Schedule("daily"));
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { client->Create(Schedule("DAILY")); }),
            "Schedule with that label already exists!");
  EXPECT_FALSE(lockScript_->Holder().has_value()) << "released after the failed creation";
  EXPECT_EQ(lockScript_->Calls().size(), 4u);

  // A release that fails too: the creation's own failure reaches the
  // caller, the release's is logged.
  {
    ThreadMutexLock lock(lockScript_->mutex);
    lockScript_->failUnlock = true;
  }
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { client->Create(Schedule("Daily")); }),
            "Schedule with that label already exists!");
  EXPECT_EQ(log.Count(3, "Failed to unlock the schedules range"), 1) << log.Joined();
  // After a successful creation a failed release is logged as well; the
  // schedule stays created.
  EXPECT_NO_THROW(client->Create(Schedule("weekly", "1w")));
  EXPECT_EQ(log.Count(3, "Failed to unlock the schedules range"), 2) << log.Joined();
  EXPECT_EQ(Labels(client->List()), (std::vector<std::string>{"daily", "weekly"}));
}

// Damaged records beside good ones: one with a label but too few elements,
// one whose interval is no tuple, one whose first element is no text (so it
// shows no label; bytes that are no tuple at all the store itself refuses).
// Listing leaves them out and reports each; creating is refused only for a
// label a damaged record still holds; each can be deleted by the label it
// shows, the one without a label by the text of its id.
TEST_F(SchedulerClientTest, DamagedStoredSchedulesAreReportedAndCanBeDeleted) {
  LogCapture log("SnapshotSchedulerClient");
  auto client = Client();
  client->Create(Schedule("daily"));
  client->Create(Schedule("weekly", "1w"));
  Tuple fewElements;
  fewElements.Append(TupleElement(std::string("broken")));
  Tuple noInterval;
  noInterval.Append(TupleElement(std::string("Bent")))
      .Append(TupleElement(uint64_t{1714559400}))
      .Append(TupleElement(uint32_t{7}))
      .Append(TupleElement(uint32_t{7}));
  Tuple noLabel;
  noLabel.Append(TupleElement(uint32_t{7})).Append(TupleElement(uint64_t{1714559400}));
  auto batch = CallExternal(0, store_->Actor(), &TupleKeyStore::CreateWriteBatch);
  batch->Put(MakeScheduleKey(boost::uuids::uuid{}), fewElements);
  boost::uuids::uuid second{};
  second.data[15] = 1;
  batch->Put(MakeScheduleKey(second), noInterval);
  second.data[15] = 2;
  batch->Put(MakeScheduleKey(second), noLabel);
  CallExternal(0, store_->Actor(), &TupleKeyStore::Commit, batch);

  EXPECT_EQ(client->List(), (std::vector<SnapshotSchedule>{Schedule("daily"), Schedule("weekly", "1w")}));
  EXPECT_EQ(log.Count(3, "Damaged snapshot schedule record under the key (5, 3, "), 3) << log.Joined();
  EXPECT_EQ(log.Count(3, "it is deleted by the label 'broken'"), 1) << log.Joined();
  EXPECT_EQ(log.Count(3, "it is deleted by the label 'Bent'"), 1) << log.Joined();
  const std::string unlabeled = "00000000-0000-0000-0000-000000000002";
  EXPECT_EQ(log.Count(3, "it is deleted by the label '" + unlabeled + "'"), 1) << log.Joined();

  client->Create(Schedule("monthly", "1mo"));
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { client->Create(Schedule("BROKEN")); }),
            "Schedule with that label already exists!");
  EXPECT_EQ(Labels(client->List()), (std::vector<std::string>{"daily", "monthly", "weekly"}));

  client->Delete("Broken");
  client->Delete("bent");
  client->Delete(unlabeled);
  EXPECT_EQ(log.Count(5, "Deleted snapshot schedule '"), 3) << log.Joined();
  EXPECT_EQ(store_->Keys(MakeSchedulesRange()).size(), 3u) << "only the good schedules are left";
  const int reported = log.Count(3, "Damaged snapshot schedule record");
  EXPECT_EQ(Labels(client->List()), (std::vector<std::string>{"daily", "monthly", "weekly"}));
  EXPECT_EQ(log.Count(3, "Damaged snapshot schedule record"), reported) << "nothing damaged is left";
  client->Create(Schedule("broken"));
}

}  // namespace
