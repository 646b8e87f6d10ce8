// The V3 snapshot key store as a client's "GlobalKeystore" against the hub
// for tests: its own synchroniser and key-store proxy over the real TCP
// transport with TLS on 127.0.0.1, and another client writing the snapshot
// records into the hub the way the hub's snapshot side would. The snapshot
// service itself is still scripted in the client's actor system.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "HubKeyStoreClient.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotManagerClient.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreAtomicCounter.h"
#include "SnapshotClientTestSupport.h"
#include "TestHub.h"

namespace {

using namespace snapshot_client_test;
using Entry = SnapshotObservable::SnapshotEntry;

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
  SnapshotKeyStoreHubTest() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    writer_ = std::make_unique<TestHub::KeyStoreClient>(*hub_, kKelsum, 1, dir_.Path() / "writer");
    network_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
  }
  ~SnapshotKeyStoreHubTest() override {
    network_->System().Stop(std::chrono::seconds(30));
    writer_.reset();
  }

  /// The snapshot client: node 2, its store in LMDB with the physical keys
  /// `prepare` leaves there, the scripted snapshot service and the proxy.
  void StartClient(const std::function<void(V3::ConsistentKeyStore&)>& prepare) {
    ActorSystem& system = network_->System();
    ActorRef service = system.CreateActorOf(system.GetDispatcher(), "SnapshotService",
                                            [this] { return new ScriptedSnapshotService(script_); });
    ActorRef proxy = system.CreateActorOf(system.GetDispatcher(), "SnapshotProxy",
                                          [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
    auto consistent = OpenConsistentStore(dir_.Path() / "client");
    prepare(*consistent);
    consistent_ = consistent;
    local_ = system.CreateActorOf(system.GetDispatcher(), "GlobalKeystore", [consistent, proxy] {
      auto store = MakeVersionedStore(consistent, 2);
      auto manager = std::make_unique<V3::SnapshotManagerClient>(proxy, store.get(), IsSnapKey, 5000);
      return new V3::SnapshotKeyStore(std::move(store), std::move(manager), nullptr, IsSnapKey);
    });
    ActorRef hubStore = network_->Service("KeyStoreService");
    ActorRef remote = system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore",
                                           [hubStore] { return V3::CreateKeyStoreProxy(hubStore, nullptr, nullptr); });
    ActorRef local = local_;
    sync_ = system.CreateActorOf(system.GetDispatcher(), "KeyStoreSynchronizer", [local, remote] {
      V3::KeyStoreSynchronizerParams params;
      params.localStore = local;
      params.remoteStore = remote;
      params.ownNode = 2;
      params.prioritySpaces = {1, 6, 7};
      return new V3::KeyStoreSynchronizer(std::move(params));
    });
  }

  void WriterCommit(const Tuple& key, const std::optional<Tuple>& value) {
    auto batch = CallExternal(0, writer_->Local(), &TupleKeyStore::CreateWriteBatch);
    if (value) {
      batch->Put(key, *value);
    } else {
      batch->Delete(key);
    }
    CallExternal(0, writer_->Local(), &TupleKeyStore::Commit, batch);
  }

  void SyncAll() {
    writer_->Sync();
    CallExternal(0, sync_, &SynchronizerControl::Synchronize);
  }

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
  std::shared_ptr<ServiceScript> script_ = std::make_shared<ServiceScript>();
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorRef local_;
  ActorRef sync_;
};

TEST_F(SnapshotKeyStoreHubTest, ASnapshotArrivesThroughTheHubIsReadAsTakenAndLeavesWithItsKeys) {
  // The writer's node 1: a at 1, the record of snapshot 7 covering it at 2,
  // a's change at 3.
  SnapshotInfo record = Record(7, 0);
  record.version = VersionVector();
  record.version.Add(Version(1, 1));
  StartClient([](V3::ConsistentKeyStore& store) {
    // The snapshot's copy of a, as synchronisation leaves it on the client.
    const Tuple key = V3::MakeTaggedKey(7, SnapKey("a"), Version(1, 3), Version(1, 1), KeyStoreOperation::Put);
    store.Put(key.GetRange(), Text("first").GetRange(), std::nullopt);
  });
  const auto told = std::make_shared<Inbox<Entry>>();
  CallExternal(0, local_, &SnapshotObservable::RegisterSnapshotHandler,
               std::shared_ptr<SnapshotObservable::Handler>(std::make_shared<RecordingHandler>(told)));

  WriterCommit(SnapKey("a"), Text("first"));
  WriterCommit(MakeSnapshotKey(7), V3::SnapshotKvHelper().EncodeSnapshotValue(record));
  WriterCommit(SnapKey("a"), Text("second"));
  SyncAll();

  ASSERT_TRUE(told->WaitFor(1));
  EXPECT_EQ(told->At(0).info.id, 7u);
  EXPECT_TRUE(told->At(0).synced) << "its versions came with it";
  EXPECT_EQ(Read(kNoSnapshotId).at(SnapKey("a").ToString()), Text("second").ToString());
  EXPECT_EQ(Read(7), (std::map<std::string, std::string>{{SnapKey("a").ToString(), Text("first").ToString()}}));
  EXPECT_EQ(CountPhysical(*consistent_, 7), 1u);

  WriterCommit(MakeSnapshotKey(7), std::nullopt);
  SyncAll();
  ASSERT_TRUE(told->WaitFor(2));
  EXPECT_EQ(told->At(1).info.state, static_cast<uint8_t>(SnapshotState::DELETED));
  EXPECT_EQ(CountPhysical(*consistent_, 7), 0u) << "the deleted snapshot's keys are gone";
  EXPECT_EQ(CallExternal(0, local_, &V3::KeyStoreUpdater::GetSyncTime).Get(1), 4u)
      << "the deletion was applied in full";
}

}  // namespace
