// The client's store as the builder assembles it: the stages in their fixed
// order with the parameters each takes, over a real LMDB file; and clients
// made by the actor factory against the hub for tests over TLS on
// 127.0.0.1: a write on one client is read on another built the same way,
// the figures and controls the store forwards to its stages, eviction
// observers, and a client that starts while the hub is down.
#include <gtest/gtest.h>

#include <Poco/Logger.h>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Md5Digest.h"
#include "Common/Utils/Settings.h"
#include "HubClient.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/VersionState.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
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
#include "Session/Interfaces/SessionInterfaces.h"
#include "AwaitedStrategy.h"
#include "HubStoreClient.h"
#include "SessionSwitch.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "ClientSyncTestSupport.h"
#include "TestDeadline.h"

namespace {

using test_support::ConnectionSwitch;
using test_support::SessionActor;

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
    if (store_) {
      store_->Close();
    }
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

// A commit folds its entries into the checksum by the values they replace,
// which the preparation reads. The synchroniser prepares a pulled
// transaction, may await a strategy while other commits go in, and prepares
// it again before it commits it: a key dropped meanwhile is no longer stored
// then, and the checksum stays that of the data.
TEST_F(ClientStoreTest, TheChecksumStaysThatOfTheDataWhenASetIsPreparedAgainAfterItsKeyWasDropped) {
  int round = 0;
  for (const bool deletion : {false, true}) {
    SCOPED_TRACE(deletion ? "their deletion" : "their value");
    OpenLmdb("case" + std::to_string(round++));
    MetaStore& store = Build();
    store.Open();
    auto local = store.CreateWriteBatch();
    local->Put(Plain("k"), Plain("ours"));
    store.Commit(local);

    // As a pull brings it: the hub's time, another node's change.
    BoxedValue value{Plain(deletion ? "" : "theirs")};
    value.SetSecondElement(Version(0, 10));
    value.SetThirdElement(Version(3, 10));
    value.SetFourthElementByte(static_cast<uint8_t>(deletion ? VersionState::VerDeleted : VersionState::VerLive));
    MetaStoreUpdates incoming;
    incoming.SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteTime);
    incoming.AddPut(BoxedKey(BoxedIndex::App, Plain("k")), std::move(value));
    const std::vector<MetaStoreUpdates*> sets{&incoming};
    MetaStoreUpdater* top = store.FindStageInterface<MetaStoreUpdater>();
    ASSERT_NE(top, nullptr);
    top->PrepareUpdates(sets);
    auto drop = store.CreateWriteBatch();
    drop->DropLocalRange(PlainRange(Plain("k"), Plain("k")));
    store.Commit(drop);
    top->PrepareUpdates(sets);
    top->CommitUpdates(sets);

    MetaStoreHash* hash = store.FindStageInterface<MetaStoreHash>();
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(FormatDigest(hash->GetChecksum()), FormatDigest(hash->CalculateActualChecksum()));
    EXPECT_TRUE(findings_.empty());
    store_->Close();
    store_.reset();
  }
}

TEST_F(ClientStoreTest, BeforeItOpensTheCacheHasNoFiguresAndItsControlsAreRefused) {
  MetaStore& store = Build();
  MetaStorePerf perf;
  ASSERT_NO_THROW(perf = store.GetMetaStorePerf());
  EXPECT_EQ(perf.totalCacheFetches, 0u);
  EXPECT_EQ(perf.totalRangesCount, 0u);
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"GetMetaStoreInfo", [&] { store.GetMetaStoreInfo(); }},
      {"GetCacheSize", [&] { store.GetCacheSize(); }},
      {"SetForcedEviction", [&] { store.SetForcedEviction(true); }},
      {"RegisterEvictionObserver",
       [&] { store.RegisterEvictionObserver([](const TupleRange&) { return true; }, nullptr); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ThrownBy<InvalidStateException>(call).message, "The metadata cache has not been opened");
  }
  // Open, the same calls answer.
  store.Open();
  const MetaStoreInfo info = store.GetMetaStoreInfo();
  EXPECT_EQ(info.pinnedRangesCount, 0u);
  EXPECT_EQ(info.maxCacheSize, store.GetMetaStorePerf().maxCacheSize);
  EXPECT_NE(store.RegisterEvictionObserver([](const TupleRange&) { return true; }, nullptr), 0u);
}

TEST_F(ClientStoreTest, SetUpHandsItsGCFiltersToTheSynchroniser) {
  MetaStore& store = Build();
  store.Open();
  auto batch = store.CreateWriteBatch();
  batch->Put(Plain("a"), Plain("1"));
  batch->Put(Plain("b"), Plain("2"));
  store.Commit(batch);

  std::vector<std::string> judged;
  MetaStoreSetupParams setup;
  setup.gcFilters.push_back([&judged](const ConstBoxedKey& key, const ConstBoxedValue&) {
    judged.push_back(key.ToString());
    return key == BoxedKey(BoxedIndex::App, Plain("a"));
  });
  store.SetUp(setup);
  auto* synchronizer = store.FindStageInterface<ClientSynchronizer>();
  ASSERT_NE(synchronizer, nullptr);
  // One batch needs no actor.
  EXPECT_EQ(synchronizer->GetGC()->PerformGC(store.GetModTime()), 1u);
  EXPECT_EQ(judged, (std::vector<std::string>{BoxedKey(BoxedIndex::App, Plain("a")).ToString(),
                                              BoxedKey(BoxedIndex::App, Plain("b")).ToString()}));
  EXPECT_EQ(store.GetMetaStorePerf().totalGCCollectedKeys, 1u);
  auto found = store.GetIterator(KeyRangeQuery(PlainRange(Plain("a"), Plain("z")), kNoSnapshotId));
  ASSERT_TRUE(found->IsValid());
  EXPECT_EQ(found->GetKey().Get(0).TextAsString(), "b");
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
    // A hub that dropped history beyond the hub time this client starts
    // from (a store that never had one would hold nothing that history
    // kept fresh, and is not reported).
    ClientSyncTest::Hub hub;
    hub.sync->reportedStart = Version(0, 10);
    ClientSyncTest::HubLink link(hub.store.get());
    OpenLmdb("stale" + std::to_string(round++));
    auto settings = std::make_shared<BasicSettings>();
    settings->Set("DefaultHubTimeRemote", uint64_t{1});
    params_.settings = settings;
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

/// What an eviction observer heard, asked of it by the test.
class EvictionLog {
 public:
  virtual ~EvictionLog() = default;
  virtual std::vector<std::string> Evicted() = 0;
};

class EvictionObserverActor final : public CallableActor<MetaStoreEvictionObserver, EvictionLog> {
 public:
  void OnRangeEvicted(const TupleRange& range) override { evicted_.push_back(range.ToString()); }
  std::vector<std::string> Evicted() override { return evicted_; }

 private:
  std::vector<std::string> evicted_;
};

/// Clients made by the actor factory, each on its own LMDB file, reaching
/// the hub's "KeyStoreService" through a proxy of its own.
class ClientActorHubTest : public ::testing::Test {
 protected:
  ClientActorHubTest() {
    StartHub();
    hubClient_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    service_ = hubClient_->Service("KeyStoreService");
  }
  ~ClientActorHubTest() override {
    for (const ActorRef& actor : actors_) {
      hubClient_->System().StopActor(actor, test_support::kDeadline);
    }
  }

  /// A hub on the test's state directory (the same certificate and data
  /// after a restart), on a port of its own; the clients follow it.
  void StartHub() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    if (hubClient_) {
      hubClient_->SetHubPort(hub_->Port());
    }
  }

  /// "ServerSession" of the client process, in the given state.
  ActorRef AddSession(bool connected) {
    ActorSystem& system = hubClient_->System();
    ActorRef session = system.CreateActorOf(system.GetDispatcher(), "ServerSession",
                                            [connected] { return new SessionActor(connected); });
    actors_.push_back(session);
    return session;
  }

  ActorRef AddEvictionObserver() {
    ActorSystem& system = hubClient_->System();
    ActorRef observer =
        system.CreateActorOf(system.GetDispatcher(), "EvictionObserver" + std::to_string(actors_.size()),
                             [] { return new EvictionObserverActor(); });
    actors_.push_back(observer);
    return observer;
  }

  /// `session` (may be empty) is the proxy's heartbeat source; the client
  /// finds it by its name. `writeOnly`: the plain ranges it never fetches;
  /// `localStateReset`: this start reset the node's local state, as the
  /// start-up guard tells the store.
  ActorRef AddClient(NodeId node, const ActorRef& session = ActorRef(), std::vector<TupleRange> writeOnly = {},
                     bool localStateReset = false) {
    ClientSynchronizerParams sync;
    sync.localStateReset = localStateReset;
    ActorRef ref = StoreActorsTest::StartHubClientStore(
        hubClient_->System(), service_, node, dir_.Path() / ("client" + std::to_string(node)), session,
        [](KeyStoreCorruptionError, const std::string& text) { ADD_FAILURE() << "corruption reported: " << text; },
        std::move(writeOnly), std::move(sync));
    actors_.push_back(ref);
    // Without a session synchronisation runs only when asked: no hub
    // connection is reported, so the scheduler's timer never starts.
    CallExternal(0, ref, &SynchronizerControl::ResumeSync);
    return ref;
  }

  static void Write(const ActorRef& client, const std::string& key, const std::string& value) {
    auto batch = CallExternal(0, client, &TupleKeyStore::CreateWriteBatch);
    batch->Put(Plain(key), Plain(value));
    CallExternal(0, client, &TupleKeyStore::Commit, batch);
  }

  static void Remove(const ActorRef& client, const std::string& key) {
    auto batch = CallExternal(0, client, &TupleKeyStore::CreateWriteBatch);
    batch->Delete(Plain(key));
    CallExternal(0, client, &TupleKeyStore::Commit, batch);
  }

  /// Stops the store actor of `node` and its proxy; its files stay.
  void StopClient(NodeId node, const ActorRef& client) {
    ActorSystem& system = hubClient_->System();
    for (const std::string& name : {"Client" + std::to_string(node), "RemoteKeystore" + std::to_string(node)}) {
      const ActorRef actor = system.GetActorRef(name);
      ASSERT_TRUE(actor) << name;
      system.StopActor(actor, test_support::kDeadline);
    }
    std::erase(actors_, client);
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
    FetchResult fetched =
        CallExternal(0, hubReader_, &SyncStore::FetchData,
                     FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    std::map<std::string, std::string> entries;
    StageIterator* found = fetched.GetIterator();
    for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
      // A deletion record is no entry either.
      if (found->GetValue().IsDeleted() || IsVerDeleted(found->GetValue())) {
        continue;
      }
      entries[found->GetKey().Unbox().Get(0).TextAsString()] = found->GetValue().Unbox().Get(0).TextAsString();
    }
    return entries;
  }

  /// The version of each record the hub holds, deleted ones too.
  std::map<std::string, Version> HubVersions() {
    std::map<std::string, Version> versions;
    for (const TestHub::HubRecord& record : hub_->MetaStoreRecords(kKelsum)) {
      versions[ConstTuple(record.key.GetRange()).ToString()] = record.version;
    }
    return versions;
  }

  static void Synchronize(const ActorRef& client) { CallExternal(0, client, &SynchronizerControl::Synchronize); }

  /// What an open of node `node`'s files, its actor stopped, finds when it
  /// checks the data against the checksum record, as a client's start does.
  std::vector<std::string> ChecksumFindings(NodeId node) {
    MetaStoreParams params;
    params.keyStore = StoreActorsTest::OpenTupleLmdb(dir_.Path() / ("client" + std::to_string(node)));
    params.nodeId = node;
    params.hashParams.verifyCleanRecord = true;
    std::vector<std::string> findings;
    params.hashParams.corruptionHandler = [&findings](KeyStoreCorruptionError, const std::string& text) {
      findings.push_back(text);
    };
    std::unique_ptr<MetaStore> store = CreateClientMetaStore(params);
    store->Open();
    store->Close();
    return findings;
  }

  /// Node 1, synced, then restarted on the same files and synced again,
  /// pushes nothing more, and still reads `expected`.
  void ExpectNothingLeftToPushAfterARestart(ActorRef& node, const ActorRef& session,
                                            const std::map<std::string, std::string>& expected) {
    Synchronize(node);
    const std::map<std::string, Version> versions = HubVersions();
    StopClient(1, node);
    node = AddClient(1, session);
    Synchronize(node);
    EXPECT_EQ(HubVersions(), versions);
    EXPECT_EQ(Read(node), expected);
  }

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

TEST_F(ClientActorHubTest, TheClientChainReportsItsCacheSynchroniserAndGarbageCollectionFigures) {
  const ActorRef first = AddClient(1);
  const ActorRef second = AddClient(2);
  Write(first, "a", "1");
  Write(first, "b", "2");
  Synchronize(first);
  EXPECT_EQ(Read(second), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // A collection run stores how far it got, also when nothing was garbage.
  EXPECT_TRUE(CallExternal(0, first, &MetaStoreGCControl::PerformGC, uint64_t{0}));
  const MetaStorePerf pushed = CallExternal(0, first, &MetaStoreControlInternal::GetMetaStorePerf);
  EXPECT_GE(pushed.totalPushes, 1u);
  EXPECT_GE(pushed.totalPushedKeys, 2u);
  EXPECT_EQ(pushed.totalLocalUpdates, 2u);
  EXPECT_GE(pushed.totalGCCommits, 1u);

  const MetaStorePerf fetched = CallExternal(0, second, &MetaStoreControlInternal::GetMetaStorePerf);
  EXPECT_GE(fetched.totalCacheFetches, 1u);
  EXPECT_GE(fetched.totalCacheFetchedKeys, 2u);
  EXPECT_GE(fetched.totalRangesCount, 1u);
  EXPECT_GT(fetched.currentCacheSize, 0u);

  // The information record and the cache size come from the same cache.
  const MetaStoreInfo info = CallExternal(0, second, &MetaStoreControlInternal::GetMetaStoreInfo);
  EXPECT_EQ(info.maxCacheSize, fetched.maxCacheSize);
  EXPECT_EQ(info.pinnedRangesCount, fetched.pinnedRangesCount);
  EXPECT_EQ(CallExternal(0, second, &MetaStoreCacheControl::GetCacheSize), info.pinnedRangesCount);
  EXPECT_NO_THROW(CallExternal(0, second, &MetaStoreEvictionControl::SetForcedEviction, true));

  // The integrity hash folded in every entry the commits wrote.
  const IntegrityCheckData integrity = CallExternal(0, first, &MetaStoreControlInternal::GetIntegrityCheckData);
  EXPECT_GE(integrity.updatedEntries, 2u);
}

TEST_F(ClientActorHubTest, EvictionObserversHearOfTheAppRangesTheirFilterAccepts) {
  const ActorRef writer = AddClient(1);
  const ActorRef reader = AddClient(2);
  Write(writer, "a", "1");
  Synchronize(writer);
  ASSERT_EQ(Read(reader), (std::map<std::string, std::string>{{"a", "1"}}));

  const ActorRef everything = AddEvictionObserver();
  const ActorRef nothing = AddEvictionObserver();
  const uint32_t first =
      CallExternal(0, reader, &MetaStoreEvictionControl::RegisterEvictionObserver,
                   MetaStoreEvictionControl::RangeFilter([](const TupleRange&) { return true; }), everything);
  const uint32_t second =
      CallExternal(0, reader, &MetaStoreEvictionControl::RegisterEvictionObserver,
                   MetaStoreEvictionControl::RangeFilter([](const TupleRange&) { return false; }), nothing);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, first);

  CallExternal(0, reader, &MetaStoreCacheControl::DropCache);
  // The notices left before DropCache answered; the observer takes them
  // before this later call.
  const std::vector<std::string> evicted = CallExternal(0, everything, &EvictionLog::Evicted);
  ASSERT_FALSE(evicted.empty());
  for (const std::string& range : evicted) {
    // Plain App ranges, as read: the cache's own bookkeeping never shows.
    EXPECT_EQ(range.find("App"), std::string::npos) << range;
  }
  EXPECT_TRUE(CallExternal(0, nothing, &EvictionLog::Evicted).empty());
  const MetaStorePerf perf = CallExternal(0, reader, &MetaStoreControlInternal::GetMetaStorePerf);
  EXPECT_EQ(perf.totalEvictedRanges, evicted.size());

  // Deregistered, an observer hears no more.
  CallExternal(0, reader, &MetaStoreEvictionControl::DeregisterEvictionObserver, first);
  EXPECT_EQ(Read(reader), (std::map<std::string, std::string>{{"a", "1"}}));
  CallExternal(0, reader, &MetaStoreCacheControl::DropCache);
  EXPECT_EQ(CallExternal(0, everything, &EvictionLog::Evicted), evicted);
}

// A node whose local metadata was reset starts below the time the hub holds
// for it. It learns that time once it reaches the hub, after it opened; the
// changes it makes from then on must be stamped above it, or the push, which
// starts above that time, never sends them. So must those it made before:
// stamped at or below that time, they would pass for pushed.
TEST_F(ClientActorHubTest, ANodeWhoseLocalStateWasResetPushesItsNewChangesOnceItHasReachedTheHub) {
  const ActorRef other = AddClient(2);
  const ActorRef before = AddClient(1);
  Write(before, "a", "1");
  Write(before, "b", "2");
  Synchronize(before);
  // The other node replaces them: nothing the reset node can pull carries
  // its own time.
  Write(other, "a", "x");
  Write(other, "b", "y");
  Synchronize(other);
  ActorSystem& system = hubClient_->System();
  for (const std::string name : {"Client1", "RemoteKeystore1"}) {
    const ActorRef actor = system.GetActorRef(name);
    ASSERT_TRUE(actor) << name;
    system.StopActor(actor, test_support::kDeadline);
  }
  std::erase(actors_, before);
  boost::filesystem::remove_all(dir_.Path() / "client1");

  const ActorRef session = AddSession(false);
  const ActorRef again = AddClient(1, session);
  // Before the hub is reached: one new key, and one key written twice.
  Write(again, "d", "4");
  Write(again, "e", "5");
  Write(again, "e", "6");
  CallExternal(0, session, &ConnectionSwitch::SetConnected, true);
  Synchronize(again);
  Write(again, "c", "3");
  Synchronize(again);
  const std::map<std::string, std::string> expected{{"a", "x"}, {"b", "y"}, {"c", "3"}, {"d", "4"}, {"e", "6"}};
  EXPECT_EQ(HubEntries(), expected);
  EXPECT_EQ(Read(again), expected);
  Synchronize(other);
  EXPECT_EQ(Read(other), expected);
}

// The reset node stopped and started again before it reaches the hub: the
// first life's commits lie at or below the hub's time for it, like the
// second's, and each reaches the hub once it is reached, and the other node,
// each change once.
TEST_F(ClientActorHubTest, ANodeResetAndRestartedBeforeReachingTheHubPushesWhatItCommittedInBothLives) {
  const ActorRef other = AddClient(2);
  ActorRef node = AddClient(1);
  Write(node, "a", "1");
  Write(node, "b", "2");
  Write(node, "c", "3");
  Synchronize(node);
  Write(other, "a", "x");
  Synchronize(other);
  StopClient(1, node);
  boost::filesystem::remove_all(dir_.Path() / "client1");

  const ActorRef session = AddSession(false);
  node = AddClient(1, session, {}, true);
  // The first life before the hub: a new key, and one written twice.
  Write(node, "d", "4");
  Write(node, "e", "5");
  Write(node, "e", "6");
  StopClient(1, node);
  // The second life, still before the hub: a new key, and a key of the
  // first life written again.
  node = AddClient(1, session);
  Write(node, "f", "7");
  Write(node, "d", "44");
  CallExternal(0, session, &ConnectionSwitch::SetConnected, true);
  Synchronize(node);
  const std::map<std::string, std::string> expected{{"a", "x"},  {"b", "2"}, {"c", "3"},
                                                    {"d", "44"}, {"e", "6"}, {"f", "7"}};
  EXPECT_EQ(HubEntries(), expected);
  EXPECT_EQ(Read(node), expected);
  Synchronize(other);
  EXPECT_EQ(Read(other), expected);
  ExpectNothingLeftToPushAfterARestart(node, session, expected);
}

// A node whose local metadata was put back to an older copy counts its
// changes on from where the copy stood, below the time the hub holds for it:
// what it commits before it reaches the hub takes the times of changes the
// hub already has from it. Each of those commits reaches the hub once it is
// reached, and the other node; what the hub has from before stays.
TEST_F(ClientActorHubTest, ANodeWhoseMetadataWasPutBackPushesWhatItCommittedBeforeReachingTheHub) {
  const ActorRef other = AddClient(2);
  ActorRef node = AddClient(1);
  Write(node, "a", "1");
  Write(node, "g", "1");
  Synchronize(node);
  StopClient(1, node);
  const boost::filesystem::path folder = dir_.Path() / "client1";
  const boost::filesystem::path copy = dir_.Path() / "client1-copy";
  boost::filesystem::create_directory(copy);
  for (const boost::filesystem::directory_entry& file : boost::filesystem::directory_iterator(folder)) {
    boost::filesystem::copy_file(file.path(), copy / file.path().filename());
  }
  // Pushed after the copy was taken: the hub's time for the node moves on.
  node = AddClient(1);
  Write(node, "b", "2");
  Write(node, "c", "3");
  Write(node, "h", "3");
  Synchronize(node);
  StopClient(1, node);
  boost::filesystem::remove_all(folder);
  boost::filesystem::rename(copy, folder);

  const ActorRef session = AddSession(false);
  node = AddClient(1, session);
  // Before the hub is reached: a new key, a key the hub has from after the
  // copy, a key of the copy written twice, and a deletion of another.
  Write(node, "d", "4");
  Write(node, "b", "new");
  Write(node, "a", "x");
  Write(node, "a", "y");
  Remove(node, "g");
  const std::map<std::string, Version> pushedBefore = HubVersions();
  CallExternal(0, session, &ConnectionSwitch::SetConnected, true);
  // The read fetches what the hub has of the node from after the copy, with
  // the node's own times: the hub has it, and it is not sent again.
  EXPECT_EQ(Read(node).at("c"), "3");
  Synchronize(node);
  const std::map<std::string, std::string> expected{{"a", "y"}, {"b", "new"}, {"c", "3"}, {"d", "4"}, {"h", "3"}};
  EXPECT_EQ(HubEntries(), expected);
  const std::map<std::string, Version> pushed = HubVersions();
  for (const char* key : {"c", "h"}) {
    const std::string text = ConstTuple(Plain(key).GetRange()).ToString();
    EXPECT_EQ(pushed.at(text), pushedBefore.at(text)) << key;
  }
  EXPECT_EQ(Read(node), expected);
  Synchronize(other);
  EXPECT_EQ(Read(other), expected);
  // Nothing is left to push: the next cycle writes no record anew.
  const std::map<std::string, Version> versions = HubVersions();
  Synchronize(node);
  EXPECT_EQ(HubVersions(), versions);
}

// The same put-back node stopped and started again before it reaches the
// hub: what it committed in either life, before it knew the hub's time for
// it, reaches the hub once it does, each change once.
TEST_F(ClientActorHubTest, ANodePutBackAndRestartedBeforeReachingTheHubPushesWhatItCommittedInBothLives) {
  const ActorRef other = AddClient(2);
  ActorRef node = AddClient(1);
  Write(node, "a", "1");
  Write(node, "g", "1");
  Synchronize(node);
  StopClient(1, node);
  const boost::filesystem::path folder = dir_.Path() / "client1";
  const boost::filesystem::path copy = dir_.Path() / "client1-copy";
  boost::filesystem::create_directory(copy);
  for (const boost::filesystem::directory_entry& file : boost::filesystem::directory_iterator(folder)) {
    boost::filesystem::copy_file(file.path(), copy / file.path().filename());
  }
  node = AddClient(1);
  Write(node, "b", "2");
  Write(node, "c", "3");
  Write(node, "h", "3");
  Synchronize(node);
  StopClient(1, node);
  boost::filesystem::remove_all(folder);
  boost::filesystem::rename(copy, folder);

  const ActorRef session = AddSession(false);
  node = AddClient(1, session);
  // The first life before the hub: a new key, a key the hub has from after
  // the copy, a key of the copy written twice, a deletion.
  Write(node, "d", "4");
  Write(node, "b", "new");
  Write(node, "a", "x");
  Write(node, "a", "y");
  Remove(node, "g");
  StopClient(1, node);
  // The second life, still before the hub: a new key, and a key of the
  // first life written again.
  node = AddClient(1, session);
  Write(node, "e", "5");
  Write(node, "d", "44");
  const std::map<std::string, Version> pushedBefore = HubVersions();
  CallExternal(0, session, &ConnectionSwitch::SetConnected, true);
  Synchronize(node);
  const std::map<std::string, std::string> expected{{"a", "y"},  {"b", "new"}, {"c", "3"},
                                                    {"d", "44"}, {"e", "5"},   {"h", "3"}};
  EXPECT_EQ(HubEntries(), expected);
  const std::map<std::string, Version> pushed = HubVersions();
  for (const char* key : {"c", "h"}) {
    const std::string text = ConstTuple(Plain(key).GetRange()).ToString();
    EXPECT_EQ(pushed.at(text), pushedBefore.at(text)) << key;
  }
  EXPECT_EQ(Read(node), expected);
  Synchronize(other);
  EXPECT_EQ(Read(other), expected);
  // The notes went with the stamping.
  ExpectNothingLeftToPushAfterARestart(node, session, expected);
}

// A node put back to a copy that had the range it reads cached: the
// changes its earlier life pushed after the copy was taken are in the hub
// under its own times, and nowhere in the copy. Its pulls take them in, and
// what it commits afterwards, which comes back in the same pulls, stays;
// also when it stopped once before its first pull, after it had learned
// the hub's time for it and counted on from there.
TEST_F(ClientActorHubTest, ANodePutBackTakesFromTheHubWhatItsEarlierLifePushedAfterTheCopy) {
  const ActorRef other = AddClient(2);
  NodeId id = 10;
  for (const bool restartedBeforeItsFirstPull : {false, true}) {
    SCOPED_TRACE(testing::Message() << "restarted before its first pull: " << restartedBeforeItsFirstPull);
    const NodeId nodeId = ++id;
    const std::string p = "p" + std::to_string(nodeId);
    // The keys of this case, as read.
    const auto ofCase = [&p](const std::map<std::string, std::string>& read) {
      std::map<std::string, std::string> kept;
      for (const auto& [key, value] : read) {
        if (key.starts_with(p)) {
          kept.emplace(key.substr(p.size()), value);
        }
      }
      return kept;
    };
    ActorRef node = AddClient(nodeId);
    Write(node, p + "a", "1");
    Write(node, p + "b", "1");
    Synchronize(node);
    ASSERT_EQ(ofCase(Read(node)), (std::map<std::string, std::string>{{"a", "1"}, {"b", "1"}}));
    StopClient(nodeId, node);
    const boost::filesystem::path folder = dir_.Path() / ("client" + std::to_string(nodeId));
    const boost::filesystem::path copy = dir_.Path() / "client-copy";
    boost::filesystem::create_directory(copy);
    for (const boost::filesystem::directory_entry& file : boost::filesystem::directory_iterator(folder)) {
      boost::filesystem::copy_file(file.path(), copy / file.path().filename());
    }
    node = AddClient(nodeId);
    Write(node, p + "b", "2");
    Write(node, p + "c", "3");
    Remove(node, p + "a");
    Synchronize(node);
    StopClient(nodeId, node);
    boost::filesystem::remove_all(folder);
    boost::filesystem::rename(copy, folder);

    node = AddClient(nodeId);
    if (restartedBeforeItsFirstPull) {
      StopClient(nodeId, node);
      node = AddClient(nodeId);
    }
    Synchronize(node);
    const std::map<std::string, std::string> pushed{{"b", "2"}, {"c", "3"}};
    EXPECT_EQ(ofCase(Read(node)), pushed);
    Write(node, p + "d", "4");
    Synchronize(node);
    Synchronize(node);
    const std::map<std::string, std::string> expected{{"b", "2"}, {"c", "3"}, {"d", "4"}};
    EXPECT_EQ(ofCase(Read(node)), expected);
    EXPECT_EQ(ofCase(HubEntries()), expected);
    Synchronize(other);
    EXPECT_EQ(ofCase(Read(other)), expected);
  }
}

// A store that never reached the hub writes a key the hub holds, in a range
// it writes without ever fetching it: the change carries no hub time, and
// the hub refuses it. No strategy settles it, so the hub's value stands; the
// store holds no copy of that range to take it into, and drops its own. The
// changes made beside it and after it still reach the hub.
TEST_F(ClientActorHubTest, ARefusedChangeOfAWriteOnlyKeyGivesWayAndTheOtherChangesReachTheHub) {
  const ActorRef other = AddClient(2);
  Write(other, "w", "theirs");
  Synchronize(other);
  const ActorRef session = AddSession(false);
  const ActorRef node = AddClient(1, session, {PlainRange(Plain("w"), Plain("wz"))});
  Write(node, "w", "mine");
  Write(node, "n", "new");
  CallExternal(0, session, &ConnectionSwitch::SetConnected, true);
  Synchronize(node);
  Write(node, "m", "later");
  Synchronize(node);
  const std::map<std::string, std::string> expected{{"m", "later"}, {"n", "new"}, {"w", "theirs"}};
  EXPECT_EQ(HubEntries(), expected);
  Synchronize(other);
  EXPECT_EQ(Read(other), expected);
}

// While the strategy of a pulled conflict is awaited the store serves other
// calls: one drops a key's local record, as the discard of changes made
// under lost file locks does. Dropped is the conflicting key, whose conflict
// is then looked for again and whose incoming change (a value or a
// deletion) applies to it no longer stored, or the key of a later
// transaction of the same pull, prepared with the conflicting one. The
// store's checksum must still be that of what it holds, or its next start
// refuses the store as damaged.
TEST_F(ClientActorHubTest, AKeyDroppedWhileAStrategyIsAwaitedLeavesTheChecksumThatOfTheData) {
  struct Case {
    const char* name;
    bool theirDeletion;
    bool dropsTheLaterKey;
  };
  const ActorRef other = AddClient(2);
  NodeId id = 10;
  for (const Case& c : {Case{"their value", false, false}, Case{"their deletion", true, false},
                        Case{"the key of a later transaction", false, true}}) {
    SCOPED_TRACE(c.name);
    const NodeId nodeId = ++id;
    const std::string key = "k" + std::to_string(nodeId);
    const std::string later = "l" + std::to_string(nodeId);
    const ActorRef node = AddClient(nodeId);
    Write(other, key, "base");
    Write(other, later, "base");
    Synchronize(other);
    ASSERT_EQ(Read(node).at(key), "base");
    Write(node, key, "mine");
    if (c.theirDeletion) {
      Remove(other, key);
    } else {
      Write(other, key, "theirs");
    }
    Write(other, later, "theirs");
    Synchronize(other);

    const std::string dropped = c.dropsTheLaterKey ? later : key;
    auto script = std::make_shared<awaited_strategy::Script>();
    ActorSystem& system = hubClient_->System();
    const ActorRef strategy =
        system.CreateActorOf(system.GetDispatcher(), "DroppingStrategy" + key, [script, node, dropped] {
          return new awaited_strategy::AwaitedStrategy(
              "drops", script, awaited_strategy::Answer::Nothing, [node, dropped] {
                std::shared_ptr<TupleWriteBatch> batch =
                    AwaitCallInCurrentActor(node, &TupleKeyStore::CreateWriteBatch);
                batch->DropLocalRange(PlainRange(Plain(dropped), Plain(dropped)));
                AwaitCallInCurrentActor(node, &TupleKeyStore::Commit, batch);
              });
        });
    actors_.push_back(strategy);
    CallExternal(0, node, &ConflictResolvable::RegisterResolutionStrategy,
                 ConflictResolvable::KeyFilter([](const ConstTuple&) { return true; }), strategy);
    Synchronize(node);
    {
      std::lock_guard<std::mutex> lock(script->mutex);
      ASSERT_FALSE(script->asked.empty()) << "the conflict was not met";
      // Looked for again, none is left: the local change is gone.
      EXPECT_EQ(script->asked.size(), 1u) << "a conflict was met for the change dropped";
    }
    const std::map<std::string, std::string> read = Read(node);
    if (c.theirDeletion) {
      EXPECT_EQ(read.count(key), 0u);
    } else {
      EXPECT_EQ(read.at(key), "theirs");
    }
    EXPECT_EQ(read.at(later), "theirs");
    StopClient(nodeId, node);
    EXPECT_EQ(ChecksumFindings(nodeId), std::vector<std::string>());
  }
}

// The strategies of a pulled conflict are shown the stored values of the
// incoming transaction's keys: a key the store holds no copy of is fetched
// from the hub then, and stored, after the transaction was prepared. The
// transaction, given way to, then applies to that key too, and the store's
// checksum stays that of what it holds.
TEST_F(ClientActorHubTest, AKeyFetchedToShowTheStrategiesLeavesTheChecksumThatOfTheData) {
  const ActorRef other = AddClient(2);
  const ActorRef node = AddClient(1);
  Write(other, "k", "base");
  Synchronize(other);
  auto onlyK = CallExternal(0, node, &TupleKeyStore::GetIterator,
                            KeyRangeQuery(PlainRange(Plain("k"), Plain("k")), kNoSnapshotId));
  ASSERT_TRUE(onlyK->IsValid());
  onlyK.reset();
  Write(node, "k", "mine");
  auto both = CallExternal(0, other, &TupleKeyStore::CreateWriteBatch);
  both->Put(Plain("k"), Plain("theirs"));
  both->Put(Plain("u"), Plain("unseen"));
  CallExternal(0, other, &TupleKeyStore::Commit, both);
  Synchronize(other);

  auto script = std::make_shared<awaited_strategy::Script>();
  ActorSystem& system = hubClient_->System();
  const ActorRef strategy = system.CreateActorOf(system.GetDispatcher(), "Strategy", [script] {
    return new awaited_strategy::AwaitedStrategy("nothing", script, awaited_strategy::Answer::Nothing);
  });
  actors_.push_back(strategy);
  CallExternal(0, node, &ConflictResolvable::RegisterResolutionStrategy,
               ConflictResolvable::KeyFilter([](const ConstTuple&) { return true; }), strategy);
  Synchronize(node);
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    ASSERT_EQ(script->asked.size(), 1u);
  }
  EXPECT_EQ(Read(node), (std::map<std::string, std::string>{{"k", "theirs"}, {"u", "unseen"}}));
  StopClient(1, node);
  EXPECT_EQ(ChecksumFindings(1), std::vector<std::string>());
}

// A client whose store is new reads, from the hub's history, only what came
// after the data it took from the hub: the names made and deleted before it
// linked are no change to anything it holds. Its store is opened before the
// hub is reported, as a linked kelsum's is; what changes after its first
// fetch still reaches it.
TEST_F(ClientActorHubTest, ANewClientPullsNoChangeOfTheHubBeforeWhatItFirstFetched) {
  constexpr int kHistory = 300;
  const ActorRef writer = AddClient(1);
  // Each name reaches the hub before it goes.
  for (int i = 0; i < kHistory; ++i) {
    const std::string key = "h" + std::to_string(1000 + i);
    Write(writer, key, "gone");
    Synchronize(writer);
    Remove(writer, key);
    Synchronize(writer);
  }
  Write(writer, "a", "1");
  Synchronize(writer);

  const ActorRef session = AddSession(false);
  const ActorRef reader = AddClient(2, session);
  CallExternal(0, session, &ConnectionSwitch::SetConnected, true);
  EXPECT_EQ(Read(reader), (std::map<std::string, std::string>{{"a", "1"}}));
  Write(writer, "b", "2");
  Synchronize(writer);
  Synchronize(reader);
  EXPECT_EQ(Read(reader), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  const MetaStorePerf pulled = CallExternal(0, reader, &MetaStoreControlInternal::GetMetaStorePerf);
  EXPECT_LT(pulled.totalPulledKeys, 10u);
}

// A client whose store is new and who writes while the hub is away holds
// keys it never fetched: the hub's earlier changes of them still meet its
// own, as in a store that pulls the whole history, and a refused change
// gives way to the hub's (a value over a deletion, a value over a value).
TEST_F(ClientActorHubTest, ANewClientsChangesMadeWhileTheHubWasAwayMeetTheHubsEarlierChangesOfTheirKeys) {
  const ActorRef writer = AddClient(1);
  Write(writer, "k", "hub");
  Write(writer, "gone", "hub");
  Synchronize(writer);
  Remove(writer, "gone");
  Synchronize(writer);

  const ActorRef session = AddSession(false);
  const ActorRef offline = AddClient(2, session);
  Write(offline, "k", "offline");
  Write(offline, "gone", "offline");
  CallExternal(0, session, &ConnectionSwitch::SetConnected, true);
  Synchronize(offline);
  Synchronize(writer);
  const std::map<std::string, std::string> hub{{"k", "hub"}};
  EXPECT_EQ(HubEntries(), hub);
  EXPECT_EQ(Read(offline), hub);
  EXPECT_EQ(Read(writer), hub);
}

TEST_F(ClientActorHubTest, AClientStartedWhileTheHubIsDownServesItsDataAndPushesItOnceTheHubIsBack) {
  const ActorRef session = AddSession(false);
  hub_.reset();
  const ActorRef client = AddClient(1, session);

  std::map<std::string, std::string> written;
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    Write(client, key, std::to_string(i));
    written[key] = std::to_string(i);
  }
  EXPECT_EQ(Read(client), written);
  // Without the hub a synchronisation only tells its listeners.
  Synchronize(client);

  StartHub();
  EXPECT_TRUE(HubEntries().empty());
  CallExternal(0, session, &ConnectionSwitch::SetConnected, true);
  Synchronize(client);
  EXPECT_EQ(HubEntries(), written);
  // Reads fetch what the client lacks from the hub again.
  const ActorRef other = AddClient(2);
  Write(other, "m", "other");
  Synchronize(other);
  written["m"] = "other";
  EXPECT_EQ(Read(client), written);

  // The connection lost again, local work goes on.
  CallExternal(0, session, &ConnectionSwitch::SetConnected, false);
  Write(client, "k2000", "later");
  written["k2000"] = "later";
  EXPECT_EQ(Read(client), written);
}

}  // namespace
