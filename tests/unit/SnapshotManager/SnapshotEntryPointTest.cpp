// The authorised entry point: snapshots made, listed and deleted through
// the real snapshot proxy against the hub's snapshot service over the TCP
// transport (a scripted service where a test must see that nothing was
// sent); schedules in the metadata store on LMDB; every authorised operation
// checked before its work and reported only after it succeeded.
#include "KeyStore/SnapshotManager/SnapshotEntryPoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HubSnapshotPeer.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "LogCapture.h"
#include "SnapshotTestSupport.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace snapshot_test;

SnapshotSchedule Daily() {
  SnapshotSchedule schedule;
  schedule.label = "daily";
  schedule.start = 1714559400;
  schedule.interval = SnapshotScheduleInterval::Parse("1d");
  schedule.retention = 7;
  return schedule;
}

std::vector<std::string> LabelsOf(const SnapshotList& list) {
  std::vector<std::string> labels;
  for (const SnapshotInfo& info : list) {
    labels.push_back(std::to_string(info.id) + ":" + info.label);
  }
  return labels;
}

/// A key store that only counts the calls that reach it: for operations
/// that must not touch the store at all.
class CountingStore : public CallableActor<TupleKeyStore> {
 public:
  explicit CountingStore(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    ++*calls_;
    return store_.CreateWriteBatch();
  }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    ++*calls_;
    store_.Commit(std::move(batch));
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    ++*calls_;
    return store_.GetIterator(query);
  }
  void Flush() override { ++*calls_; }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
  TupleMemKeyStore store_;
};

class EntryPointTest : public ::testing::Test {
 protected:
  EntryPointTest() : localSystem_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1)) {
    locking_ = localSystem_.CreateActorOf(localSystem_.GetDispatcher(), "KeyRangeLocking",
                                          [this] { return new LockService(lockScript_); });
    countingStore_ = localSystem_.CreateActorOf(localSystem_.GetDispatcher(), "CountingStore",
                                                [this] { return new CountingStore(storeCalls_); });
    store_ = std::make_unique<StoreHost>(dir_.Path() / "meta");
  }
  ~EntryPointTest() override {
    store_.reset();
    localSystem_.Stop(test_support::kDeadline);
  }

  SnapshotEntryPoint Make(const ActorRef& keyStore) { return Make(keyStore, peer_.Proxy()); }
  SnapshotEntryPoint Make(const ActorRef& keyStore, const ActorRef& snapshots) {
    return SnapshotEntryPoint(authorizer_, snapshots,
                              std::make_unique<SyncSnapshotSchedulerClient>(keyStore, locking_, 3));
  }
  /// The entry point over the hub's real snapshot service.
  SnapshotEntryPoint MakeOnHub() {
    hub_ = std::make_unique<HubSnapshotPeer>(dir_.Path() / "hub");
    return Make(store_->Actor(), hub_->Proxy());
  }

  TempDir dir_;
  SnapshotPeer peer_;
  std::shared_ptr<TokenAuthorizer> authorizer_ = std::make_shared<TokenAuthorizer>();
  std::shared_ptr<LockScript> lockScript_ = std::make_shared<LockScript>();
  std::shared_ptr<std::atomic<int>> storeCalls_ = std::make_shared<std::atomic<int>>(0);
  ActorSystem localSystem_;
  ActorRef locking_;
  ActorRef countingStore_;
  std::unique_ptr<StoreHost> store_;
  std::unique_ptr<HubSnapshotPeer> hub_;
};

TEST_F(EntryPointTest, SnapshotsAreMadeListedAndDeletedThroughTheHubsService) {
  const SnapshotEntryPoint entry = MakeOnHub();
  EXPECT_EQ(LabelsOf(entry.CreateSnapshot(Token("good"), "first")), std::vector<std::string>{"1:first"});
  const SnapshotList afterSecond = entry.CreateSnapshot(Token("good"), "second");
  EXPECT_EQ(LabelsOf(afterSecond), (std::vector<std::string>{"1:first", "2:second"}));
  EXPECT_TRUE(afterSecond.back().IsActive());

  const int checks = authorizer_->Checks();
  EXPECT_EQ(LabelsOf(entry.ListSnapshots()), (std::vector<std::string>{"1:first", "2:second"}));
  EXPECT_EQ(authorizer_->Checks(), checks) << "listing snapshots needs no authorisation";

  EXPECT_EQ(LabelsOf(entry.DeleteSnapshot(Token("good"), 1)), std::vector<std::string>{"2:second"});
  EXPECT_EQ(LabelsOf(entry.ListSnapshots()), std::vector<std::string>{"2:second"});
  EXPECT_EQ(authorizer_->Reports(), (std::vector<std::string>{"CreateSnapshot (\"first\")",
                                                              "CreateSnapshot (\"second\")", "DeleteSnapshot (1)"}));
}

// The snapshot exists once the hub made it: a record that cannot be stored
// afterwards must not tell the caller it failed (who would make it again).
TEST_F(EntryPointTest, AnOperationThatTookEffectSucceedsWhenItsRecordCannotBeStored) {
  LogCapture capture("EntryPointAuthorizer");
  const SnapshotEntryPoint entry = MakeOnHub();
  authorizer_->FailReports();
  EXPECT_EQ(LabelsOf(entry.CreateSnapshot(Token("good"), "first")), std::vector<std::string>{"1:first"});
  EXPECT_EQ(LabelsOf(entry.ListSnapshots()), std::vector<std::string>{"1:first"});
  entry.CreateSchedule(Token("good"), Daily());
  EXPECT_EQ(entry.ListSchedules(Token("good")), std::vector<SnapshotSchedule>{Daily()});
  EXPECT_EQ(capture.Count(4,
                          "The operation CreateSnapshot took effect, but its record could not be stored: "
                          "Telemetry records could not be stored"),
            1)
      << capture.Joined();
  EXPECT_EQ(capture.Count(4, "The operation CreateSnapshotSchedule took effect"), 1) << capture.Joined();
  EXPECT_TRUE(authorizer_->Reports().empty());
}

TEST_F(EntryPointTest, SchedulesAreKeptInTheMetadataStoreAndReported) {
  const SnapshotEntryPoint entry = Make(store_->Actor());
  entry.CreateSchedule(Token("good"), Daily());
  EXPECT_EQ(entry.ListSchedules(Token("good")), std::vector<SnapshotSchedule>{Daily()});
  EXPECT_EQ(authorizer_->EmptyReports(), 1) << "a listing reports an empty record";
  entry.DeleteSchedule(Token("good"), "DAILY");
  EXPECT_TRUE(entry.ListSchedules(Token("good")).empty());
  EXPECT_EQ(authorizer_->Reports(),
            (std::vector<std::string>{"CreateSnapshotSchedule (\"daily\", 1714559400, \"1d\", 7)",
                                      "DeleteSnapshotSchedule (\"DAILY\")"}));
  EXPECT_TRUE(peer_.Script().Requests().empty()) << "schedules never reach the snapshot service";
}

// Every authorised operation, with a wrong token and with a password the
// authorizer does not take: refused before anything is sent, locked,
// read or written, and nothing is reported.
TEST_F(EntryPointTest, RefusedCredentialsStopEveryOperationBeforeItsWork) {
  const SnapshotEntryPoint entry = Make(countingStore_);
  struct Operation {
    std::string name;
    std::function<void(const AuthorizationParams&)> run;
  };
  const std::vector<Operation> operations = {
      {"ListSchedules", [&](const AuthorizationParams& c) { entry.ListSchedules(c); }},
      {"CreateSnapshot", [&](const AuthorizationParams& c) { entry.CreateSnapshot(c, "x"); }},
      {"DeleteSnapshot", [&](const AuthorizationParams& c) { entry.DeleteSnapshot(c, 1); }},
      {"CreateSchedule", [&](const AuthorizationParams& c) { entry.CreateSchedule(c, Daily()); }},
      {"DeleteSchedule", [&](const AuthorizationParams& c) { entry.DeleteSchedule(c, "daily"); }},
  };
  const std::vector<AuthorizationParams> refused = {
      Token("bad"), Token(""), AuthorizationParams(PasswordAuthorization{SecureString("good")})};
  for (const Operation& operation : operations) {
    for (const AuthorizationParams& credentials : refused) {
      SCOPED_TRACE(operation.name);
      EXPECT_EQ(WrappedMessageOf<UnauthorizedException>([&] { operation.run(credentials); }),
                "Invalid workspace access token");
    }
  }
  EXPECT_EQ(authorizer_->Checks(), static_cast<int>(operations.size() * refused.size()));
  EXPECT_EQ(storeCalls_->load(), 0);
  EXPECT_TRUE(lockScript_->Calls().empty());
  EXPECT_TRUE(peer_.Script().Requests().empty());
  EXPECT_TRUE(authorizer_->Reports().empty());
  EXPECT_EQ(authorizer_->EmptyReports(), 0);
}

TEST_F(EntryPointTest, FailedWorkReachesTheCallerAndIsNotReported) {
  const SnapshotEntryPoint entry = MakeOnHub();
  try {
    entry.CreateSnapshot(Token("good"), "bad!");
    ADD_FAILURE() << "the service's refusal did not reach the caller";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid snapshot label"), std::string::npos) << e.what();
  }
  try {
    entry.DeleteSnapshot(Token("good"), 42);
    ADD_FAILURE() << "deleting an unknown snapshot did not fail";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Snapshot does not exist"), std::string::npos) << e.what();
  }
  entry.CreateSchedule(Token("good"), Daily());
  SnapshotSchedule again = Daily();
  again.label = "Daily";
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { entry.CreateSchedule(Token("good"), again); }),
            "Schedule with that label already exists!");
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { entry.DeleteSchedule(Token("good"), "weekly"); }),
            "Schedule with that label does not exist!");
  EXPECT_EQ(authorizer_->Reports(),
            std::vector<std::string>{"CreateSnapshotSchedule (\"daily\", 1714559400, \"1d\", 7)"});
}

}  // namespace
