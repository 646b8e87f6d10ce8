// The V3 snapshot manager of a client, run on an actor of its own over a real
// LMDB store, talking through the real snapshot proxy to a scripted snapshot
// service, with snapshot records arriving from a hub-side store the way the
// synchroniser carries them.
#include "KeyStore/V3/SnapshotKeyStore/SnapshotManagerClient.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "CallableTestSupport.h"
#include "LogCapture.h"
#include "SnapshotClientTestSupport.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace snapshot_client_test;
using Entry = SnapshotObservable::SnapshotEntry;

class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Run(std::function<void()> work) = 0;
};

/// Plays the owning snapshot key store: runs the test's work in its turn and
/// passes the manager's own delayed checks on to it.
class Host : public CallableActor<Runner, V3::SnapshotControl> {
 public:
  Host(V3::SnapshotManagerClient* manager, std::shared_ptr<Inbox<int>> checks)
      : manager_(manager), checks_(std::move(checks)) {}
  void Run(std::function<void()> work) override { work(); }
  void CheckSnapshots() override {
    manager_->CheckSnapshots();
    checks_->Add(1);
  }
  std::unique_ptr<KeyStoreIterator> GetSnapshotIterator(const KeyRange&) override {
    ORVIK_THROW(NotImplementedException("This operation is not implemented."));
  }

 private:
  V3::SnapshotManagerClient* manager_;
  std::shared_ptr<Inbox<int>> checks_;
};

class SnapshotManagerClientTest : public SnapshotServiceFixture {
 protected:
  void SetUp() override { Build(5000); }

  ~SnapshotManagerClientTest() override { system_.Stop(test_support::kDeadline); }

  void Build(int64_t checkIntervalMs) {
    consistent_ = OpenConsistentStore(dir_.Path() / "client");
    store_ = MakeVersionedStore(consistent_, 1);
    store_->Start();
    manager_ = std::make_unique<V3::SnapshotManagerClient>(proxy_, store_.get(), IsSnapKey, 5000, checkIntervalMs);
    host_ =
        system_.CreateActorOf(system_.GetDispatcher(), "Host", [this] { return new Host(manager_.get(), checks_); });
  }

  /// Runs `work` in the host's turn, bounded (FinishRunnerCall); the
  /// helpers below pass their caller's line on.
  void Run(std::function<void()> work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, host_, &Runner::Run, std::move(work)), system_, host_, file,
                                    line);
  }

  /// Carries what the hub has and the client lacks, in the host's turn.
  void Sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    VersionVector end;
    auto updates = hub_.Fetch(known_, end);
    Run([&] { store_->ApplyUpdates(*updates, known_, end); }, file, line);
  }

  void Commit(const Tuple& key, const Tuple& value, const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) {
    Run(
        [&] {
          auto batch = store_->CreateWriteBatch();
          batch->Put(key, value);
          store_->Commit(batch);
        },
        file, line);
  }

  std::vector<Entry> Register(std::shared_ptr<SnapshotObservable::Handler> handler,
                              const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::vector<Entry> entries;
    Run([&] { entries = manager_->RegisterSnapshotHandler(handler); }, file, line);
    return entries;
  }

  std::vector<uint32_t> Ids(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::vector<uint32_t> ids;
    Run([&] { ids = manager_->GetSnapshotIds(); }, file, line);
    return ids;
  }

  std::set<uint32_t> Pending(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::set<uint32_t> pending;
    Run([&] { pending = manager_->GetPendingSnapshots(); }, file, line);
    return pending;
  }

  void Update(uint8_t operation, const SnapshotInfo& info, const SnapshotInfo* previous = nullptr,
              const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    const Tuple key = MakeSnapshotKey(info.id);
    const Tuple value = operation == 1 ? V3::SnapshotKvHelper().EncodeSnapshotValue(info) : Tuple();
    const Tuple before = previous != nullptr ? V3::SnapshotKvHelper().EncodeSnapshotValue(*previous) : Tuple();
    Run([&] { manager_->OnRemoteSnapshotUpdate(operation, key, value, before); }, file, line);
  }

  std::shared_ptr<Inbox<int>> checks_ = std::make_shared<Inbox<int>>();
  std::shared_ptr<Inbox<Entry>> told_ = std::make_shared<Inbox<Entry>>();
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  std::unique_ptr<V3::VersionedKeyStore> store_;
  std::unique_ptr<V3::SnapshotManagerClient> manager_;
  ActorRef host_;
  VersionVector known_;
};

// ---- Calls passed on to the snapshot service ---------------------------------

TEST_F(SnapshotManagerClientTest, CallsGoToTheServiceAndReturnItsListUnchanged) {
  script_->Set({Record(2, 1), Record(4, 1, 1, "nightly")});
  SnapshotList created;
  SnapshotList deleted;
  SnapshotList listed;
  Run([&] {
    created = manager_->CreateSnapshot("nightly");
    deleted = manager_->DeleteSnapshot(2);
    listed = manager_->ListSnapshots();
  });
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created.back().label, "nightly");
  EXPECT_EQ(created.back().version.Get(0), 1u);
  EXPECT_EQ(deleted, created);
  EXPECT_EQ(listed, created);
  EXPECT_TRUE(Ids().empty()) << "the own list changes only through synchronisation";

  const auto requests = script_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].type(), CREATE_SNAPSHOT_REQUEST);
  EXPECT_EQ(requests[0].label(), "nightly");
  EXPECT_EQ(requests[1].type(), DELETE_SNAPSHOT_REQUEST);
  EXPECT_EQ(requests[1].snapshotid(), 2u);
  EXPECT_EQ(requests[2].type(), LIST_SNAPSHOTS_REQUEST);
}

TEST_F(SnapshotManagerClientTest, FailuresAndUnservedCallsReachTheCaller) {
  script_->Fail("hub refuses");
  const auto refused = ThrownBy<std::exception>([&] { Run([&] { manager_->CreateSnapshot("x"); }); });
  EXPECT_NE(refused.message.find("hub refuses"), std::string::npos) << refused.message;

  const auto scheduled = ThrownBy<NotImplementedException>(
      [&] { Run([&] { manager_->CreateScheduledSnapshot("x", boost::uuids::uuid{}); }); });
  EXPECT_EQ(scheduled.message, "This operation is not implemented.");
  const auto stats = ThrownBy<NotImplementedException>([&] { Run([&] { manager_->GetSnapshotStats(); }); });
  EXPECT_EQ(stats.message, "This operation is not implemented.");

  const auto outside = ThrownBy<InternalErrorException>([&] { manager_->ListSnapshots(); });
  EXPECT_EQ(outside.message, "Async/Await call outside the context of a resumable actor.");
  EXPECT_EQ(script_->Requests().size(), 1u) << "nothing sent for the unserved calls";
}

// ---- Opening: the list, its synced state, the first check ------------------------

TEST_F(SnapshotManagerClientTest, OpenLoadsTheListAndKnowsWhichSnapshotsAreSynced) {
  hub_.Put(LiveKey("a"), Text("1"));
  hub_.Put(LiveKey("b"), Text("2"));
  Sync();
  ASSERT_EQ(hub_.Counter(), 2u);
  script_->Set({Record(3, 2), Record(5, 9), Record(7, 1, 2)});
  LogCapture log("SnapshotManagerClient");
  Run([&] { manager_->Open(); });

  EXPECT_EQ(Ids(), (std::vector<uint32_t>{3, 5, 7}));
  EXPECT_EQ(Pending(), (std::set<uint32_t>{5, 7})) << "not covered yet, or not ACTIVE";
  const auto entries = Register(std::make_shared<RecordingHandler>(told_));
  ASSERT_EQ(entries.size(), 2u) << "only ACTIVE records are entries";
  EXPECT_EQ(entries[0].info.id, 3u);
  EXPECT_TRUE(entries[0].synced);
  EXPECT_EQ(entries[1].info.id, 5u);
  EXPECT_FALSE(entries[1].synced);
  EXPECT_EQ(log.Count("Synced snapshots: 1, out of 3 in total."), 1) << log.Joined();
  EXPECT_EQ(log.Count("fully synced"), 0) << "synced at Open is not news: " << log.Joined();
  EXPECT_EQ(told_->Size(), 0u);
}

TEST_F(SnapshotManagerClientTest, AnOpenThatCannotReachTheServiceFailsButKeepsSnapshotsReadOnly) {
  script_->Fail("service down");
  EXPECT_THROW(Run([&] { manager_->Open(); }), InvalidStateWithErrorException);
  const auto refused = ThrownBy<SnapshotException>([&] { Commit(SnapKey("k"), Text("v")); });
  EXPECT_EQ(refused.message, "Snapshots are read-only.");
}

TEST_F(SnapshotManagerClientTest, ASnapshotIsReportedSyncedOnceWhenTheSyncTimeCoversIt) {
  system_.StopActor(host_, std::chrono::seconds(10));
  manager_.reset();
  manager_ = std::make_unique<V3::SnapshotManagerClient>(proxy_, store_.get(), IsSnapKey, 5000, 5);
  host_ =
      system_.CreateActorOf(system_.GetDispatcher(), "Host2", [this] { return new Host(manager_.get(), checks_); });
  script_->Set({Record(5, 3)});
  Run([&] { manager_->Open(); });
  LogCapture log("SnapshotManagerClient");
  const auto second = std::make_shared<Inbox<Entry>>();
  Register(std::make_shared<RecordingHandler>(told_));
  Register(std::make_shared<RecordingHandler>(second));
  ASSERT_TRUE(checks_->WaitFor(1)) << "the check repeats by itself";
  EXPECT_EQ(told_->Size(), 0u);

  for (int n = 0; n < 3; ++n) {
    hub_.Put(LiveKey("k" + std::to_string(n)), Text("v"));
  }
  Sync();
  ASSERT_TRUE(told_->WaitFor(1));
  ASSERT_TRUE(second->WaitFor(1)) << "every observer is told";
  EXPECT_EQ(told_->At(0).info.id, 5u);
  EXPECT_TRUE(told_->At(0).synced);
  const size_t checksSoFar = checks_->Size();
  ASSERT_TRUE(checks_->WaitFor(checksSoFar + 2));
  EXPECT_EQ(told_->Size(), 1u) << "reported exactly once";
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(log.Count("Snapshot 5 fully synced"), 1) << log.Joined();
}

// ---- Synchronised changes of the records ---------------------------------------------

TEST_F(SnapshotManagerClientTest, WrittenRecordsKeepIdOrderAndRemovedOnesAreReportedDeleted) {
  script_->Set({Record(5, 50), Record(9, 90)});
  Run([&] { manager_->Open(); });
  Register(std::make_shared<RecordingHandler>(told_));

  Update(1, Record(6, 60));
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{5, 6, 9})) << "inserted in id order";
  SnapshotInfo renamed = Record(5, 50, 1, "renamed");
  Update(1, renamed);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{5, 6, 9})) << "replaced in place";

  const SnapshotInfo gone = Record(4, 40);
  Update(2, gone, &gone);
  Update(2, Record(9, 90), &renamed);
  Update(7, Record(6, 60));
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{5, 6})) << "an unknown operation changes nothing";
  EXPECT_EQ(Pending(), (std::set<uint32_t>{5, 6}));

  ASSERT_EQ(told_->Size(), 4u);
  struct Expected {
    uint32_t id;
    uint8_t state;
    std::string label;
  };
  const std::vector<Expected> expected = {{6, 1, "snap 6"}, {5, 1, "renamed"}, {4, 3, "snap 4"}, {9, 3, "renamed"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(told_->At(i).info.id, expected[i].id);
    EXPECT_EQ(told_->At(i).info.state, expected[i].state);
    EXPECT_EQ(told_->At(i).info.label, expected[i].label);
    EXPECT_FALSE(told_->At(i).synced);
  }

  const Tuple key = MakeSnapshotKey(8);
  EXPECT_THROW(Run([&] { manager_->OnRemoteSnapshotUpdate(1, key, Text("not a record"), Tuple()); }),
               std::out_of_range);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{5, 6})) << "a record that does not decode changes nothing";
}

TEST_F(SnapshotManagerClientTest, AHandlerIsKeptOnceAndDeregisteredOnlyWhenEqual) {
  script_->Set({});
  Run([&] { manager_->Open(); });
  const auto handler = std::make_shared<RecordingHandler>(told_, 1);
  Register(handler);
  Register(std::make_shared<RecordingHandler>(told_, 1));
  Run([&] { manager_->DeregisterSnapshotHandler(std::make_shared<RecordingHandler>(told_, 2)); });
  Update(1, Record(3, 30));
  EXPECT_EQ(told_->Size(), 1u) << "one registration, still in place";

  Run([&] { manager_->DeregisterSnapshotHandler(std::make_shared<RecordingHandler>(told_, 1)); });
  Update(1, Record(4, 40));
  EXPECT_EQ(told_->Size(), 1u);
  EXPECT_EQ(Pending(), (std::set<uint32_t>{3, 4})) << "without observers the pending set still follows";
}

// ---- Read-only snapshot keys and the removal of a deleted snapshot's keys ----------------

TEST_F(SnapshotManagerClientTest, LocalWritesOfSnapshotKeysAreRefused) {
  Run([&] { manager_->Open(); });
  Commit(LiveKey("live"), Text("ok"));
  const auto refused = ThrownBy<SnapshotException>([&] { Commit(SnapKey("frozen"), Text("no")); });
  EXPECT_EQ(refused.message, "Snapshots are read-only.");
  std::vector<std::string> keys;
  Run([&] {
    for (auto it = store_->GetIterator(KeyRangeQuery(TupleRange(), kNoSnapshotId)); it->IsValid(); it->MoveNext()) {
      keys.push_back(it->GetKey().ToString());
    }
  });
  EXPECT_EQ(keys, (std::vector<std::string>{LiveKey("live").ToString()})) << "the refused write left nothing";
}

TEST_F(SnapshotManagerClientTest, TheHubDeletingARecordRemovesOnlyThatSnapshotsKeys) {
  system_.StopActor(host_, std::chrono::seconds(10));
  store_->Stop(true);
  for (int n = 0; n < 3; ++n) {
    PutPhysical(*consistent_, 4, SnapKey("k" + std::to_string(n)), Text("old"), 1);
    PutPhysical(*consistent_, 5, SnapKey("k" + std::to_string(n)), Text("older"), 1);
  }
  manager_.reset();
  consistent_.reset();
  Build(5000);
  script_->Set({});
  Run([&] { manager_->Open(); });

  hub_.WriteRecord(Record(4, 1));
  hub_.WriteRecord(Record(5, 1));
  Sync();
  EXPECT_EQ(CountPhysical(*consistent_, 4), 3u) << "a written record removes nothing";

  hub_.DeleteRecord(4);
  Sync();
  EXPECT_EQ(CountPhysical(*consistent_, 4), 0u);
  EXPECT_EQ(CountPhysical(*consistent_, 5), 3u) << "other snapshots keep theirs";
  Run([&] { EXPECT_EQ(store_->GetSyncTime().Get(0), hub_.Counter()) << "the deletion was applied in full"; });
}

}  // namespace
