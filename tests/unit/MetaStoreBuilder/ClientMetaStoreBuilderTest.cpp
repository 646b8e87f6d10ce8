// The client's store as the builder assembles it: the stages in their fixed
// order with the parameters each takes, over a real LMDB file; and clients
// made by the actor factory against the hub for tests over TLS on
// 127.0.0.1: a write on one client is read on another built the same way.
#include <gtest/gtest.h>

#include <Poco/Logger.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Settings.h"
#include "HubClient.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"
#include "MetaStore/MetaStoreCache/MetaStoreCache.h"
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStore/MetaStoreSnapshot/ClientSnapshot.h"
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "ClientSyncTestSupport.h"

namespace {

constexpr NodeId kClient = 7;
constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

Tuple Plain(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

TupleRange PlainRange(const Tuple& begin, const Tuple& end) { return TupleRange(begin.GetRange(), end.GetRange()); }

std::string LoggerName(const MetaStoreStage& stage) { return stage.GetLogger().name(); }

/// The stages of a store, top first.
std::vector<MetaStoreStage*> Chain(const MetaStore& store) {
  std::vector<MetaStoreStage*> stages;
  for (MetaStoreStage* stage = store.FindStageInterface<MetaStoreStage>(); stage != nullptr;
       stage = stage->GetLowerStage()) {
    stages.push_back(stage);
  }
  return stages;
}

using ExpectedChain = std::vector<std::pair<std::type_index, std::string>>;

ExpectedChain ClientChainUnder(const std::string& logger) {
  return {
      {typeid(MetaStorePartialValues), logger + ".PartialValues"},
      {typeid(ClientMetaStoreVersion), logger + ".Version"},
      {typeid(ClientSynchronizer), logger + ".ClientSynchronizer"},
      {typeid(ClientSnapshot), logger + ".Snapshot"},
      {typeid(MetaStoreCache), logger + ".Cache"},
      {typeid(MetaStoreProcedure), logger + ".Procedure"},
      {typeid(MetaStoreView), logger + ".View"},
      {typeid(MetaStoreIndex), logger + ".Index"},
      {typeid(MetaStoreHash), logger + ".Hash"},
      {typeid(MetaStoreAdapter), logger + ".Adapter"},
  };
}

void ExpectChain(const MetaStore& store, const ExpectedChain& expected) {
  const std::vector<MetaStoreStage*> chain = Chain(store);
  ASSERT_EQ(chain.size(), expected.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(std::type_index(typeid(*chain[i])), expected[i].first) << "position " << i + 1;
    EXPECT_EQ(LoggerName(*chain[i]), expected[i].second) << "position " << i + 1;
  }
}

struct Finding {
  KeyStoreCorruptionError error;
  std::string text;
};

class ClientStoreTest : public ::testing::Test {
 protected:
  ClientStoreTest() {
    OpenLmdb("meta");
    params_.nodeId = kClient;
    params_.hashParams.emptyMetadata = true;
    params_.hashParams.corruptionHandler = [this](KeyStoreCorruptionError error, const std::string& text) {
      findings_.push_back({error, text});
    };
  }
  ~ClientStoreTest() override {
    if (store_) store_->Close();
    store_.reset();
    lmdb_.reset();
  }

  void OpenLmdb(const std::string& name) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / name, PersistentKeyStore::ResourcePolicy::Keep);
    params_.keyStore = lmdb_;
  }

  MetaStore& Build() {
    store_ = CreateClientMetaStore(params_);
    return *store_;
  }

  TempDir dir_;
  MetaStoreParams params_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::vector<Finding> findings_;
  std::unique_ptr<MetaStore> store_;
};

TEST_F(ClientStoreTest, TheChainHoldsTheClientsStagesInTheirOrderTopFirst) {
  ExpectChain(Build(), ClientChainUnder("MetaStore"));
}

TEST_F(ClientStoreTest, WithoutABuilderTheAssemblyUsesAClientBuilderOfItsOwnAndAGivenLoggerNamesTheStages) {
  {
    MetaStore store(params_);
    BuildClientStages(store, params_, nullptr);
    store.LinkStages();
    ExpectChain(store, ClientChainUnder("MetaStore"));
  }
  ClientMetaStoreBuilder builder(params_);
  builder.SetLogger(Logger("Client"));
  MetaStore store(params_);
  BuildClientStages(store, params_, &builder);
  store.LinkStages();
  ExpectChain(store, ClientChainUnder("Client"));
}

TEST_F(ClientStoreTest, TheServerBuilderDrivenInTheClientsOrderFailsAtTheSnapshotStep) {
  ServerMetaStoreBuilder builder;
  MetaStore store(params_);
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { BuildClientStages(store, params_, &builder); }).message,
            "Invalid argument");
  // Adapter, index, view and procedure were added before the refusal; the
  // server builder's empty hash and cache were dropped.
  store.LinkStages();
  const std::vector<MetaStoreStage*> chain = Chain(store);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_NE(dynamic_cast<MetaStoreProcedure*>(chain.front()), nullptr);
  EXPECT_NE(dynamic_cast<MetaStoreAdapter*>(chain.back()), nullptr);
}

TEST_F(ClientStoreTest, OverLmdbWithoutSettingsItStampsCommitsWithTheNodeAndReadsThemBack) {
  ASSERT_EQ(params_.settings, nullptr);
  MetaStore& store = Build();
  store.Open();
  auto batch = store.CreateWriteBatch();
  batch->Put(Plain("a"), Plain("1"));
  batch->Put(Plain("b"), Plain("2"));
  store.Commit(batch);

  const Version stamped = store.GetModTime();
  EXPECT_EQ(stamped.GetNodeId(), kClient);
  EXPECT_GT(stamped.GetCounter(), 0u);

  std::map<std::string, std::string> read;
  auto found = store.GetIterator(KeyRangeQuery(PlainRange(Plain("a"), Plain("z")), kNoSnapshotId));
  for (; found->IsValid(); found->MoveNext()) {
    read[found->GetKey().Get(0).TextAsString()] = found->GetValue().Get(0).TextAsString();
  }
  EXPECT_EQ(read, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(ClientStoreTest, TheHashRecordOfTheParametersDecidesWhetherAFreshDatabaseIsChecked) {
  struct Case {
    bool emptyMetadata;
    size_t findings;
  };
  int round = 0;
  for (const Case& c : {Case{true, 0}, Case{false, 1}}) {
    SCOPED_TRACE(c.emptyMetadata ? "empty metadata" : "existing metadata");
    // Each round on a fresh database of its own.
    OpenLmdb("fresh" + std::to_string(round++));
    findings_.clear();
    params_.hashParams.emptyMetadata = c.emptyMetadata;
    // Metadata of this creator's version must carry its checksum.
    params_.hashParams.creator.version = {1, 25, 0};
    Build().Open();
    ASSERT_EQ(findings_.size(), c.findings);
    if (c.findings == 1) {
      EXPECT_EQ(findings_[0].error, KeyStoreCorruptionError::MissingChecksum);
    }
    store_->Close();
    store_.reset();
  }
}

TEST_F(ClientStoreTest, TheWriteOnlyRangesOfTheParametersReachTheCache) {
  auto settings = std::make_shared<BasicSettings>();
  settings->Set("keyStore.ExtraChecks", true);
  params_.settings = settings;
  params_.writeOnlyRanges = {PlainRange(Plain("w"), Plain("wz"))};
  MetaStore& store = Build();
  store.Open();
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] {
              store.GetIterator(KeyRangeQuery(PlainRange(Plain("w"), Plain("wa")), kNoSnapshotId));
            }).message.rfind("Trying to read write-only range: ", 0),
            0u);
  // Outside the write-only ranges reads go on.
  EXPECT_FALSE(store.GetIterator(KeyRangeQuery(PlainRange(Plain("a"), Plain("b")), kNoSnapshotId))->IsValid());
}

TEST_F(ClientStoreTest, TheClientSynchroniserOptionsOfTheParametersDecideWhetherStaleMetadataIsReported) {
  struct Case {
    const char* name;
    bool syncStaleMetadata;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"reported", false, {"Detected stale metadata during sync"}},
      {"tolerated after start-up", true, {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A hub that dropped history beyond what this fresh client has seen.
    ClientSyncTest::Hub hub;
    hub.sync->reportedStart = Version(0, 10);
    ClientSyncTest::HubLink link(hub.store.get());
    OpenLmdb("stale" + std::to_string(round++));
    std::vector<std::string> reports;
    params_.clientSyncParams.syncStaleMetadata = c.syncStaleMetadata;
    params_.clientSyncParams.staleMetadataErrorHandler = [&reports](const std::string& text) {
      reports.push_back(text);
    };
    // Opened without the hub, so that the cache stays unconnected and
    // nothing but the synchroniser talks to the hub.
    MetaStore& store = Build();
    store.Open();
    store.SetSyncStore(&link);
    store.Synchronize();
    EXPECT_EQ(reports, c.reports);
    store.Close();
    store_.reset();
  }
}

/// Clients made by the actor factory, each on its own LMDB file, reaching
/// the hub's "MetaStoreService" through a proxy of its own.
class ClientActorHubTest : public ::testing::Test {
 protected:
  ClientActorHubTest() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    hubClient_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    service_ = hubClient_->Service("MetaStoreService");
  }
  ~ClientActorHubTest() override {
    for (const ActorRef& actor : actors_) hubClient_->System().StopActor(actor, std::chrono::seconds(30));
  }

  ActorRef AddClient(NodeId node) {
    auto settings = std::make_shared<BasicSettings>();
    settings->Set("keyStore.PeriodicFlushInterval", 0);
    auto lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                            nullptr);
    lmdb->Open(dir_.Path() / ("client" + std::to_string(node)), PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb;
    params.nodeId = node;
    params.settings = settings;
    params.hashParams.emptyMetadata = true;
    params.hashParams.corruptionHandler = [](KeyStoreCorruptionError, const std::string& text) {
      ADD_FAILURE() << "corruption reported: " << text;
    };
    ActorSystem& system = hubClient_->System();
    ActorRef service = service_;
    ActorRef proxy = system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore" + std::to_string(node),
                                          [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
    std::unique_ptr<ClientMetaStoreActor> actor = CreateClientMetaStoreActor(params, proxy);
    ActorRef ref = system.CreateActorOf(system.GetDispatcher(), "Client" + std::to_string(node),
                                        [&actor] { return actor.release(); });
    actors_.push_back(ref);
    // Synchronisation runs only when asked: no hub connection is reported,
    // so the scheduler's timer never starts.
    CallExternal(0, ref, &SynchronizerControl::ResumeSync);
    return ref;
  }

  static void Write(const ActorRef& client, const std::string& key, const std::string& value) {
    auto batch = CallExternal(0, client, &TupleKeyStore::CreateWriteBatch);
    batch->Put(Plain(key), Plain(value));
    CallExternal(0, client, &TupleKeyStore::Commit, batch);
  }

  static std::map<std::string, std::string> Read(const ActorRef& client) {
    auto found = CallExternal(0, client, &TupleKeyStore::GetIterator,
                              KeyRangeQuery(PlainRange(Plain("a"), Plain("z")), kNoSnapshotId));
    std::map<std::string, std::string> read;
    for (; found->IsValid(); found->MoveNext()) {
      read[found->GetKey().Get(0).TextAsString()] = found->GetValue().Get(0).TextAsString();
    }
    return read;
  }

  /// The hub's live App entries, fetched through a proxy of the test's own.
  std::map<std::string, std::string> HubEntries() {
    ActorSystem& system = hubClient_->System();
    ActorRef service = service_;
    if (!hubReader_) {
      hubReader_ = system.CreateActorOf(system.GetDispatcher(), "HubReader",
                                        [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
    }
    FetchResult fetched = CallExternal(0, hubReader_, &SyncStore::FetchData,
                                       FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId,
                                                  UINT64_MAX, UINT64_MAX));
    std::map<std::string, std::string> entries;
    StageIterator* found = fetched.GetIterator();
    for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
      if (found->GetValue().IsDeleted()) continue;
      entries[found->GetKey().Unbox().Get(0).TextAsString()] = found->GetValue().Unbox().Get(0).TextAsString();
    }
    return entries;
  }

  static void Synchronize(const ActorRef& client) { CallExternal(0, client, &SynchronizerControl::Synchronize); }

  TempDir dir_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> hubClient_;
  ActorRef service_;
  ActorRef hubReader_;
  std::vector<ActorRef> actors_;
};

TEST_F(ClientActorHubTest, AWriteOnOneClientIsReadOnAnotherBuiltTheSameWay) {
  const ActorRef first = AddClient(1);
  const ActorRef second = AddClient(2);

  Write(first, "a", "1");
  EXPECT_TRUE(HubEntries().empty());
  Synchronize(first);
  EXPECT_EQ(HubEntries(), (std::map<std::string, std::string>{{"a", "1"}}));
  // The other client's cache fetches the range it reads from the hub.
  EXPECT_EQ(Read(second), (std::map<std::string, std::string>{{"a", "1"}}));

  // A later change of a range the second client holds reaches it by its
  // own synchronisation.
  Write(first, "a", "2");
  Write(first, "b", "3");
  Synchronize(first);
  Synchronize(second);
  EXPECT_EQ(Read(second), (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));

  // And the way back.
  Write(second, "c", "4");
  Synchronize(second);
  Synchronize(first);
  EXPECT_EQ(Read(first), (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}, {"c", "4"}}));
}

}  // namespace
