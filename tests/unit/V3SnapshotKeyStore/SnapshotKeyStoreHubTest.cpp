// The V3 snapshot key store as a client's "GlobalKeystore" against the hub
// for tests: its own synchroniser, key-store proxy and snapshot proxy over the
// real TCP transport with TLS on 127.0.0.1, the hub's snapshot service
// keeping the V3 snapshot records in its key store, and another client
// writing data (and, where a test says so, snapshot records of its own).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "HubKeyStoreClient.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotManagerClient.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreAtomicCounter.h"
#include "SnapshotClientTestSupport.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace snapshot_client_test;
using Entry = SnapshotObservable::SnapshotEntry;

// The hub, the writer and the hub clients are all given this same value, so they work on one key
// store.
constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

TupleRange AllKeys() {
  Tuple begin;
  begin.Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement::Max());
  return TupleRange(begin.GetRange(), end.GetRange());
}

class SnapshotKeyStoreHubTest : public ::testing::Test {
 protected:
  // The hub has to run first: the writer connects to it, and the network client needs its CA
  // certificate and port.
  SnapshotKeyStoreHubTest() {
    TestHub::HubOptions options;
    // The versioned key store is the kelsum's store on key stack 1 only.
    options.keyStackVersion = KeyStackV1;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.v3Snapshots = true;
    hub_ = std::make_unique<TestHub::Hub>(options);
    writer_ = std::make_unique<TestHub::KeyStoreClient>(*hub_, kKelsum, 1, dir_.Path() / "writer");
    network_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
  }
  // The actor system stops first, while the hub its proxies talk to is still up. The writer closes
  // next. The hub itself goes afterwards through member order, and dir_, declared first, is
  // removed last, when nothing uses its files any more.
  ~SnapshotKeyStoreHubTest() override {
    network_->System().Stop(test_support::kDeadline);
    writer_.reset();
  }

  /// The snapshot client: node 2, its store in LMDB with the physical keys
  /// `prepare` leaves there, and the proxy of the hub's snapshot service.
  void StartClient(const std::function<void(V3::ConsistentKeyStore&)>& prepare) {
    ActorSystem& system = network_->System();
    ActorRef service = network_->Service("SnapshotService");
    // The factory captures the service reference by value, since it may run after StartClient has
    // left this scope.
    ActorRef proxy = system.CreateActorOf(system.GetDispatcher(), "SnapshotProxy",
                                          [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
    auto consistent = OpenConsistentStore(dir_.Path() / "client");
    // Runs before the store actor exists, so the physical keys are already in place when the
    // snapshot manager opens.
    prepare(*consistent);
    // Kept so that tests can count physical keys directly, past the actor.
    consistent_ = consistent;
    local_ = system.CreateActorOf(system.GetDispatcher(), "GlobalKeystore", [consistent, proxy] {
      auto store = MakeVersionedStore(consistent, 2);
      // The manager takes a plain pointer to the versioned store, so it must be built before the
      // store is moved on the next line. Moving a unique_ptr leaves the object where it is, so the
      // pointer stays good inside the snapshot store, which then owns both.
      auto manager = std::make_unique<V3::SnapshotManagerClient>(proxy, store.get(), IsSnapKey, 5000);
      return new V3::SnapshotKeyStore(std::move(store), std::move(manager), nullptr, IsSnapKey);
    });
    ActorRef hubStore = network_->Service("KeyStoreService");
    ActorRef remote = system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore", [hubStore] {
      return V3::CreateKeyStoreProxy(hubStore, nullptr, nullptr);
    });
    ActorRef local = local_;
    sync_ = system.CreateActorOf(system.GetDispatcher(), "KeyStoreSynchronizer", [local, remote] {
      V3::KeyStoreSynchronizerParams params;
      params.localStore = local;
      params.remoteStore = remote;
      // Must be the same node number that MakeVersionedStore was given above.
      params.ownNode = 2;
      params.prioritySpaces = {1, 6, 7};
      return new V3::KeyStoreSynchronizer(std::move(params));
    });
  }

  // Writes to the writer's own store alone; the hub sees nothing before the next writer_->Sync().
  // Each commit takes the next counter of node 1, which the expected versions in the tests count
  // on. An empty value means a deletion.
  void WriterCommit(const Tuple& key, const std::optional<Tuple>& value) {
    auto batch = CallExternal(0, writer_->Local(), &TupleKeyStore::CreateWriteBatch);
    if (value) {
      batch->Put(key, *value);
    } else {
      batch->Delete(key);
    }
    CallExternal(0, writer_->Local(), &TupleKeyStore::Commit, batch);
  }

  // The order matters: the writer has to exchange with the hub first, or the client would
  // synchronise against a hub that lacks the latest commits.
  void SyncAll() {
    writer_->Sync();
    CallExternal(0, sync_, &SynchronizerControl::Synchronize);
  }

  // Passing kNoSnapshotId reads the live state, any other id the state of that snapshot.
  // Collecting into a map drops the order, so these tests check content and not sequence.
  std::map<std::string, std::string> Read(uint32_t snapshot) {
    std::map<std::string, std::string> pairs;
    auto it = CallExternal(0, local_, &TupleKeyStore::GetIterator, KeyRangeQuery(AllKeys(), snapshot));
    for (; it->IsValid(); it->MoveNext()) {
      pairs[it->GetKey().ToString()] = it->GetValue().ToString();
    }
    return pairs;
  }

  TempDir dir_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::KeyStoreClient> writer_;
  std::unique_ptr<TestHub::HubClient> network_;
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorRef local_;
  ActorRef sync_;
};

TEST_F(SnapshotKeyStoreHubTest, ASnapshotArrivesThroughTheHubIsReadAsTakenAndLeavesWithItsKeys) {
  // The writer's node 1: a at 1, the record of snapshot 7 covering it at 2,
  // a's change at 3.
  SnapshotInfo record = Record(7, 0);
  // The version from Record is replaced, because the data comes from node 1 here. Counter 1 covers
  // the first write of a, but neither the record itself (2) nor the change of a (3).
  record.version = VersionVector();
  record.version.Add(Version(1, 1));
  StartClient([](V3::ConsistentKeyStore& store) {
    // The snapshot's copy of a, as synchronisation leaves it on the client.
    const Tuple key = V3::MakeTaggedKey(7, SnapKey("a"), Version(1, 3), Version(1, 1), KeyStoreOperation::Put);
    store.Put(key.GetRange(), Text("first").GetRange(), std::nullopt);
  });
  const auto told = std::make_shared<Inbox<Entry>>();
  // Registered before anything is committed, so the arrival of the snapshot cannot be missed and
  // At(0) is sure to be it.
  CallExternal(0, local_, &SnapshotObservable::RegisterSnapshotHandler,
               std::shared_ptr<SnapshotObservable::Handler>(std::make_shared<RecordingHandler>(told)));

  WriterCommit(SnapKey("a"), Text("first"));
  WriterCommit(MakeSnapshotKey(7), V3::SnapshotKvHelper().EncodeSnapshotValue(record));
  WriterCommit(SnapKey("a"), Text("second"));
  SyncAll();

  // The handler is told independently of the synchronise call, so the test waits for the entry and
  // does not read the inbox at once.
  ASSERT_TRUE(told->WaitFor(1));
  EXPECT_EQ(told->At(0).info.id, 7u);
  EXPECT_TRUE(told->At(0).synced) << "its versions came with it";
  EXPECT_EQ(Read(kNoSnapshotId).at(SnapKey("a").ToString()), Text("second").ToString());
  // Exactly one pair: the record of snapshot 7 is an ordinary key too, but its counter 2 lies
  // beyond the snapshot's version.
  EXPECT_EQ(Read(7), (std::map<std::string, std::string>{{SnapKey("a").ToString(), Text("first").ToString()}}));
  EXPECT_EQ(CountPhysical(*consistent_, 7), 1u);

  // This is the writer's fourth commit, hence the sync time of 4 expected for node 1 at the end of
  // the test.
  WriterCommit(MakeSnapshotKey(7), std::nullopt);
  SyncAll();
  ASSERT_TRUE(told->WaitFor(2));
  EXPECT_EQ(told->At(1).info.state, static_cast<uint8_t>(SnapshotState::DELETED));
  EXPECT_EQ(CountPhysical(*consistent_, 7), 0u) << "the deleted snapshot's keys are gone";
  EXPECT_EQ(CallExternal(0, local_, &V3::KeyStoreUpdater::GetSyncTime).Get(1), 4u)
      << "the deletion was applied in full";
}

/// The ids and labels of a list, "1:label" each.
std::vector<std::string> Ids(const SnapshotList& list) {
  std::vector<std::string> ids;
  for (const SnapshotInfo& info : list) {
    ids.push_back(std::to_string(info.id) + ":" + info.label);
  }
  return ids;
}

TEST_F(SnapshotKeyStoreHubTest, TheClientMakesListsAndDeletesSnapshotsThroughTheHubAndHearsThemArrive) {
  WriterCommit(SnapKey("a"), Text("first"));
  writer_->Sync();
  // A snapshot the hub holds before the client starts: the client loads it
  // when it opens, not yet synced.
  ActorRef hubSnapshots = network_->Service("SnapshotService");
  // The client's own store does not run yet, so a second proxy talks to the hub's snapshot service
  // directly.
  ActorRef otherProxy = network_->System().CreateActorOf(
      network_->System().GetDispatcher(), "OtherSnapshotProxy",
      [hubSnapshots] { return CreateSnapshotProxy(hubSnapshots, nullptr, nullptr); });
  const SnapshotList before =
      CallExternal(0, otherProxy, &SnapshotManagerBase::CreateSnapshot, std::string("before"));
  ASSERT_EQ(Ids(before), (std::vector<std::string>{"1:before"}));
  EXPECT_EQ(before[0].state, static_cast<uint8_t>(SnapshotState::ACTIVE));
  // The writer has made and synchronised a single commit, so the hub stood at counter 1 of node 1.
  EXPECT_EQ(before[0].version.GetCounterOf(1), 1u) << "it covers what the hub held";
  StartClient([](V3::ConsistentKeyStore& store) {
    // Snapshot 1's copy of a, as synchronisation leaves it on the client.
    const Tuple key = V3::MakeTaggedKey(1, SnapKey("a"), Version(1, 3), Version(1, 1), KeyStoreOperation::Put);
    // Gives snapshot 1 a physical key on the client, so that its later deletion has something to
    // remove.
    store.Put(key.GetRange(), Text("first").GetRange(), std::nullopt);
  });
  const auto told = std::make_shared<Inbox<Entry>>();
  const auto entries =
      CallExternal(0, local_, &SnapshotObservable::RegisterSnapshotHandler,
                   std::shared_ptr<SnapshotObservable::Handler>(std::make_shared<RecordingHandler>(told)));
  // Registration returns the snapshots already known, so a handler that comes late still learns of
  // those loaded at opening.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].info.id, 1u);
  EXPECT_FALSE(entries[0].synced) << "the client has not received its data yet";

  // The blanks around the label test the trimming. The call goes through the client's store to the
  // hub, whose answer is the complete list after the creation.
  const SnapshotList created =
      CallExternal(0, local_, &SnapshotManagerBase::CreateSnapshot, std::string("  nightly "));
  EXPECT_EQ(Ids(created), (std::vector<std::string>{"1:before", "2:nightly"}))
      << "trimmed, the next id, newest last";
  EXPECT_EQ(Ids(CallExternal(0, local_, &SnapshotManagerBase::ListSnapshots)), Ids(created));
  SyncAll();
  // Two messages are due: snapshot 1, known before, turns synced, and snapshot 2 arrives for the
  // first time.
  ASSERT_TRUE(told->WaitFor(2));
  EXPECT_EQ(told->At(0).info.id, 1u);
  EXPECT_TRUE(told->At(0).synced);
  EXPECT_EQ(told->At(1).info.id, 2u);
  EXPECT_EQ(told->At(1).info.label, "nightly");
  EXPECT_TRUE(told->At(1).synced);

  // The hub's answer lacks snapshot 1 at once, while the client keeps its physical keys until the
  // deletion comes in by synchronisation. The count of 1 below pins down that gap.
  EXPECT_EQ(Ids(CallExternal(0, local_, &SnapshotManagerBase::DeleteSnapshot, uint32_t{1})),
            (std::vector<std::string>{"2:nightly"}));
  ASSERT_EQ(CountPhysical(*consistent_, 1), 1u) << "the keys go when the deletion arrives";
  SyncAll();
  ASSERT_TRUE(told->WaitFor(3));
  EXPECT_EQ(told->At(2).info.id, 1u);
  EXPECT_EQ(told->At(2).info.state, static_cast<uint8_t>(SnapshotState::DELETED));
  EXPECT_EQ(CountPhysical(*consistent_, 1), 0u);

  // The hub's refusals reach the client's caller with their texts.
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { CallExternal(0, local_, &SnapshotManagerBase::DeleteSnapshot, uint32_t{1}); }),
            std::string("Snapshot does not exist"));
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { CallExternal(0, local_, &SnapshotManagerBase::CreateSnapshot, std::string("no/slash")); }),
            std::string("Invalid snapshot label (allowed chars: a-z, A-Z, 0-9, '-_ ()', max size 40)."));
  // Neither refusal may have changed the list.
  EXPECT_EQ(Ids(CallExternal(0, local_, &SnapshotManagerBase::ListSnapshots)),
            (std::vector<std::string>{"2:nightly"}));
}

TEST_F(SnapshotKeyStoreHubTest, TheHubsV3SnapshotsKeepTheirIdsAcrossARestartAndFollowItsSettings) {
  // Takes the client as a parameter because the test needs a proxy twice, once for each hub it
  // runs against.
  const auto proxyOf = [](TestHub::HubClient& client) {
    ActorRef service = client.Service("SnapshotService");
    return client.System().CreateActorOf(client.System().GetDispatcher(), "AnotherSnapshotProxy",
                                         [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
  };
  ActorRef proxy = proxyOf(*network_);
  CallExternal(0, proxy, &SnapshotManagerBase::CreateSnapshot, std::string("one"));
  CallExternal(0, proxy, &SnapshotManagerBase::CreateSnapshot, std::string("two"));
  CallExternal(0, proxy, &SnapshotManagerBase::DeleteSnapshot, uint32_t{2});
  // Everything that uses the first hub is let go before the hub itself, and the hub must be gone
  // before a second one opens the same state directory.
  proxy.reset();
  network_->System().Stop(test_support::kDeadline);
  writer_.reset();
  hub_.reset();

  TestHub::HubOptions options;
  // The versioned key store is the kelsum's store on key stack 1 only.
  options.keyStackVersion = KeyStackV1;
  // The same directory as in the fixture, so the second hub starts from the records and ids the
  // first one left.
  options.stateDirectory = dir_.Path() / "hub";
  options.v3Snapshots = true;
  // Set just for the second run; it forbids deleting snapshot "one", which the first hub created
  // without any protection.
  options.protectedSnapshotId = 1;
  hub_ = std::make_unique<TestHub::Hub>(options);
  network_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
  proxy = proxyOf(*network_);
  // Ids 1 and 2 were given out before the restart and 2 was deleted. Taking the highest remaining
  // id plus one would give 2 again, so the expected 3 shows that the last id survives on its own.
  EXPECT_EQ(Ids(CallExternal(0, proxy, &SnapshotManagerBase::CreateSnapshot, std::string("three"))),
            (std::vector<std::string>{"1:one", "3:three"}))
      << "an id is never handed out twice";
  // A protected snapshot is refused with InvalidStateException, whereas an unknown id gives
  // InvalidArgumentException, so callers can tell the two apart.
  EXPECT_EQ(MessageOf<InvalidStateException>(
                [&] { CallExternal(0, proxy, &SnapshotManagerBase::DeleteSnapshot, uint32_t{1}); }),
            std::string("Snapshot is protected"));
}

}  // namespace
