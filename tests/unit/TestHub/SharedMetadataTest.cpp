// Clients sharing metadata through the hub for tests over TLS on 127.0.0.1:
// each client a metadata store on LMDB driven by its own actor, reaching the
// hub through the client's proxy. A change travels to the other clients in
// one cycle each; concurrent changes of one key converge with the conflict
// reported; deletions travel and are collected once their retention has
// passed; a client cut off from the hub keeps working and pushes everything
// once when it is back; the sync-time index is read on each side as its
// readers expect; clients that worked while the hub answered damaged store
// times converge once it answers soundly again. Every scenario ends with each
// client's App key space equal to the hub's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "HubClient.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "AwaitedStrategy.h"
#include "SharedMetadataClients.h"
#include "TempDir.h"
#include "TestHub.h"
#include "BoxedTestSupport.h"
#include "TestDeadline.h"

using MetaStoreCommonTest::T;
using SharedMetadataTest::Client;
using SharedMetadataTest::EntryText;
using SharedMetadataTest::KeySpace;

namespace {

constexpr char kKelsum[] = "8f2c1a40-5d6e-4b7f-9a01-23456789abcd";
constexpr uint64_t kHourMs = 3600 * 1000;
constexpr NodeId kA = 11;
constexpr NodeId kB = 12;
constexpr NodeId kC = 13;

std::string Key(const std::string& name) { return T(name).ToString(); }
std::string Live(const std::string& payload) { return EntryText(T(payload).ToString(), 0); }
const std::string kDeleted = EntryText("<deleted>", 1);

class SharedMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    StartHub(0);
    checker_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    ActorRef service = checker_->Service("KeyStoreService");
    checkerProxy_ =
        checker_->System().CreateActorOf(checker_->System().GetDispatcher(), "RemoteKeystore",
                                         [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
  }
  void TearDown() override {
    clients_.clear();
    checkerProxy_.reset();
    checker_.reset();
    hub_.reset();
  }

  void StartHub(uint16_t port) {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.port = port;
    options.kelsums = {kKelsum};
    options.gcRetentionPeriodMs = 2 * kHourMs;
    options.gcMarkerIntervalMs = kHourMs;
    options.gcTime = clock_;
    hub_ = std::make_unique<TestHub::Hub>(options);
  }

  Client& AddClient(NodeId node, bool hubWins = true) {
    clients_.push_back(std::make_unique<Client>(node, hub_->CaPem(), kKelsum, hub_->Port(),
                                                dir_.Path() / ("client" + std::to_string(node)), settings_,
                                                hubWins));
    return *clients_.back();
  }

  StageProcResult Invoke(const std::string& name) {
    return CallExternal(0, checkerProxy_, &SyncStore::InvokeStageProc, ProcParams(name, Tuple()));
  }
  Version HubTime() { return Invoke("GetHubTime").value.Get(0).GetVersion(); }
  KeySpace HubKeys() { return SharedMetadataTest::HubKeys(checkerProxy_); }
  FetchResult HubIndex() {
    return CallExternal(
        0, checkerProxy_, &SyncStore::FetchData,
        FetchQuery(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  }

  /// A scenario passes only when every client holds the hub's key space.
  void ExpectSameKeySpaces() {
    const KeySpace hub = HubKeys();
    for (const auto& client : clients_) {
      EXPECT_EQ(client->Keys(), hub) << "client " << client->Node();
    }
  }
  /// The same for the live keys: a client holds no deletion records of
  /// others (it drops the key when it pulls one) and collects its own once
  /// the hub has them, while the hub keeps them for the retention period.
  void ExpectSameLiveKeys() {
    const KeySpace hub = LiveOnly(HubKeys());
    for (const auto& client : clients_) {
      EXPECT_EQ(LiveOnly(client->Keys()), hub) << "client " << client->Node();
    }
  }
  static KeySpace LiveOnly(KeySpace space) {
    std::erase_if(space, [](const auto& entry) { return entry.second == kDeleted; });
    return space;
  }
  /// Once the retention period has passed on the hub, the whole key spaces.
  void CollectAndExpectSameKeySpaces() {
    PassHours(3);
    ExpectSameKeySpaces();
  }

  /// A change of node kC pushed straight through the proxy, as its
  /// synchroniser would: based on the hub's value of the key.
  void PushFromAnotherNode(const std::string& key, const std::string& value) {
    const BoxedKey appKey(BoxedIndex::App, T(key));
    FetchResult stored =
        CallExternal(0, checkerProxy_, &SyncStore::FetchData,
                     FetchQuery(BoxedRange::FromKey(appKey), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    ASSERT_TRUE(stored.GetIterator() != nullptr && stored.GetIterator()->IsValid());
    const Version mTime(kC, 1);
    BoxedValue change(T(value));
    change.SetSecondElement(*stored.GetIterator()->GetValue().GetSecondElement());
    change.SetThirdElement(mTime);
    change.SetFourthElementByte(0);
    Tuple inner;
    inner.Append(TupleElement(mTime));
    inner.Append(TupleElement(appKey.GetBoxedTuple()));
    std::vector<BoxedKeyValue> entries;
    entries.emplace_back(BoxedKey(BoxedIndex::SyncTimeIndex, inner), BoxedValue(change.GetBoxedTuple()));
    StageKeyRangeData slice(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex),
                            std::make_unique<StagePersistentIterator>(
                                std::move(entries), IteratorLimiter::Limits{UINT64_MAX, UINT64_MAX}),
                            Tuple());
    slice.GetIterator()->MoveFirst();
    CallExternal(0, checkerProxy_, &SyncStore::ApplyData, &slice, StageStoreTime(Version(), mTime));
  }

  /// Registers an AwaitedStrategy for every key with the client's store;
  /// returns its id.
  uint32_t AddStrategy(Client& client, const std::string& name, awaited_strategy::Answer answer,
                       const std::shared_ptr<awaited_strategy::Script>& script, std::function<void()> during = {}) {
    ActorRef strategy =
        client.System().CreateActorOf(client.System().GetDispatcher(), name, [name, script, answer, during] {
          return new awaited_strategy::AwaitedStrategy(name, script, answer, during);
        });
    return CallExternal(0, client.Store(), &ConflictResolvable::RegisterResolutionStrategy,
                        ConflictResolvable::KeyFilter([](const ConstTuple&) { return true; }), strategy);
  }
  /// A's change of "shared" pushed while B changed it too, unpushed: B's
  /// next cycle meets the conflict.
  void ConcurrentChanges(Client& a, Client& b) {
    a.Write({{"shared", "base"}});
    a.Synchronize();
    b.Synchronize();
    a.Write({{"shared", "from a"}});
    a.Synchronize();
    b.Write({{"shared", "from b"}});
  }

  /// Runs the hub's GC schedule once an hour for `hours` hours.
  void PassHours(int hours) {
    for (int i = 0; i < hours; ++i) {
      clock_->Advance(std::chrono::milliseconds(kHourMs));
      hub_->CollectMetaStoreMetadata(kKelsum);
    }
  }

  TempDir dir_;
  const std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::nanoseconds(0), std::chrono::milliseconds(500 * kHourMs));
  std::shared_ptr<BasicSettings> settings_ = std::make_shared<BasicSettings>();
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> checker_;
  ActorRef checkerProxy_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(SharedMetadata, AFetchThroughTheProxyCarriesTheHubsStoreTime) {
  Client& a = AddClient(kA);
  a.Write({{"x", "1"}});
  a.Synchronize();
  FetchResult fetched =
      CallExternal(0, checkerProxy_, &SyncStore::FetchData,
                   FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  const Version hubTime = HubTime();
  EXPECT_NE(hubTime, Version());
  EXPECT_EQ(fetched.GetStoreTime().current, hubTime);
  EXPECT_EQ(fetched.GetStoreTime().start, Invoke("GetGCTime").value.Get(0).GetVersion());

  // The pull of the next cycle brings A's own change back; the cycle after
  // it finds nothing new and keeps the hub time A reached. Without the
  // hub's time on a pull, A would take every answer for one from a hub
  // that went back in time and start over from nothing.
  a.Synchronize();
  const Version reached = a.HubTime();
  EXPECT_GT(reached, Version());
  a.Synchronize();
  EXPECT_EQ(a.HubTime(), reached);
  ExpectSameKeySpaces();
}

TEST_F(SharedMetadata, AChangeOnOneClientIsReadOnTheOthersAfterOneCycleEach) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  Client& c = AddClient(kC);

  a.Write({{"docs", "d1"}, {"docs/readme", "r1"}});
  a.Synchronize();
  b.Synchronize();
  c.Synchronize();
  KeySpace expected{{Key("docs"), Live("d1")}, {Key("docs/readme"), Live("r1")}};
  EXPECT_EQ(b.Keys(), expected);
  EXPECT_EQ(c.Keys(), expected);

  // Each client changes what another wrote, in turn; every change is read
  // by the next client after one cycle of the writer and one of the reader.
  struct Step {
    Client* writer;
    std::map<std::string, std::string> puts;
    std::vector<std::string> deletes;
    Client* reader;
  };
  const std::vector<Step> steps = {
      {&b, {{"docs/readme", "r2"}}, {}, &c},
      {&c, {{"docs/notes", "n1"}}, {"docs/readme"}, &a},
      {&a, {{"docs", "d2"}, {"docs/readme", "r3"}}, {}, &b},
  };
  for (const Step& step : steps) {
    step.writer->Write(step.puts, step.deletes);
    step.writer->Synchronize();
    step.reader->Synchronize();
    const KeySpace written = step.writer->Keys();
    const KeySpace read = step.reader->Keys();
    for (const auto& [key, value] : step.puts) {
      ASSERT_EQ(read.count(Key(key)), 1u) << key;
      EXPECT_EQ(read.at(Key(key)), written.at(Key(key))) << key;
    }
    for (const std::string& key : step.deletes) {
      EXPECT_EQ(read.count(Key(key)), 0u) << key;
    }
  }
  for (const auto& client : clients_) {
    client->Synchronize();
  }
  const KeySpace last = b.Keys();
  EXPECT_EQ(
      last,
      (KeySpace{{Key("docs"), Live("d2")}, {Key("docs/readme"), Live("r3")}, {Key("docs/notes"), Live("n1")}}));
  ExpectSameKeySpaces();
}

TEST_F(SharedMetadata, ConcurrentChangesOfOneKeyConvergeEverywhereWithTheConflictReported) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  Client& c = AddClient(kC);
  a.Write({{"shared", "base"}});
  a.Synchronize();
  b.Synchronize();
  c.Synchronize();

  // Both change the key before either has seen the other's change.
  a.Write({{"shared", "from a"}});
  b.Write({{"shared", "from b"}, {"only b", "kept"}});
  a.Synchronize();
  b.Synchronize();
  a.Synchronize();
  c.Synchronize();

  // B pulled A's change over its own unpushed one: a conflict, resolved in
  // the hub's favour and reported.
  std::shared_future<std::string> report = b.Telemetry().FirstConflict();
  ASSERT_EQ(report.wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_NE(report.get().find("shared"), std::string::npos) << report.get();
  EXPECT_NE(report.get().find("from a"), std::string::npos) << report.get();
  EXPECT_TRUE(b.UnresolvedConflicts().empty());
  EXPECT_EQ(a.Telemetry().FirstConflict().wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const KeySpace hub = HubKeys();
  ASSERT_EQ(hub.count(Key("shared")), 1u);
  EXPECT_EQ(hub, (KeySpace{{Key("shared"), Live("from a")}, {Key("only b"), Live("kept")}}));
  ExpectSameKeySpaces();
}

// B edits two keys in two transactions before it pushes; A changes both in
// one. B's pull of A's transaction meets both of B's: it is resolved against
// them together, nothing is left unresolved, and everyone converges with
// B's other change kept.
TEST_F(SharedMetadata, OneTransactionMeetingTwoUnpushedLocalOnesIsResolvedAndEveryoneConverges) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  a.Write({{"first", "base"}, {"second", "base"}});
  a.Synchronize();
  b.Synchronize();

  b.Write({{"first", "from b"}});
  b.Write({{"second", "from b"}, {"only b", "kept"}});
  a.Write({{"first", "from a"}, {"second", "from a"}});
  a.Synchronize();
  b.Synchronize();
  a.Synchronize();
  b.Synchronize();

  EXPECT_TRUE(b.UnresolvedConflicts().empty());
  const KeySpace hub = HubKeys();
  EXPECT_EQ(hub.count(Key("first")), 1u);
  EXPECT_EQ(hub.count(Key("second")), 1u);
  ASSERT_EQ(hub.count(Key("only b")), 1u);
  EXPECT_EQ(hub.at(Key("only b")), Live("kept"));
  ExpectSameKeySpaces();
}

// A conflict that no strategy takes is refused: the change the hub already
// holds stands, and the local changes it met give way, reported as a
// conflict. B, whose conflicts no strategy takes, edits two keys in two
// transactions before it pushes; A changes both in one, by deleting or by
// overwriting them. B applies A's transaction over its own edits, keeps its
// other change, and both go on synchronising in both directions.
TEST_F(SharedMetadata, AConflictNoStrategyTakesLeavesTheHubsChangeInPlaceAndSynchronisationGoesOn) {
  // How A changes both keys of the case, each case on keys of its own.
  // Two new clients each, so that B's first conflict report is the case's,
  // and keys of its own: a client started later holds only what it read.
  enum class Change { Delete, Overwrite };
  NodeId next = 20;
  for (const Change change : {Change::Delete, Change::Overwrite}) {
    const std::string p = change == Change::Delete ? "deleted/" : "overwritten/";
    SCOPED_TRACE(p);
    Client& a = AddClient(next++);
    Client& b = AddClient(next++, false);
    const auto live = [&p](KeySpace space) {
      std::erase_if(space, [&p](const auto& entry) { return entry.first.find(p) == std::string::npos; });
      return LiveOnly(std::move(space));
    };
    const auto expectSame = [&] {
      const KeySpace hub = live(HubKeys());
      EXPECT_EQ(live(a.Keys()), hub);
      EXPECT_EQ(live(b.Keys()), hub);
      return hub;
    };
    a.Write({{p + "first", "base"}, {p + "second", "base"}});
    a.Synchronize();
    b.Synchronize();

    b.Write({{p + "first", "from b"}});
    b.Write({{p + "second", "from b"}, {p + "only b", "kept"}});
    if (change == Change::Delete) {
      a.Write({}, {p + "first", p + "second"});
    } else {
      a.Write({{p + "first", "from a"}, {p + "second", "from a"}});
    }
    a.Synchronize();
    b.Synchronize();

    EXPECT_TRUE(b.UnresolvedConflicts().empty());
    std::shared_future<std::string> report = b.Telemetry().FirstConflict();
    ASSERT_EQ(report.wait_for(test_support::kDeadline), std::future_status::ready);
    EXPECT_NE(report.get().find(p + "first"), std::string::npos) << report.get();
    EXPECT_NE(report.get().find("from b"), std::string::npos) << report.get();
    b.Synchronize();
    a.Synchronize();
    const KeySpace hub = expectSame();
    if (change == Change::Delete) {
      EXPECT_EQ(hub.count(Key(p + "first")), 0u);
      EXPECT_EQ(hub.count(Key(p + "second")), 0u);
    } else {
      EXPECT_EQ(hub.at(Key(p + "first")), Live("from a"));
      EXPECT_EQ(hub.at(Key(p + "second")), Live("from a"));
    }
    ASSERT_EQ(hub.count(Key(p + "only b")), 1u);
    EXPECT_EQ(hub.at(Key(p + "only b")), Live("kept"));

    // Synchronisation goes on, both ways.
    a.Write({{p + "later a", "1"}});
    b.Write({{p + "later b", "2"}});
    a.Synchronize();
    b.Synchronize();
    a.Synchronize();
    EXPECT_EQ(expectSame().size(), hub.size() + 2);
    EXPECT_EQ(live(a.Keys()).count(Key(p + "later b")), 1u);
    EXPECT_TRUE(b.UnresolvedConflicts().empty());
  }
}

TEST_F(SharedMetadata, APushRefusedForAConflictTakesTheHubsValueAndConverges) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  a.Write({{"shared", "base"}});
  a.Synchronize();
  b.Synchronize();

  // B's cycle pulls, then waits before its push (every client of this
  // process would); meanwhile a third node's change, based on the value the
  // hub holds, reaches the hub, so B pushes a change based on a replaced
  // value.
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  control->SetCondition("PauseRemoteSync", std::nullopt);
  ScopedAction resume([&] { control->ResetCondition("PauseRemoteSync"); });
  b.Write({{"shared", "from b"}});
  LogCapture hubLog("MetaStore.ServerSynchronizer");
  std::future<void> cycle = MakeExternalCall(0, b.Store(), &SynchronizerControl::Synchronize);
  ASSERT_TRUE(hubLog.WaitFor("FetchData called for range: "));
  PushFromAnotherNode("shared", "from c");
  EXPECT_EQ(cycle.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  control->ResetCondition("PauseRemoteSync");
  ASSERT_EQ(cycle.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  cycle.get();

  // The hub refused B's push with its own value; B took it, reported the
  // conflict, and the next pushes and pulls leave one value everywhere.
  std::shared_future<std::string> report = b.Telemetry().FirstConflict();
  ASSERT_EQ(report.wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_NE(report.get().find("from c"), std::string::npos) << report.get();
  EXPECT_TRUE(b.UnresolvedConflicts().empty());
  b.Synchronize();
  a.Synchronize();
  EXPECT_EQ(HubKeys(), (KeySpace{{Key("shared"), Live("from c")}}));
  ExpectSameKeySpaces();
}

// B's store awaits its strategies while it resolves a pulled conflict, and
// serves other calls meanwhile. A change B's user commits then is the one
// the conflict is settled against: the strategy keeping our side keeps it,
// and it reaches the hub and A.
TEST_F(SharedMetadata, ALocalChangeWhileAStrategyIsAwaitedIsResolvedAgainstAndPushed) {
  using awaited_strategy::Answer;
  Client& a = AddClient(kA);
  Client& b = AddClient(kB, false);
  auto script = std::make_shared<awaited_strategy::Script>();
  auto written = std::make_shared<std::atomic<bool>>(false);
  const ActorRef store = b.Store();
  AddStrategy(b, "KeepOurs", Answer::Ours, script, [store, written] {
    AwaitCallInCurrentActor(store, &SharedMetadataTest::ClientProbe::Write,
                            std::map<std::string, std::string>{{"shared", "newer on b"}},
                            std::vector<std::string>());
    *written = true;
  });
  ConcurrentChanges(a, b);
  b.Synchronize();
  ASSERT_TRUE(*written) << "the strategy was not asked";
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_EQ(script->oursShown,
              (std::vector<std::vector<std::string>>{{T("from b").ToString()}, {T("newer on b").ToString()}}))
        << "the conflict was not offered again after the local change";
  }
  EXPECT_EQ(b.Keys().at(Key("shared")), Live("newer on b"));
  b.Synchronize();
  a.Synchronize();
  EXPECT_EQ(HubKeys(), (KeySpace{{Key("shared"), Live("newer on b")}}));
  EXPECT_TRUE(b.UnresolvedConflicts().empty());
  ExpectSameKeySpaces();
}

// Components register and remove strategies at their start and stop, which
// may fall while B's store awaits one. "first" answers nothing and, while
// it is awaited, makes the case's calls; "second" and "third" keep our
// side. Every strategy still registered is asked in order, and the one that
// answers settles the conflict everywhere.
class SharedMetadataStrategyCalls : public SharedMetadata, public ::testing::WithParamInterface<int> {};

TEST_P(SharedMetadataStrategyCalls, EveryStrategyStillRegisteredIsAskedInOrder) {
  using awaited_strategy::Answer;
  enum Case { kRegisterMany, kRemoveItself, kRemoveTheNext };
  Client& a = AddClient(kA);
  Client& b = AddClient(kB, false);
  auto script = std::make_shared<awaited_strategy::Script>();
  auto ids = std::make_shared<std::vector<uint32_t>>();
  const ActorRef store = b.Store();
  std::function<void()> during;
  if (GetParam() == kRegisterMany) {
    during = [this, &b, script] {
      // Enough to move the list to new storage.
      for (int i = 0; i < 64; ++i) {
        ActorRef late = b.System().CreateActorOf(b.System().GetDispatcher(), "Late" + std::to_string(i), [script] {
          return new awaited_strategy::AwaitedStrategy("late", script, Answer::Ours);
        });
        AwaitCallInCurrentActor(b.Store(), &ConflictResolvable::RegisterResolutionStrategy,
                                ConflictResolvable::KeyFilter([](const ConstTuple&) { return true; }), late);
      }
    };
  } else {
    const size_t removed = GetParam() == kRemoveItself ? 0 : 1;
    during = [store, ids, removed] {
      AwaitCallInCurrentActor(store, &ConflictResolvable::DeregisterResolutionStrategy, ids->at(removed));
    };
  }
  ids->push_back(AddStrategy(b, "first", Answer::Nothing, script, during));
  ids->push_back(AddStrategy(b, "second", Answer::Ours, script));
  ids->push_back(AddStrategy(b, "third", Answer::Ours, script));
  ConcurrentChanges(a, b);
  b.Synchronize();
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_EQ(script->asked, (std::vector<std::string>{"first", GetParam() == kRemoveTheNext ? "third" : "second"}));
  }
  EXPECT_TRUE(b.UnresolvedConflicts().empty());
  b.Synchronize();
  a.Synchronize();
  EXPECT_EQ(HubKeys(), (KeySpace{{Key("shared"), Live("from b")}}));
  ExpectSameKeySpaces();
}

std::string StrategyCallsName(const ::testing::TestParamInfo<int>& info) {
  constexpr const char* kNames[] = {"RegisterMany", "RemoveItself", "RemoveTheNext"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(WhileAwaited, SharedMetadataStrategyCalls, ::testing::Values(0, 1, 2), StrategyCallsName);

TEST_F(SharedMetadata, DeletionsTravelAndAreCollectedOnceTheirRetentionHasPassed) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  a.Write({{"keep", "1"}, {"gone", "1"}, {"later", "1"}});
  a.Synchronize();
  b.Synchronize();

  a.Write({}, {"gone"});
  EXPECT_EQ(a.Keys().at(Key("gone")), kDeleted);
  a.Synchronize();
  b.Synchronize();
  // The hub keeps the deletion record; B dropped the key when it pulled the
  // deletion, A collected its own record once the hub held it.
  EXPECT_EQ(HubKeys().at(Key("gone")), kDeleted);
  for (const auto& client : clients_) {
    EXPECT_EQ(client->Keys().count(Key("gone")), 0u) << client->Node();
  }
  ExpectSameLiveKeys();

  // Within the retention period the record stays on the hub; after it, it
  // is collected and the key spaces are the same everywhere.
  PassHours(2);
  EXPECT_EQ(HubKeys().at(Key("gone")), kDeleted);
  PassHours(1);
  EXPECT_EQ(HubKeys().count(Key("gone")), 0u);
  EXPECT_EQ(HubKeys(), (KeySpace{{Key("keep"), Live("1")}, {Key("later"), Live("1")}}));
  ExpectSameKeySpaces();

  // A deletion after a collection travels as before.
  b.Write({}, {"later"});
  b.Synchronize();
  a.Synchronize();
  EXPECT_EQ(a.Keys().count(Key("later")), 0u);
  EXPECT_EQ(HubKeys().at(Key("later")), kDeleted);
  CollectAndExpectSameKeySpaces();
  EXPECT_EQ(HubKeys(), (KeySpace{{Key("keep"), Live("1")}}));
}

enum class CutOff { HubStopped, OfflineMode };

class OfflineClient : public SharedMetadata, public ::testing::WithParamInterface<CutOff> {};

TEST_P(OfflineClient, KeepsWorkingLocallyAndPushesEveryChangeOnceWhenTheHubIsBack) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  a.Write({{"old", "1"}, {"edited", "1"}, {"removed", "1"}});
  a.Synchronize();
  b.Synchronize();

  const uint16_t port = hub_->Port();
  if (GetParam() == CutOff::HubStopped) {
    // A cycle fails once its first call has gone unanswered this long.
    a.SetHubTimeoutSeconds(2);
    hub_.reset();
  } else {
    a.SetOffline(true);
  }
  // Local work goes on: new keys, a change, a deletion, one key twice.
  a.Write({{"new 1", "n1"}, {"edited", "2"}});
  a.Write({{"new 2", "n2"}}, {"removed"});
  a.Write({{"new 1", "n1 again"}});
  const KeySpace local = a.Keys();
  EXPECT_EQ(local, (KeySpace{{Key("old"), Live("1")},
                             {Key("edited"), Live("2")},
                             {Key("removed"), kDeleted},
                             {Key("new 1"), Live("n1 again")},
                             {Key("new 2"), Live("n2")}}));
  if (GetParam() == CutOff::HubStopped) {
    EXPECT_THROW(a.Synchronize(), TimeoutException);
    StartHub(port);
  } else {
    a.Synchronize();  // no way to the hub: nothing happens
    EXPECT_EQ(HubKeys().count(Key("new 1")), 0u);
    a.SetOffline(false);
  }
  a.Write({{"after", "1"}});
  a.Synchronize();
  b.Synchronize();

  KeySpace pushed = local;
  pushed.emplace(Key("after"), Live("1"));
  EXPECT_EQ(HubKeys(), pushed);
  ExpectSameLiveKeys();
  // Each key once in the hub's sync-time index, every value stamped with a
  // hub time: nothing went in twice, nothing with an offline stamp.
  FetchResult index = HubIndex();
  std::set<std::string> indexed;
  for (StageIterator* it = index.GetIterator(); it->IsValid(); it->MoveNext()) {
    EXPECT_TRUE(indexed.insert(GetIndexedKey(it->GetKey()).ToString()).second)
        << GetIndexedKey(it->GetKey()).ToString();
    EXPECT_NE(GetTransactionTime(it->GetKey()), Version());
  }
  EXPECT_EQ(indexed.size(), 6u);
  CollectAndExpectSameKeySpaces();
}

INSTANTIATE_TEST_SUITE_P(Cut, OfflineClient, ::testing::Values(CutOff::HubStopped, CutOff::OfflineMode),
                         [](const ::testing::TestParamInfo<CutOff>& info) {
                           return info.param == CutOff::HubStopped ? std::string("HubStopped")
                                                                   : std::string("OfflineMode");
                         });

TEST_F(SharedMetadata, SyncTimeIndexEntriesAreReadOnEachSideAsTheReadersExpect) {
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  a.Write({{"p", "1"}, {"q", "2"}});
  a.Write({{"r", "3"}});

  // The client's own changes by modification time (p and q together, then
  // r); the entry's plain value is the App key's whole boxed value.
  const std::vector<std::string> names{"p", "q", "r"};
  const auto local = a.SyncTimeIndex();
  ASSERT_EQ(local.size(), names.size());
  for (size_t i = 0; i < local.size(); ++i) {
    const ConstBoxedKey key = ConstBoxedKey::Parse(ConstTuple(local[i].first));
    const ConstBoxedValue value = ConstBoxedValue::Parse(ConstTuple(local[i].second));
    EXPECT_EQ(GetIndexedKey(key), BoxedKey(BoxedIndex::App, T(names[i])));
    const ConstBoxedValue indexed = ConstBoxedValue::Parse(value.Unbox());
    ASSERT_FALSE(indexed.IsBad()) << value.ToString();
    EXPECT_EQ(indexed.GetBoxedTuple().ToString(), ConstTuple(a.Boxed(names[i])).ToString());
    EXPECT_EQ(indexed.GetThirdElement(), GetTransactionTime(key));
    EXPECT_EQ(GetTransactionTime(key).GetNodeId(), kA);
  }
  EXPECT_EQ(GetTransactionTime(ConstBoxedKey::Parse(ConstTuple(local[0].first))),
            GetTransactionTime(ConstBoxedKey::Parse(ConstTuple(local[1].first))));

  a.Synchronize();
  // On the hub by its commit time, one time per pushed transaction; the
  // plain value is the key's value stamped with that time.
  FetchResult hubIndex = HubIndex();
  std::vector<Version> times;
  for (StageIterator* it = hubIndex.GetIterator(); it->IsValid(); it->MoveNext()) {
    ASSERT_LT(times.size(), names.size());
    EXPECT_EQ(GetIndexedKey(it->GetKey()), BoxedKey(BoxedIndex::App, T(names[times.size()])));
    const ConstBoxedValue indexed = ConstBoxedValue::Parse(it->GetValue().Unbox());
    ASSERT_FALSE(indexed.IsBad());
    EXPECT_EQ(indexed.GetSecondElement(), GetTransactionTime(it->GetKey()));
    EXPECT_EQ(indexed.GetThirdElement()->GetNodeId(), kA);
    EXPECT_EQ(indexed.Unbox().ToString(), T(std::string(1, static_cast<char>('1' + times.size()))).ToString());
    times.push_back(GetTransactionTime(it->GetKey()));
  }
  ASSERT_EQ(times.size(), names.size());
  EXPECT_EQ(times[0].GetNodeId(), HubNodeId);
  EXPECT_EQ(times[0], times[1]);
  EXPECT_LT(times[1], times[2]);

  // B's pull reads the hub's entries: it holds A's values stamped with the
  // hub's times, files none of them under its own index, and has reached
  // the hub's current time, at or past the last of those times (the hub
  // times its own records of A's push too).
  b.Synchronize();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string held = b.Boxed(names[i]);
    ASSERT_FALSE(held.empty()) << names[i];
    EXPECT_EQ(ConstBoxedValue::Parse(ConstTuple(held)).GetSecondElement(), times[i]) << names[i];
  }
  EXPECT_TRUE(b.SyncTimeIndex().empty());
  EXPECT_FALSE(b.HubTime() < times[2]);
  EXPECT_EQ(b.HubTime(), hubIndex.GetStoreTime().current);
  ExpectSameKeySpaces();
}

// The hub's answers report a damaged store time for a while (a hub back in
// time, its current time at counter 0 or some steps back; a start beyond
// its current time) while both clients write, change and delete keys and
// synchronise in a random order; once the hub answers soundly again, a few
// cycles each leave both clients with the hub's live keys, and every key
// written once and never deleted is on the hub. Each round is replayed from
// its own seed; ORVIK_DAMAGED_TIME_ROUNDS runs more of them.
TEST_F(SharedMetadata, AfterAHubAnsweredDamagedTimesEveryClientConvergesOnceItAnswersSoundly) {
  struct Damage {
    const char* name;
    std::function<StoreTime(const StoreTime&)> damage;
  };
  const std::vector<Damage> damages = {
      {"counter 0, a hub back in time",
       [](const StoreTime& time) {
         return StoreTime{time.start, Version(time.current.GetNodeId(), 0)};
       }},
      {"a hub some steps back in time",
       [](const StoreTime& time) {
         const uint64_t counter = time.current.GetCounter();
         return StoreTime{time.start, Version(time.current.GetNodeId(), counter > 3 ? counter - 3 : 0)};
       }},
      {"a start beyond the current time",
       [](const StoreTime& time) {
         return StoreTime{time.current + 5, time.current};
       }},
  };
  const char* configured = std::getenv("ORVIK_DAMAGED_TIME_ROUNDS");
  const int rounds = configured != nullptr ? std::atoi(configured) : 3;
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  Client* both[] = {&a, &b};
  for (int round = 0; round < rounds; ++round) {
    for (size_t d = 0; d < damages.size(); ++d) {
      const Damage& damage = damages[d];
      const unsigned seed = static_cast<unsigned>(round * damages.size() + d);
      std::ostringstream trace;
      trace << damage.name << ", round " << round << " (seed " << seed << "):";
      std::mt19937 random(seed);
      const std::string prefix = "r" + std::to_string(seed) + "/";
      a.Write({{prefix + "shared", "base"}, {prefix + "old", "1"}});
      a.Synchronize();
      b.Synchronize();

      // Keys written once by one client and never deleted: each must reach
      // the hub with its value.
      std::map<std::string, std::string> once;
      std::set<std::string> deleted;
      std::vector<std::string> names{prefix + "old"};
      hub_->SetStoreTimeDamage(damage.damage);
      for (int step = 0; step < 14; ++step) {
        Client& client = *both[random() % 2];
        const std::string who = client.Node() == kA ? "a" : "b";
        switch (random() % 5) {
          case 0:
          case 1: {
            const std::string key = prefix + who + std::to_string(step);
            client.Write({{key, "v" + std::to_string(step)}});
            once[Key(key)] = Live("v" + std::to_string(step));
            names.push_back(key);
            trace << " " << who << " writes " << key << ";";
            break;
          }
          case 2:
            client.Write({{prefix + "shared", who + std::to_string(step)}});
            trace << " " << who << " changes shared;";
            break;
          case 3: {
            // One of this round's keys that the client holds live.
            const KeySpace held = LiveOnly(client.Keys());
            std::vector<std::string> candidates;
            for (const std::string& name : names) {
              if (held.count(Key(name)) == 1) {
                candidates.push_back(name);
              }
            }
            if (candidates.empty()) {
              break;
            }
            const std::string name = candidates[random() % candidates.size()];
            client.Write({}, {name});
            deleted.insert(Key(name));
            trace << " " << who << " deletes " << name << ";";
            break;
          }
          default:
            // A damaged answer may fail the cycle; the hub answering soundly
            // again is what the clients must come back from.
            try {
              client.Synchronize();
              trace << " " << who << " synchronises;";
            } catch (const std::exception& failure) {
              trace << " " << who << " synchronises and fails (" << failure.what() << ");";
            }
            break;
        }
      }
      hub_->SetStoreTimeDamage({});
      for (int cycle = 0; cycle < 3; ++cycle) {
        a.Synchronize();
        b.Synchronize();
      }
      SCOPED_TRACE(trace.str());
      const KeySpace hub = LiveOnly(HubKeys());
      for (const auto& [key, entry] : once) {
        if (deleted.count(key) == 0) {
          EXPECT_EQ(hub.count(key) == 1 ? hub.at(key) : std::string("<missing>"), entry) << key;
        }
      }
      ExpectSameLiveKeys();
      if (HasFailure()) {
        return;
      }
    }
  }
}

TEST_F(SharedMetadata, ScheduledCyclesCarryAChangeWhileTheConnectionIsUp) {
  settings_->Set("syncInterval", uint64_t{10});
  Client& a = AddClient(kA);
  Client& b = AddClient(kB);
  auto seen = std::make_shared<std::promise<void>>();
  std::future<void> arrived = seen->get_future();
  a.Write({{"scheduled", "yes"}});
  CallExternal(0, a.Store(), &HeartbeatObserver::OnHeartbeat, true);
  CallExternal(0, b.Store(), &HeartbeatObserver::OnHeartbeat, true);
  // No cycle is asked for: B's timer runs tell when B holds A's change.
  CallExternal(0, b.Store(), &SharedMetadataTest::ClientProbe::AwaitEntry, Key("scheduled"),
               a.Keys().at(Key("scheduled")), seen);
  ASSERT_EQ(arrived.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The timers go on meanwhile, and a lost heartbeat may cut short a cycle
  // that is under way: a cycle asked for of each waits for the one running
  // and leaves both clients with all the hub holds before the comparison.
  a.Synchronize();
  b.Synchronize();
  CallExternal(0, a.Store(), &HeartbeatObserver::OnHeartbeat, false);
  CallExternal(0, b.Store(), &HeartbeatObserver::OnHeartbeat, false);
  ExpectSameKeySpaces();
}

// A client stopped while its scheduled cycle waits before its push: the
// stop runs while the cycle is parked, and the cycle, let go on afterwards,
// unwinds through the scheduler it runs in, which must still be there.
TEST_F(SharedMetadata, AClientStoppedWhileAScheduledCycleWaitsLetsTheCycleEnd) {
  settings_->Set("syncInterval", uint64_t{10});
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  control->SetCondition("PauseRemoteSync", std::nullopt);
  ScopedAction resume([&] { control->ResetCondition("PauseRemoteSync"); });
  Client& a = AddClient(kA);
  a.Write({{"stopped", "mid-cycle"}});
  LogCapture hubLog("MetaStore.ServerSynchronizer");
  CallExternal(0, a.Store(), &HeartbeatObserver::OnHeartbeat, true);
  // The pull reached the hub: the cycle now waits before its push.
  ASSERT_TRUE(hubLog.WaitFor("FetchData called for range: "));
  const ActorRef store = a.Store();
  std::future<void> stopped =
      std::async(std::launch::async, [&a, store] { a.System().StopActor(store, test_support::kDeadline); });
  // The stop has run once the actor refuses calls; the cycle still waits.
  bool refused = false;
  while (!refused && stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    try {
      static_cast<void>(CallExternal(0, store, &SharedMetadataTest::ClientProbe::ReadKeySpace));
    } catch (const ActorStoppedException&) {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the stop ended before the cycle was let go";
  control->ResetCondition("PauseRemoteSync");
  ASSERT_EQ(stopped.wait_for(test_support::kDeadline), std::future_status::ready);
  stopped.get();
}

}  // namespace
