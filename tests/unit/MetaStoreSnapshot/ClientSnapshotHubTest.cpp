// A client's metadata store against the hub for tests over TLS on
// 127.0.0.1: the client writes and its synchroniser pushes, the hub takes
// snapshots between the writes, the synchroniser brings the snapshot records
// back into the client's list, and a snapshot read on the client, filled by
// the stand-in cache from the hub, equals the hub's snapshot and the state
// at snapshot time.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/MethodCallMessage.h"
#include "AwaitingSyncStore.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "HubClient.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStore/MetaStoreSnapshot/ClientSnapshot.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotConfig.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotStageAdapters.h"
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"
#include "TempDir.h"
#include "TestHub.h"
#include "unit/MetaStoreSnapshot/SnapshotTestSupport.h"
#include "unit/MetaStoreSnapshot/TestCacheStage.h"

namespace SnapshotTest {
namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr NodeId kClient = 7;

using Entry = SnapshotObservable::SnapshotEntry;
using KeySpace = std::map<std::string, std::string>;

BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, S(key)); }

/// The synchroniser's way to the hub: the hub's metadata-store service
/// through the client's proxy actor, each call awaited on the calling thread.
class ProxyLink final : public AwaitingSyncStore {
 public:
  explicit ProxyLink(ActorRef proxy) : proxy_(std::move(proxy)) {}

  FetchResult AwaitFetchData(const FetchQuery& query) override {
    return CallExternal(0, proxy_, &SyncStore::FetchData, query);
  }
  ApplyDataResult AwaitApplyData(StageKeyRangeData* data, const StageStoreTime& time) override {
    return CallExternal(0, proxy_, &SyncStore::ApplyData, data, time);
  }
  StageProcResult AwaitInvokeStageProc(const ProcParams& params) override {
    return CallExternal(0, proxy_, &SyncStore::InvokeStageProc, params);
  }

 private:
  ActorRef proxy_;
};

struct Listener {
  void OnSnapshotChanged(Entry entry) { told.push_back(entry); }
  std::vector<Entry> told;
};

class ClientSnapshotHubTest : public ::testing::Test {
 protected:
  ClientSnapshotHubTest() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    const ActorRef snapshots = client_->Service("SnapshotService");
    snapshots_ = client_->System().CreateActorOf(client_->System().GetDispatcher(), "SnapshotProxy", [snapshots] {
      return CreateSnapshotProxy(snapshots, nullptr, nullptr);
    });
    const ActorRef metaStore = client_->Service("KeyStoreService");
    proxy_ = client_->System().CreateActorOf(client_->System().GetDispatcher(), "RemoteKeystore", [metaStore] {
      return CreateMetaStoreProxy(metaStore, nullptr, nullptr);
    });
    link_ = std::make_unique<ProxyLink>(proxy_);
    OpenClient();
  }

  ~ClientSnapshotHubTest() override {
    store_->Close();
    store_.reset();
    lmdb_.reset();
    proxy_.reset();
    snapshots_.reset();
    client_.reset();
    hub_.reset();
  }

  /// The client's chain, bottom first: adapter, index, view, procedures,
  /// synchroniser, the stand-in cache, the snapshot stage, version stage.
  void OpenClient() {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "client", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = kClient;
    params.settings = settings_;
    store_ = std::make_unique<MetaStore>(params);
    store_->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb_, 0));
    AddCoreStages(*store_, parent_);
    ClientSynchronizerParams syncOptions;
    syncOptions.staleMetadataErrorHandler = [this](const std::string& text) { staleReports_.push_back(text); };
    store_->AddStage(std::make_shared<ClientSynchronizer>(parent_, kClient, store_.get(), settings_, syncOptions));
    cache_ = std::make_shared<TestCacheStage>(
        parent_, [this](const FetchRequest<BoxedRange>& request) { return FetchFromHub(request); });
    store_->AddStage(cache_);
    stage_ = std::make_shared<ClientSnapshot>(
        parent_, std::make_unique<ClientSnapshotConfig>(store_.get(), &records_, KelsumVersion(10)),
        MetaStoreSnapshot::Params(), 0);
    store_->AddStage(stage_);
    store_->AddStage(std::make_shared<ClientMetaStoreVersion>(parent_, kClient));
    store_->LinkStages();
    store_->SetSyncStore(link_.get());
    store_->Open();
    // The hub is asked for live ranges plus a snapshot id; the id travels as
    // the procedure's argument, the ranges are kept for the fetch. Live data
    // is the synchroniser's: nothing is fetched for it here.
    store_->RegisterRequestBuilder([this](const std::vector<TupleRange>& ranges, uint32_t snapshotId) {
      FetchRequest<TupleRange> request;
      if (snapshotId == kNoSnapshotId) {
        return request;
      }
      asked_.assign(ranges.begin(), ranges.end());
      request.kind = 2;
      request.procName = "Fetch";
      request.procParams.Append(TupleElement(snapshotId));
      return request;
    });
  }

  /// The stand-in cache's fetch: the hub's snapshot is read through its view
  /// key space and handed back in live keys.
  std::vector<BoxedKeyValue> FetchFromHub(const FetchRequest<BoxedRange>& request) {
    const uint32_t snapshotId = request.procParams.Get(0).GetUInt32();
    std::vector<BoxedKeyValue> entries;
    for (const TupleRange& asked : asked_) {
      FetchResult result = CallExternal(
          0, proxy_, &SyncStore::FetchData,
          FetchQuery(MakeSnapshotViewRange(snapshotId, BoxedRange(asked)), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
      StageIterator* found = result.GetIterator();
      for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
        const ConstBoxedKey key = found->GetKey();
        const BoxedKey live = UnwrapSnapshotKey(key);
        entries.emplace_back(live, found->GetValue());
      }
    }
    return entries;
  }

  void Write(const KeySpace& values, const std::vector<std::string>& deletes = {}) {
    auto batch = store_->CreateWriteBatch();
    for (const auto& [key, value] : values) {
      batch->Put(S(key), S(value));
    }
    for (const std::string& key : deletes) {
      batch->Delete(S(key));
    }
    store_->Commit(batch);
  }

  void Synchronize() {
    FindStageOf<ClientSynchronizer>().Synchronize();
    ASSERT_TRUE(staleReports_.empty());
  }

  template <typename T>
  T& FindStageOf() {
    auto* found = dynamic_cast<T*>(stage_->GetLowerStage());
    for (MetaStoreStage* at = stage_->GetLowerStage(); found == nullptr && at != nullptr; at = at->GetLowerStage()) {
      found = dynamic_cast<T*>(at);
    }
    if (found == nullptr) {
      throw std::logic_error("stage missing");
    }
    return *found;
  }

  /// A read of [a, z] at a snapshot on the client.
  KeySpace ReadOnClient(uint32_t snapshotId) {
    const Tuple begin = S("a"), end = S("z");
    auto it = store_->GetIterator(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), snapshotId));
    KeySpace read;
    for (; it->IsValid(); it->MoveNext()) {
      read[it->GetKey().ToString()] = it->GetValue().ToString();
    }
    return read;
  }

  /// The hub's snapshot of [a, z], read directly through its view key space.
  KeySpace ReadOnHub(uint32_t snapshotId) {
    FetchResult result = CallExternal(0, proxy_, &SyncStore::FetchData,
                                      FetchQuery(MakeSnapshotViewRange(snapshotId, BoxedRange(App("a"), App("z"))),
                                                 kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    KeySpace read;
    StageIterator* found = result.GetIterator();
    for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
      const ConstBoxedValue value = found->GetValue();
      if (value.IsDeleted()) {
        continue;
      }
      read[UnwrapSnapshotKey(found->GetKey()).Unbox().ToString()] = value.Unbox().ToString();
    }
    return read;
  }

  static KeySpace Plain(const KeySpace& values) {
    KeySpace plain;
    for (const auto& [key, value] : values) {
      plain[S(key).ToString()] = S(value).ToString();
    }
    return plain;
  }

  SnapshotList CreateOnHub(const std::string& label) {
    return CallExternal(0, snapshots_, &SnapshotManagerBase::CreateSnapshot, label);
  }
  SnapshotList DeleteOnHub(uint32_t id) {
    return CallExternal(0, snapshots_, &SnapshotManagerBase::DeleteSnapshot, id);
  }

  TempDir dir_;
  Logger parent_{"MetaStore"};
  std::shared_ptr<BasicSettings> settings_ = std::make_shared<BasicSettings>();
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef snapshots_;
  ActorRef proxy_;
  std::unique_ptr<ProxyLink> link_;
  RecordsCacheControl records_;
  std::vector<TupleRange> asked_;
  std::vector<std::string> staleReports_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<TestCacheStage> cache_;
  std::shared_ptr<ClientSnapshot> stage_;
  std::unique_ptr<MetaStore> store_;
};

TEST_F(ClientSnapshotHubTest, ASnapshotReadOnTheClientEqualsTheHubsSnapshot) {
  Listener listener;
  stage_->RegisterSnapshotHandler(
      std::make_shared<ExternalMethodEventHandler<Listener, Entry>>(&listener, &Listener::OnSnapshotChanged));

  Write({{"a", "1"}, {"b", "1"}, {"c", "1"}});
  Synchronize();
  const SnapshotList first = CreateOnHub("first");
  ASSERT_EQ(first.size(), 1u);
  const uint32_t firstId = first.back().id;

  Write({{"a", "2"}, {"d", "2"}}, {"b"});
  Synchronize();
  const SnapshotList second = CreateOnHub("second");
  ASSERT_EQ(second.size(), 2u);
  const uint32_t secondId = second.back().id;

  Write({{"a", "3"}, {"b", "3"}}, {"c"});
  Synchronize();

  // The records came back with the hub's changes.
  ASSERT_EQ(stage_->GetSnapshots().size(), 2u);
  EXPECT_EQ(stage_->GetSnapshots()[0].id, firstId);
  EXPECT_EQ(stage_->GetSnapshots()[0].label, "first");
  EXPECT_EQ(stage_->GetSnapshots()[1].id, secondId);
  ASSERT_EQ(listener.told.size(), 2u);
  EXPECT_TRUE(listener.told[0].synced);

  const KeySpace atFirst = Plain({{"a", "1"}, {"b", "1"}, {"c", "1"}});
  const KeySpace atSecond = Plain({{"a", "2"}, {"c", "1"}, {"d", "2"}});
  EXPECT_EQ(ReadOnHub(firstId), atFirst);
  EXPECT_EQ(ReadOnHub(secondId), atSecond);
  EXPECT_EQ(ReadOnClient(firstId), atFirst);
  EXPECT_EQ(ReadOnClient(secondId), atSecond);
  EXPECT_EQ(ReadOnClient(kNoSnapshotId), Plain({{"a", "3"}, {"b", "3"}, {"d", "2"}}));

  // A deletion on the hub reaches the list by synchronisation too.
  listener.told.clear();
  DeleteOnHub(firstId);
  Synchronize();
  ASSERT_EQ(stage_->GetSnapshots().size(), 1u);
  EXPECT_EQ(stage_->GetSnapshots()[0].id, secondId);
  ASSERT_EQ(listener.told.size(), 1u);
  EXPECT_EQ(listener.told[0].info.id, firstId);
  EXPECT_FALSE(listener.told[0].synced);
  EXPECT_EQ(listener.told[0].info.state, static_cast<uint8_t>(SnapshotState::DELETED));
  // The snapshot that absorbed the deleted one still reads as it was.
  EXPECT_EQ(ReadOnHub(secondId), atSecond);
}

// A snapshot taken while the client was offline reaches it, once it is back,
// in a range it fetches from the hub (as its cache does) before any pull:
// the list takes the record from there at once, as it does from a pull.
TEST_F(ClientSnapshotHubTest, ASnapshotTakenWhileTheClientWasOfflineArrivesInAFetchedRange) {
  Listener listener;
  stage_->RegisterSnapshotHandler(
      std::make_shared<ExternalMethodEventHandler<Listener, Entry>>(&listener, &Listener::OnSnapshotChanged));
  Write({{"a", "1"}});
  Synchronize();
  ASSERT_TRUE(stage_->GetSnapshots().empty());

  store_->SetSyncStore(nullptr);
  const SnapshotList taken = CreateOnHub("while offline");
  ASSERT_EQ(taken.size(), 1u);
  store_->SetSyncStore(link_.get());

  const BoxedRange records{MakeSnapshotsRange()};
  FetchResult fetched = CallExternal(0, proxy_, &SyncStore::FetchData,
                                     FetchQuery(BoxedRange(records), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  const StageStoreTime time(fetched.GetStoreTime().start, fetched.GetStoreTime().current);
  StageKeyRangeData data(BoxedRange(records), std::move(fetched.GetIteratorSlot()), Tuple(fetched.GetTuple()));
  store_->ApplyData(&data, time);

  ASSERT_EQ(stage_->GetSnapshots().size(), 1u);
  EXPECT_EQ(stage_->GetSnapshots()[0].id, taken.back().id);
  EXPECT_EQ(stage_->GetSnapshots()[0].label, "while offline");
  ASSERT_EQ(listener.told.size(), 1u);
  EXPECT_TRUE(listener.told[0].synced);

  // The pull that follows meets the record again and leaves the list as it is.
  Synchronize();
  ASSERT_EQ(stage_->GetSnapshots().size(), 1u);
  EXPECT_EQ(stage_->GetSnapshots()[0].id, taken.back().id);
}

}  // namespace
}  // namespace SnapshotTest
