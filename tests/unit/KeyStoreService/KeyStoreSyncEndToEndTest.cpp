// Two clients, each with its own local versioned key store, key-store proxy
// and synchroniser, and the hub for tests between them over the real TCP
// transport with TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Tuple/TupleComparator.h"
#include "HubClient.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"
#include "KeyStore/V3/KeyStoreService/KeyStoreSynchronizer.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "TempDir.h"
#include "TestHub.h"

namespace {

using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

// A key of key space `space`: (space, name).
Tuple Key(uint8_t space, const std::string& name) {
  Tuple key;
  key.Append(TupleElement(space)).Append(TupleElement(name));
  return key;
}

Tuple Value(const std::string& text) {
  Tuple value;
  value.Append(TupleElement(text));
  return value;
}

// One client: a local store of its own node, the proxy "RemoteKeystore" and
// the synchroniser, in the client's actor system.
class Client {
 public:
  Client(const Hub& hub, NodeId node, const boost::filesystem::path& directory)
      : network_(hub.CaPem(), kKelsum, hub.Port()) {
    boost::filesystem::create_directories(directory);
    auto lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                            nullptr);
    lmdb->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
    auto consistent = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), true, NodeInfo()));
    ActorSystem& system = network_.System();
    local_ = system.CreateActorOf(system.GetDispatcher(), "GlobalKeystore", [consistent, node] {
      V3::VersionedKeyStoreParams params;
      params.store = consistent;
      params.nodeId = node;
      params.gcType = static_cast<uint32_t>(V3::GcType::Client);
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
    ActorRef service = network_.Service("KeyStoreService");
    remote_ = system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore",
                                   [service] { return V3::CreateKeyStoreProxy(service, nullptr, nullptr); });
    sync_ = system.CreateActorOf(system.GetDispatcher(), "KeyStoreSynchronizer", [this, node] {
      V3::KeyStoreSynchronizerParams params;
      params.localStore = local_;
      params.remoteStore = remote_;
      params.ownNode = node;
      params.prioritySpaces = {1, 6, 7};
      return new V3::KeyStoreSynchronizer(std::move(params));
    });
  }

  void Put(const Tuple& key, const std::string& value) {
    auto batch = CallExternal(0, local_, &TupleKeyStore::CreateWriteBatch);
    batch->Put(key, Value(value));
    CallExternal(0, local_, &TupleKeyStore::Commit, batch);
  }
  void Delete(const Tuple& key) {
    auto batch = CallExternal(0, local_, &TupleKeyStore::CreateWriteBatch);
    batch->Delete(key);
    CallExternal(0, local_, &TupleKeyStore::Commit, batch);
  }
  std::map<std::string, std::string> Live() {
    std::map<std::string, std::string> live;
    auto iterator = CallExternal(0, local_, &TupleKeyStore::GetIterator, KeyRangeQuery(TupleRange(), kNoSnapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      live[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
    }
    return live;
  }
  void Sync() { CallExternal(0, sync_, &SynchronizerControl::Synchronize); }
  void SyncPrioritySpaces() { CallExternal(0, sync_, &V3::Synchronizer::SynchronizePrioritySpaces); }
  V3::SynchronizerPerformanceParams Counters() {
    return CallExternal(0, sync_, &V3::SynchronizerPerformance::GetPerformanceParams);
  }
  const ActorRef& Remote() const { return remote_; }
  VersionVector LocalSyncTime() { return CallExternal(0, local_, &V3::KeyStoreUpdater::GetSyncTime); }

 private:
  HubClient network_;
  ActorRef local_;
  ActorRef remote_;
  ActorRef sync_;
};

class KeyStoreSyncTest : public ::testing::Test {
 protected:
  KeyStoreSyncTest() {
    HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<Hub>(options);
  }

  std::unique_ptr<Client> MakeClient(NodeId node, const std::string& name) {
    return std::make_unique<Client>(*hub_, node, dir_.Path() / name);
  }

  TempDir dir_;
  std::unique_ptr<Hub> hub_;
};

TEST_F(KeyStoreSyncTest, AChangeOnOneClientReachesTheOther) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  a->Put(Key(9, "k"), "v1");
  a->Put(Key(9, "gone"), "soon");
  a->Sync();
  b->Sync();
  EXPECT_EQ(b->Live(), a->Live());
  EXPECT_EQ(b->Live().size(), 2u);

  a->Delete(Key(9, "gone"));
  a->Put(Key(9, "k"), "v2");
  a->Sync();
  b->Sync();
  EXPECT_EQ(b->Live(), a->Live());
  EXPECT_EQ(b->Live().size(), 1u);
  EXPECT_EQ(b->Live().begin()->second, Value("v2").ToString());

  const V3::SynchronizerPerformanceParams pushed = a->Counters();
  EXPECT_EQ(pushed.remoteApplyUpdates, 2u);
  EXPECT_EQ(pushed.remoteAppliedKeys, pushed.localFetchedKeys);
  const V3::SynchronizerPerformanceParams pulled = b->Counters();
  EXPECT_EQ(pulled.localApplyUpdates, 2u);
  EXPECT_GE(pulled.remoteFetchedKeys, 3u);

  b->Sync();
  EXPECT_EQ(b->Counters().localApplyUpdates, 2u) << "nothing new: nothing applied";
  EXPECT_EQ(b->Counters().remoteApplyUpdates, 0u) << "b never pushes what it only received";
}

TEST_F(KeyStoreSyncTest, BothEditOneKeyAndConverge) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  a->Put(Key(9, "k"), "from a");
  b->Put(Key(9, "k"), "from b");
  a->Sync();
  b->Sync();
  a->Sync();
  b->Sync();
  EXPECT_EQ(a->Live(), b->Live());
  ASSERT_EQ(a->Live().size(), 1u);
  EXPECT_EQ(a->Live().begin()->second, Value("from b").ToString()) << "the greater node id wins";
}

TEST_F(KeyStoreSyncTest, PrioritySpacesArriveBeforeTheRest) {
  auto a = MakeClient(1, "a");
  a->Put(Key(1, "priority"), "p");
  a->Put(Key(7, "also"), "q");
  a->Put(Key(9, "later"), "r");
  a->Sync();

  auto b = MakeClient(2, "b");
  b->SyncPrioritySpaces();
  const auto early = b->Live();
  EXPECT_EQ(early.size(), 2u);
  EXPECT_EQ(early.count(Key(1, "priority").ToString()), 1u);
  EXPECT_EQ(early.count(Key(7, "also").ToString()), 1u);
  EXPECT_TRUE(b->LocalSyncTime().IsEmpty()) << "priority records do not move the sync time";
  b->Sync();
  EXPECT_EQ(b->Live(), a->Live());
}

TEST_F(KeyStoreSyncTest, OwnUpdatesTheLocalStoreLostComeBackFromTheHub) {
  auto a = MakeClient(1, "a");
  a->Put(Key(9, "mine"), "kept by the hub");
  a->Put(Key(9, "also mine"), "too");
  a->Sync();
  const auto before = a->Live();
  a.reset();
  // The same node starts again on an empty store.
  auto again = MakeClient(1, "a-again");
  again->SyncPrioritySpaces();
  EXPECT_EQ(again->Live(), before);
  EXPECT_EQ(again->LocalSyncTime().GetCounterOf(1), 2u);
}

TEST_F(KeyStoreSyncTest, APassAfterTheHubDroppedTheConnectionLosesAndDuplicatesNothing) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  a->Put(Key(9, "one"), "1");
  a->Sync();
  hub_->DropAllConnections();
  a->Put(Key(9, "two"), "2");
  // The first pass after the drop may fail on the lost connection; the next
  // one completes.
  try {
    a->Sync();
  } catch (const std::exception&) {
    a->Sync();
  }
  try {
    b->Sync();
  } catch (const std::exception&) {
    b->Sync();
  }
  EXPECT_EQ(b->Live(), a->Live());
  EXPECT_EQ(b->Live().size(), 2u);
  EXPECT_EQ(b->LocalSyncTime().GetCounterOf(1), 2u) << "each change applied once";
}

TEST_F(KeyStoreSyncTest, AHubErrorFailsThePassWithItsException) {
  auto a = MakeClient(1, "a");
  a->Put(Key(9, "k"), "v");
  hub_->FailNextRequest(ServiceBaseProto::ResponseError::INVALID_ARGUMENT, "refused");
  EXPECT_THROW(a->Sync(), InvalidArgumentException);
  a->Sync();
  auto b = MakeClient(2, "b");
  b->Sync();
  EXPECT_EQ(b->Live(), a->Live());
}

TEST_F(KeyStoreSyncTest, RequestsToASilentHubTimeOutAfterTheConfiguredTime) {
  auto a = MakeClient(1, "a");
  CallExternal(0, a->Remote(), &Config::Configurable::ApplySettings,
               Config::SettingList{Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{1})});
  hub_->SetSilent(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(CallExternal(0, a->Remote(), &V3::KeyStoreUpdater::GetSyncTime), TimeoutException);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
      << "the configured second, not the 60-second default";
  hub_->SetSilent(false);
  EXPECT_TRUE(CallExternal(0, a->Remote(), &V3::KeyStoreUpdater::GetSyncTime).IsEmpty());
}

TEST_F(KeyStoreSyncTest, TheHubAnswersTheVersionProcedure) {
  auto a = MakeClient(1, "a");
  const auto result =
      CallExternal(0, a->Remote(), &V3::StoredProcBase::InvokeProc, V3::StoredProcBase::ProcParams{"GetVersion"});
  EXPECT_EQ(result.result.ToString(), Tuple().Append(TupleElement(uint8_t{3})).ToString());
  EXPECT_THROW(
      CallExternal(0, a->Remote(), &V3::StoredProcBase::InvokeProc, V3::StoredProcBase::ProcParams{"Other"}),
      InvalidArgumentException);
}

}  // namespace
