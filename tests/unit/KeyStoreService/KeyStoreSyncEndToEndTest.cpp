// Two clients, each with its own local versioned key store, key-store proxy
// and synchroniser, and the hub for tests between them over the real TCP
// transport with TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "BoundedCall.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "DirectoryWatch.h"
#include "GatedHubRemote.h"
#include "HubKeyStoreClient.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizerRest.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"
#include "LogCapture.h"
#include "Node/EpochManager.h"
#include "Node/EpochProxy.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestHub.h"
#include "TestDeadline.h"

namespace {

using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

using Client = TestHub::KeyStoreClient;

Tuple Key(uint8_t space, const std::string& name) { return TestHub::SpaceKey(space, name); }
Tuple Value(const std::string& text) { return TestHub::TextValue(text); }

class KeyStoreSyncTest : public ::testing::Test {
 protected:
  KeyStoreSyncTest() {
    HubOptions options;
    // The versioned key store is the kelsum's store on key stack 1 only.
    options.keyStackVersion = KeyStackV1;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<Hub>(options);
  }

  std::unique_ptr<Client> MakeClient(NodeId node, const std::string& name) {
    return std::make_unique<Client>(*hub_, kKelsum, node, dir_.Path() / name);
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

  V3::KeyStoreSynchronizerRest rest(a->Synchronizer());
  std::ostringstream json;
  rest.HttpGet("perf", {}, HttpParameters(), nullptr, &json);
  const std::string text = json.str();
  EXPECT_LT(text.find("\"remoteFetchUpdates\""), text.find("\"totalRemoteApplyUpdatesTime\""));
  EXPECT_NE(text.find("\"remoteApplyUpdates\": 2"), std::string::npos) << text;
  std::ostringstream ignored;
  EXPECT_THROW(rest.HttpGet("other", {}, HttpParameters(), nullptr, &ignored), NotImplementedException);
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

// One node edits two keys in two transactions while the other moves both in
// one: the incoming transaction meets two local ones. Each side of the table
// wins once (the greater node id wins a pair), and each node also made a
// change of its own that no pair touches.
TEST_F(KeyStoreSyncTest, OneTransactionMeetingTwoLocalOnesIsResolvedAndBothConverge) {
  struct Case {
    const char* name;
    NodeId editor;
    NodeId mover;
    uint8_t space;
  };
  for (const Case& c : {Case{"the editor wins", 4, 3, 8}, Case{"the mover wins", 5, 6, 9}}) {
    SCOPED_TRACE(c.name);
    auto editor = MakeClient(c.editor, "editor" + std::to_string(c.editor));
    auto mover = MakeClient(c.mover, "mover" + std::to_string(c.mover));
    const uint8_t space = c.space;
    editor->Put(Key(space, "a"), "edited a");
    editor->Put({{Key(space, "b"), "edited b"}, {Key(space, "editor's own"), "e"}});
    mover->Put({{Key(space, "a"), "moved a"}, {Key(space, "b"), "moved b"}, {Key(space, "mover's own"), "m"}});
    mover->Sync();
    editor->Sync();
    editor->Sync();
    mover->Sync();
    EXPECT_EQ(editor->Live(), mover->Live());
    const auto live = editor->Live();
    const bool editorWins = c.editor > c.mover;
    EXPECT_EQ(live.at(Key(space, "a").ToString()), Value(editorWins ? "edited a" : "moved a").ToString());
    EXPECT_EQ(live.at(Key(space, "b").ToString()), Value(editorWins ? "edited b" : "moved b").ToString());
    EXPECT_EQ(live.count(Key(space, "editor's own").ToString()), 1u) << "nothing of the editor is lost";
    EXPECT_EQ(live.count(Key(space, "mover's own").ToString()), 1u);
  }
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

// A suspend waits for the running pass; a resume meanwhile must not leave it
// waiting once that pass has ended.
TEST_F(KeyStoreSyncTest, ASuspendThatMeetsAResumeAnswersOnceThePassEnds) {
  auto a = MakeClient(1, "a");
  a->Put(Key(9, "one"), "1");
  a->Sync();
  auto journal = std::make_shared<gated_remote::Journal>();
  ActorRef gate;
  auto b = std::make_unique<Client>(
      *hub_, kKelsum, 2, dir_.Path() / "b", [&](ActorSystem& system, const ActorRef& proxy) {
        gate = system.CreateActorOf(system.GetDispatcher(), "GatedRemote", [=] {
          return new gated_remote::GatedRemote(proxy, gated_remote::Hold::FirstFetch, journal);
        });
        return gate;
      });
  const ActorRef sync = b->Synchronizer();
  const auto call = [&](void (SynchronizerControl::*method)()) {
    return std::async(std::launch::async, [=] { CallExternal(0, sync, method); });
  };
  const auto release = [&] {
    CallExternal(0, gate, &gated_remote::Gate::Release);
    return true;
  };
  LogCapture log("KeyStoreSynchronizer");
  std::future<void> pass = call(&SynchronizerControl::Synchronize);
  ASSERT_TRUE(journal->WaitFor("held"));
  // The suspender parks on the pass; the resume after it waits for the pass
  // too, to run one of its own.
  std::future<void> suspend = call(&SynchronizerControl::SuspendSync);
  EXPECT_TRUE(log.WaitFor("Suspending sync...", test_support::kDeadline)) << log.Joined();
  std::future<void> resume = call(&SynchronizerControl::ResumeSync);
  EXPECT_TRUE(log.WaitFor("Sync resumed.", test_support::kDeadline)) << log.Joined();
  release();
  // The held pass stops at its next check; the resume runs one in full.
  EXPECT_NO_THROW(test_support::FinishCall(std::move(suspend), "The suspend", "the end of the pass", release,
                                           __FILE__, __LINE__));
  EXPECT_NO_THROW(
      test_support::FinishCall(std::move(resume), "The resume", "its pass", release, __FILE__, __LINE__));
  try {
    test_support::FinishCall(std::move(pass), "The pass", "the fetch held back", release, __FILE__, __LINE__);
  } catch (const std::exception&) {
    // The suspended pass may end as refused.
  }
  EXPECT_EQ(journal->Count("held answered"), 1u) << journal->Joined();
  EXPECT_EQ(b->Live(), a->Live()) << "the resume holds";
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

TEST_F(KeyStoreSyncTest, APassCutByTheHubMidwayIsCompletedByTheNextOne) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  // Short while the hub drops a request, long enough for reconnecting after.
  auto setTimeout = [](Client& client, uint32_t seconds) {
    CallExternal(0, client.Remote(), &Config::Configurable::ApplySettings,
                 Config::SettingList{Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", seconds)});
  };
  a->Put(Key(9, "one"), "1");
  a->Sync();
  a->Put(Key(9, "two"), "2");
  // a's pass: the hub's updates, the hub's sync time, then the push, which
  // the hub drops together with every connection.
  setTimeout(*a, 1);
  hub_->DropConnectionsAtRequest(3);
  EXPECT_THROW(a->Sync(), TimeoutException);
  setTimeout(*a, 60);
  a->Sync();
  // b's pass: its first fetch is dropped.
  setTimeout(*b, 1);
  hub_->DropConnectionsAtRequest(1);
  EXPECT_THROW(b->Sync(), TimeoutException);
  setTimeout(*b, 60);
  b->Sync();
  EXPECT_EQ(b->Live(), a->Live());
  EXPECT_EQ(b->Live().size(), 2u);
  EXPECT_EQ(b->Counters().localAppliedKeys, a->Counters().remoteAppliedKeys) << "every change applied once";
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
  EXPECT_EQ(ServerVersionInfo::FromTuple(result.result).keyStackVersion, KeyStackV1);
  EXPECT_THROW(
      CallExternal(0, a->Remote(), &V3::StoredProcBase::InvokeProc, V3::StoredProcBase::ProcParams{"Other"}),
      InvalidArgumentException);
}

// Pairs handed over as raw bytes.
class RawPairs : public V3::RawKeyStoreIterator {
 public:
  explicit RawPairs(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  bool IsValid() override { return position_ < pairs_.size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { return View(pairs_[position_].first); }
  ConstTuple GetValue() const override { return View(pairs_[position_].second); }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  static ConstTuple View(const std::string& bytes) { return ConstTuple(bytes.data(), bytes.size()); }
  std::vector<std::pair<std::string, std::string>> pairs_;
  size_t position_ = 0;
};

TEST_F(KeyStoreSyncTest, TheHubRefusesRequestsWithMalformedTuples) {
  auto a = MakeClient(1, "a");
  a->Put(Key(9, "k"), "v");
  a->Sync();
  const std::string bad("\xfe\x01", 2);
  const Tuple badTuple{ConstTuple(bad.data(), bad.size())};
  const Tuple good = Key(9, "k");
  const std::string goodBytes(good.Data(), good.DataSize());
  const Tuple value = Value("x");
  const std::string valueBytes(value.Data(), value.DataSize());
  const ActorRef remote = a->Remote();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"optional key",
       [&] {
         VersionVector start;
         VersionVector end;
         VersionVector gcTime;
         V3::FetchUpdatesOptions options;
         options.optionalKeys = {good, badTuple};
         CallExternal(0, remote, &V3::KeyStoreUpdater::FetchUpdates, std::ref(start), std::ref(end), uint64_t{0},
                      std::ref(gcTime), options);
       },
       "Malformed tuple: optional key"},
      {"range start",
       [&] {
         VersionVector syncTime;
         CallExternal(0, remote, &V3::KeyStoreUpdater::FetchRanges,
                      std::vector<TupleRange>{TupleRange(badTuple.GetRange(), MemRange())}, std::ref(syncTime),
                      V3::FetchRangesOptions());
       },
       "Malformed tuple: range bound"},
      {"range end",
       [&] {
         VersionVector syncTime;
         CallExternal(0, remote, &V3::KeyStoreUpdater::FetchRanges,
                      std::vector<TupleRange>{TupleRange(good.GetRange(), badTuple.GetRange())}, std::ref(syncTime),
                      V3::FetchRangesOptions());
       },
       "Malformed tuple: range bound"},
      {"update record",
       [&] {
         RawPairs pairs({{bad, valueBytes}});
         VersionVector time;
         time.Add(Version(1, 9));
         CallExternal(0, remote, &V3::KeyStoreUpdater::ApplyUpdates, std::ref(pairs), time, time);
       },
       "Malformed tuple: key"},
      {"range record",
       [&] {
         RawPairs pairs({{bad, valueBytes}});
         CallExternal(0, remote, &V3::KeyStoreUpdater::ApplyRanges, std::ref(pairs), VersionVector());
       },
       "Malformed tuple: key"},
  };
  const VersionVector hubTime = CallExternal(0, remote, &V3::KeyStoreUpdater::GetSyncTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(ThrownBy<InvalidArgumentException>(c.call).what.find(c.message), std::string::npos);
    EXPECT_EQ(CallExternal(0, remote, &V3::KeyStoreUpdater::GetSyncTime), hubTime) << "the hub serves on, unchanged";
  }
  auto b = MakeClient(2, "b");
  b->Sync();
  EXPECT_EQ(b->Live(), a->Live());
}

/// Every record `store` (a key-store actor or proxy) serves from the start,
/// as "kind userKey" texts.
std::vector<std::string> AllRecords(const ActorRef& store) {
  VersionVector start;
  VersionVector end;
  VersionVector gcTime;
  auto records = CallExternal(0, store, &V3::KeyStoreUpdater::FetchUpdates, std::ref(start), std::ref(end),
                              uint64_t{0}, std::ref(gcTime), V3::FetchUpdatesOptions());
  std::vector<std::string> texts;
  for (; records->IsValid(); records->MoveNext()) {
    const V3::DataRecordKey record = V3::ParseDataRecordKey(records->GetKey());
    texts.push_back(std::to_string(static_cast<int>(record.kind)) + " " + record.userKey.ToString());
  }
  return texts;
}

TEST_F(KeyStoreSyncTest, ATaggedRecordInAConflictingTransactionArrivesAsItIsAndNothingElseGoesBack) {
  auto b = MakeClient(2, "b");
  b->Put(Key(9, "k"), "base");
  b->Sync();
  // Another node's transaction with a tagged record beside a change of k,
  // made over b's first version of k.
  const Version theirs(9, 1);
  const Tuple change = V3::MakeDataKey(V3::RecordKind::Value, Key(9, "k"), theirs, Version(2, 1));
  const Tuple tagged = V3::MakeTaggedKey(17, Key(9, "t"), theirs, theirs, KeyStoreOperation::Put);
  const Tuple value = Value("theirs");
  RawPairs pairs({{std::string(change.Data(), change.DataSize()), std::string(value.Data(), value.DataSize())},
                  {std::string(tagged.Data(), tagged.DataSize()), std::string(value.Data(), value.DataSize())}});
  VersionVector time;
  time.Add(Version(2, 1));
  time.Add(theirs);
  CallExternal(0, b->Remote(), &V3::KeyStoreUpdater::ApplyUpdates, std::ref(pairs), time, time);
  // b changes k again before it hears of that: the transaction conflicts.
  b->Put(Key(9, "k"), "mine");
  b->Sync();

  const std::string taggedText =
      std::to_string(static_cast<int>(V3::RecordKind::Tagged)) + " " + Key(9, "t").ToString();
  const std::vector<std::string> local = AllRecords(b->Local());
  EXPECT_EQ(std::count(local.begin(), local.end(), taggedText), 1) << "the tagged record is kept";
  for (const std::string& record : AllRecords(b->Remote())) {
    EXPECT_EQ(record.find(" ()"), std::string::npos) << "no change of the empty key reached the hub: " << record;
  }
  EXPECT_EQ(b->Live().at(Key(9, "k").ToString()), Value("theirs").ToString()) << "the greater node wins by default";
  auto c = MakeClient(3, "c");
  c->Sync();
  EXPECT_EQ(c->Live(), b->Live());
}

TEST_F(KeyStoreSyncTest, InAPrioritySpaceTheLocalChangeWinsOverAnIncomingOne) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  b->Put(Key(1, "shared"), "from b");
  b->Put(Key(9, "shared"), "from b");
  b->Sync();
  a->Put(Key(1, "shared"), "from a");
  a->Put(Key(9, "shared"), "from a");
  a->Sync();
  const auto live = a->Live();
  EXPECT_EQ(live.at(Key(1, "shared").ToString()), Value("from a").ToString()) << "the priority rule: ours";
  EXPECT_EQ(live.at(Key(9, "shared").ToString()), Value("from b").ToString())
      << "elsewhere the built-in rule: the greater node wins";
}

TEST_F(KeyStoreSyncTest, InAPrioritySpaceAnIncomingDeletionWins) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  a->Put(Key(1, "shared"), "first");
  a->Sync();
  b->Sync();
  a->Delete(Key(1, "shared"));
  a->Sync();
  b->Put(Key(1, "shared"), "changed by b");
  b->Sync();
  a->Sync();
  EXPECT_EQ(b->Live().count(Key(1, "shared").ToString()), 0u);
  EXPECT_EQ(a->Live(), b->Live());
}

TEST_F(KeyStoreSyncTest, ASuspendedSynchroniserRefusesPassesUntilResumed) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  a->Put(Key(9, "k"), "v");
  a->Sync();
  CallExternal(0, b->Synchronizer(), &SynchronizerControl::SuspendSync);
  try {
    b->Sync();
    ADD_FAILURE() << "a pass ran while suspended";
  } catch (const InvalidStateException& e) {
    EXPECT_NE(std::string(e.what()).find("Metadata synchronization is currently turned off"), std::string::npos);
  }
  EXPECT_TRUE(b->Live().empty());
  CallExternal(0, b->Synchronizer(), &SynchronizerControl::ResumeSync);
  EXPECT_EQ(b->Live(), a->Live()) << "resuming runs a pass at once";
}

TEST_F(KeyStoreSyncTest, OnceEnabledPassesRunByThemselves) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  CallExternal(0, a->Synchronizer(), &V3::Synchronizer::StartSyncingAllKeyspaces);
  CallExternal(0, b->Synchronizer(), &V3::Synchronizer::StartSyncingAllKeyspaces);
  CallExternal(0, b->Synchronizer(), &V3::Synchronizer::StartSyncingAllKeyspaces);  // only warns
  a->Put(Key(9, "k"), "v");
  // The passes run every second; b's store file changes with each commit of
  // b, so the wait wakes on the pass that brings the key (and fails, instead
  // of hanging, when the schedule is broken).
  WaitInDirectory((dir_.Path() / "b").string(), [&] { return !b->Live().empty(); });
  EXPECT_EQ(b->Live(), a->Live());
}

// An empty batch of updates, as pushed when only the time moves.
class NoUpdates : public V3::RawKeyStoreIterator {
 public:
  bool IsValid() override { return false; }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { return ConstTuple(); }
  ConstTuple GetValue() const override { return ConstTuple(); }
  void MoveFirst() override {}
  void MoveNext() override {}
};

TEST_F(KeyStoreSyncTest, UpdateBatchesCarryTheEpochAndAnEpochRefusalGoesToTheObserver) {
  auto a = MakeClient(1, "a");
  ActorSystem& system = a->Network().System();
  ActorRef epochService = a->Network().Service("EpochService");
  auto refusals = std::make_shared<std::vector<std::string>>();
  ActorRef epochs = system.CreateActorOf(system.GetDispatcher(), "RemoteEpochService", [=] {
    return new EpochProxy(epochService, nullptr, nullptr, [](const std::string&) {});
  });
  EpochManagerParams params;
  params.rootFolder = dir_.Path().string();
  params.nodeId = 1;
  params.epochService = epochs;
  params.observer = [refusals](const std::string& text) { refusals->push_back(text); };
  auto manager = std::make_shared<EpochManager>(params);
  manager->PerformHandshake();
  const auto [start, acknowledged] = manager->LoadEpoch();
  ASSERT_TRUE(acknowledged);
  CallExternal(0, a->Remote(), &ProxyEpochControl::SetEpochManager, manager);

  NoUpdates none;
  const VersionVector empty;
  auto apply = [&] {
    return CallExternal(0, a->Remote(), &V3::KeyStoreUpdater::ApplyUpdates, std::ref(none), empty, empty);
  };
  EXPECT_EQ(apply(), 0u);
  EXPECT_EQ(manager->LoadEpoch(), std::make_tuple(start + 1, true));
  EXPECT_EQ(apply(), 0u);
  EXPECT_EQ(manager->LoadEpoch(), std::make_tuple(start + 2, true));

  hub_->FailNextRequest(ServiceBaseProto::ResponseError::EPOCH_ERROR, "stale epoch");
  // The observer here returns: the refusal reaches the caller as well, and
  // nothing reads as applied.
  EXPECT_THROW(apply(), EpochServiceException);
  ASSERT_EQ(refusals->size(), 1u);
  EXPECT_NE(refusals->front().find("stale epoch"), std::string::npos);
  EXPECT_EQ(manager->LoadEpoch(), std::make_tuple(start + 3, true));

  auto b = MakeClient(2, "b");
  hub_->FailNextRequest(ServiceBaseProto::ResponseError::EPOCH_ERROR, "stale epoch");
  EXPECT_THROW(CallExternal(0, b->Remote(), &V3::KeyStoreUpdater::ApplyUpdates, std::ref(none), empty, empty),
               EpochServiceException)
      << "without an epoch manager the caller sees it";
}

TEST_F(KeyStoreSyncTest, TheHubKeepsTheEpochsOfUpdateBatchesInTheNodesChainAndRefusesAnOlderConnection) {
  auto a = MakeClient(1, "a");
  ActorSystem& system = a->Network().System();
  ActorRef epochService = a->Network().Service("EpochService");
  ActorRef epochs = system.CreateActorOf(system.GetDispatcher(), "RemoteEpochService", [=] {
    return new EpochProxy(epochService, nullptr, nullptr, [](const std::string&) {});
  });
  auto refusals = std::make_shared<std::vector<std::string>>();
  // One node's links, one after the other, over the same epoch file.
  const auto link = [&] {
    EpochManagerParams params;
    params.rootFolder = dir_.Path().string();
    params.nodeId = 1;
    params.epochService = epochs;
    params.observer = [refusals](const std::string& text) { refusals->push_back(text); };
    auto manager = std::make_shared<EpochManager>(params);
    manager->PerformHandshake();
    return manager;
  };
  NoUpdates none;
  const VersionVector empty;
  auto apply = [&] {
    return CallExternal(0, a->Remote(), &V3::KeyStoreUpdater::ApplyUpdates, std::ref(none), empty, empty);
  };
  CallExternal(0, a->Remote(), &ProxyEpochControl::SetEpochManager, link());
  apply();
  apply();
  EXPECT_EQ(*refusals, std::vector<std::string>());

  // The next link starts from the epoch of the last batch, which the hub
  // took as the node's: the chain is whole.
  const std::shared_ptr<EpochManager> next = link();
  EXPECT_EQ(*refusals, std::vector<std::string>());

  // The earlier link's connection is no longer the node's latest: its
  // batch is refused, and the refusal reaches its observer and its caller.
  EXPECT_THROW(apply(), EpochServiceException);
  EXPECT_EQ(refusals->size(), 1u);
}

// Counts the notices it is sent.
class StaleObserver : public CallableActor<StaleMetadataObserver> {
 public:
  explicit StaleObserver(std::shared_ptr<std::promise<void>> invalidated) : invalidated_(std::move(invalidated)) {}
  void OnStaleMetadata() override {}
  void OnStaleMetadataInvalidated() override {
    if (++invalidations_ == 1) {
      invalidated_->set_value();
    }
  }

 private:
  std::shared_ptr<std::promise<void>> invalidated_;
  int invalidations_ = 0;
};

TEST_F(KeyStoreSyncTest, TheFirstCompletedPullTellsTheStaleMetadataObservers) {
  auto a = MakeClient(1, "a");
  a->Put(Key(9, "k"), "v");
  ActorSystem& system = a->Network().System();
  auto invalidated = std::make_shared<std::promise<void>>();
  std::future<void> told = invalidated->get_future();
  ActorRef observer = system.CreateActorOf(system.GetDispatcher(), "Observer",
                                           [invalidated] { return new StaleObserver(invalidated); });
  const uint32_t first = CallExternal(0, a->Synchronizer(), &StaleMetadata::RegisterStaleMetaObserver, observer);
  EXPECT_EQ(first, 1u);
  const uint32_t second = CallExternal(0, a->Synchronizer(), &StaleMetadata::RegisterStaleMetaObserver, observer);
  EXPECT_EQ(second, 2u);
  CallExternal(0, a->Synchronizer(), &StaleMetadata::DeregisterStaleMetaObserver, second);
  EXPECT_THROW(CallExternal(0, a->Synchronizer(), &StaleMetadata::DeregisterStaleMetaObserver, second),
               InvalidArgumentException);
  EXPECT_EQ(told.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "nothing before a pass";
  a->Sync();
  EXPECT_EQ(told.wait_for(test_support::kDeadline), std::future_status::ready);
}

}  // namespace
