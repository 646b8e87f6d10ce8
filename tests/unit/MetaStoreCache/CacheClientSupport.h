// Clients whose metadata stores cache what they use, against the hub for
// tests over its real TLS transport on 127.0.0.1. Each client is the client
// metadata-store actor over a store on its own LMDB file, with the client's
// chain from the top: the client version stage, the client synchroniser,
// the cache stage, the index stage and the persistent adapter. The actor
// reaches the hub's "KeyStoreService" through the client's own proxy.
// Test code runs inside calls of a client's actor (On), where the stages
// run and may await the hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "CallableTestSupport.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "HubClient.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Interface/MetaStoreStageParams.h"
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStoreVersion.h"
#include "MetaStore/MetaStoreCache/CacheAccessor.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "MetaStore/MetaStoreCache/MetaStoreCache.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"
#include "TempDir.h"
#include "TestHub.h"
#include "BoxedTestSupport.h"
#include "TestDeadline.h"

namespace CacheClientTest {

using MetaStoreCommonTest::T;

inline constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

inline BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, T(key)); }
inline BoxedRange AppRange(const std::string& begin, const std::string& end) {
  return BoxedRange(App(begin), App(end));
}
/// The application value's text of a value read from a store (plain or
/// boxed with its versions: the first text either way).
inline std::string FirstText(const std::string& tupleText) {
  const size_t open = tupleText.find('"');
  if (open == std::string::npos) {
    return tupleText;
  }
  return tupleText.substr(open + 1, tupleText.find('"', open + 1) - open - 1);
}

/// The client metadata-store actor that also runs test code in its calls.
class ClientHost final : public CallableActor<ClientMetaStoreActor, callable_test::Runner> {
 public:
  using CallableActor::CallableActor;
  void Run(std::function<void()> work) override { work(); }
};

/// One client: its store, its stages and its actor.
struct CacheClient {
  NodeId node = 0;
  std::shared_ptr<LMDBStore> lmdb;
  MetaStore* store = nullptr;
  std::shared_ptr<MetaStoreCache> cache;
  std::shared_ptr<ClientSynchronizer> sync;
  std::shared_ptr<MetaStoreIndex> index;
  ActorRef actor;
  /// The system the actor runs in; a late call is ended by stopping it there.
  ActorSystem* system = nullptr;
  std::vector<std::string> staleReports;
  std::vector<std::string> conflictReports;
};

class CacheClientFixture : public ::testing::Test {
 protected:
  CacheClientFixture() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    hubClient_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    service_ = hubClient_->Service("KeyStoreService");
    ActorRef service = service_;
    hubProxy_ = hubClient_->System().CreateActorOf(hubClient_->System().GetDispatcher(), "HubReader", [service] {
      return CreateMetaStoreProxy(service, nullptr, nullptr);
    });
  }
  ~CacheClientFixture() override {
    for (auto& client : clients_) {
      if (client->actor != nullptr) {
        hubClient_->System().StopActor(client->actor, test_support::kDeadline);
      }
    }
  }

  /// A new client with its own store file; `settings` may carry
  /// "keyStore.ExtraChecks".
  CacheClient& AddClient(NodeId node, std::vector<TupleRange> writeOnly = {},
                         std::shared_ptr<BasicSettings> settings = nullptr) {
    auto client = std::make_unique<CacheClient>();
    CacheClient& c = *client;
    c.node = node;
    if (!settings) {
      settings = std::make_shared<BasicSettings>();
    }
    settings->Set("keyStore.PeriodicFlushInterval", 0);
    c.lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                         nullptr);
    c.lmdb->Open(dir_.Path() / ("client" + std::to_string(node)), PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = c.lmdb;
    params.nodeId = node;
    params.settings = settings;
    auto store = std::make_shared<std::unique_ptr<MetaStore>>(std::make_unique<MetaStore>(params));
    c.store = store->get();
    (*store)->AddStage(std::make_shared<MetaStoreAdapter>(parent_, c.lmdb, 0));
    c.index = std::make_shared<MetaStoreIndex>(parent_);
    (*store)->AddStage(c.index);
    c.cache = std::make_shared<MetaStoreCache>(parent_, c.store, std::move(writeOnly));
    (*store)->AddStage(c.cache);
    ClientSynchronizerParams syncParams;
    syncParams.staleMetadataErrorHandler = [&c](const std::string& text) { c.staleReports.push_back(text); };
    syncParams.unresolvableConflictHandler = [&c](const std::string& text) { c.conflictReports.push_back(text); };
    c.sync = std::make_shared<ClientSynchronizer>(parent_, node, c.store, settings, syncParams);
    (*store)->AddStage(c.sync);
    (*store)->AddStage(std::make_shared<ClientMetaStoreVersion>(parent_, node));
    (*store)->LinkStages();
    ActorRef service = service_;
    ActorSystem& system = hubClient_->System();
    ActorRef proxy = system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore" + std::to_string(node),
                                          [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
    c.actor = system.CreateActorOf(
        system.GetDispatcher(), "Client" + std::to_string(node),
        [store, settings, proxy] { return new ClientHost(std::move(*store), settings, proxy); });
    c.system = &system;
    clients_.push_back(std::move(client));
    // The start (which opens the store) has run once a call is answered.
    On(c, [] {});
    return c;
  }

  /// Runs `work` inside a call of the client's actor, bounded
  /// (FinishRunnerCall); the helpers below pass their caller's line on.
  static void On(CacheClient& client, std::function<void()> work, const char* file = __builtin_FILE(),
                 int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, client.actor, &callable_test::Runner::Run, std::move(work)),
                                    *client.system, client.actor, file, line);
  }

  static void Put(CacheClient& client, const std::map<std::string, std::string>& entries,
                  const std::vector<std::string>& deletes = {}, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    On(
        client,
        [&] {
          auto batch = client.store->CreateWriteBatch();
          for (const auto& [key, value] : entries) {
            batch->Put(T(key), T(value));
          }
          for (const std::string& key : deletes) {
            batch->Delete(T(key));
          }
          client.store->Commit(batch);
        },
        file, line);
  }
  /// One synchronisation cycle: push local changes, pull the hub's.
  static void Sync(CacheClient& client, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    On(
        client, [&] { client.store->Synchronize(); }, file, line);
  }
  /// The entries of [begin, end] as the client's users read them.
  static std::map<std::string, std::string> Read(CacheClient& client, const std::string& begin,
                                                 const std::string& end, const char* file = __builtin_FILE(),
                                                 int line = __builtin_LINE()) {
    std::map<std::string, std::string> entries;
    On(
        client,
        [&] {
          const Tuple from = T(begin);
          const Tuple to = T(end);
          auto found =
              client.store->GetIterator(KeyRangeQuery(TupleRange(from.GetRange(), to.GetRange()), kNoSnapshotId));
          for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
            entries[found->GetKey().Get(0).TextAsString()] = FirstText(found->GetValue().ToString());
          }
        },
        file, line);
    return entries;
  }
  /// The live App entries the client holds locally (read below the cache).
  static std::map<std::string, std::string> Local(CacheClient& client, const char* file = __builtin_FILE(),
                                                  int line = __builtin_LINE()) {
    std::map<std::string, std::string> entries;
    On(
        client,
        [&] {
          StageQuery query(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
          std::unique_ptr<StageIterator> found = FindStage<StageAccessor>(client.index.get())->GetIterator(query);
          for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
            if (!VersionSpace::IsLiveEntry(found->GetKey(), found->GetValue())) {
              continue;
            }
            entries[found->GetKey().Unbox().Get(0).TextAsString()] = FirstText(found->GetValue().Unbox().ToString());
          }
        },
        file, line);
    return entries;
  }
  /// The hub's live App entries, fetched through a proxy of its own.
  std::map<std::string, std::string> HubEntries() {
    FetchResult fetched =
        CallExternal(0, hubProxy_, &SyncStore::FetchData,
                     FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    std::map<std::string, std::string> entries;
    StageIterator* found = fetched.GetIterator();
    for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
      if (!VersionSpace::IsLiveEntry(found->GetKey(), found->GetValue())) {
        continue;
      }
      entries[found->GetKey().Unbox().Get(0).TextAsString()] = FirstText(found->GetValue().Unbox().ToString());
    }
    return entries;
  }
  /// Client fetch requests the cache completed so far.
  static uint64_t Fetches(CacheClient& client, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    uint64_t fetches = 0;
    On(
        client, [&] { fetches = client.cache->GetPerformance()[0]; }, file, line);
    return fetches;
  }
  static bool IsCached(CacheClient& client, const std::string& key, const char* file = __builtin_FILE(),
                       int line = __builtin_LINE()) {
    bool cached = false;
    On(
        client, [&] { cached = client.cache->GetAccessor()->IsKeyCached(App(key)); }, file, line);
    return cached;
  }

  TempDir dir_;
  Logger parent_{"MetaStore"};
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> hubClient_;
  ActorRef service_;
  ActorRef hubProxy_;
  std::vector<std::unique_ptr<CacheClient>> clients_;
};

}  // namespace CacheClientTest
