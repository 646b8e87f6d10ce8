// Full synchronisation against the hub for tests: the hub's collector runs on
// a clock the test moves, so deletion records are collected while a client
// is away; and the synchroniser's status, its fetch size debug point and the
// proxy's settings from the configuration manager, over the same transport.
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "DevSupport/DebugPointManager.h"
#include "GatedHubRemote.h"
#include "HubKeyStoreClient.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "MetaStore/Interface/MetaStoreProxyConfig.h"
#include "TempDir.h"
#include "BoundedCall.h"
#include "TestDeadline.h"
#include "TestHub.h"

namespace {

using TestHub::Hub;
using TestHub::HubOptions;
using Client = TestHub::KeyStoreClient;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr uint64_t kHourMs = 3600000;

Tuple Key(uint8_t space, const std::string& name) { return TestHub::SpaceKey(space, name); }

class KeyStoreFullSyncTest : public ::testing::Test {
 protected:
  KeyStoreFullSyncTest() {
    HubOptions options;
    // The versioned key store is the kelsum's store on key stack 1 only.
    options.keyStackVersion = KeyStackV1;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    // Markers every hour, collected after two: no scheduled iteration comes
    // due while a test runs, only those the test asks for.
    options.gcMarkerIntervalMs = kHourMs;
    options.gcRetentionPeriodMs = 2 * kHourMs;
    options.gcTime = clock_;
    hub_ = std::make_unique<Hub>(options);
  }

  std::unique_ptr<Client> MakeClient(NodeId node, const std::string& name) {
    return std::make_unique<Client>(*hub_, kKelsum, node, dir_.Path() / name);
  }

  /// Moves the collector's clock on and runs one iteration.
  void CollectAfter(uint64_t milliseconds) {
    clock_->Advance(std::chrono::milliseconds(milliseconds));
    hub_->CollectMetadata(kKelsum);
  }

  /// The GC time the hub reports with a fetch.
  static VersionVector HubGcTime(Client& client) {
    VersionVector start;
    VersionVector end;
    VersionVector gcTime;
    CallExternal(0, client.Remote(), &V3::KeyStoreUpdater::FetchUpdates, std::ref(start), std::ref(end), uint64_t{1},
                 std::ref(gcTime), V3::FetchUpdatesOptions());
    return gcTime;
  }

  static bool FullSyncActive(Client& client) {
    return CallExternal(0, client.Synchronizer(), &V3::SynchronizerInternal::IsFullSyncActive);
  }
  static VersionVector StoredLimit(Client& client) {
    return CallExternal(0, client.Local(), &V3::KeyStoreControl::GetNodeSyncPoint);
  }

  /// a and b share keys; b leaves; a deletes some of them (and adds one)
  /// and the hub collects those deletions.
  void DeletionsCollectedWhileBIsAway(Client& a) {
    {
      auto b = MakeClient(2, "b");
      a.Put({{Key(9, "kept"), "1"}, {Key(9, "deleted 1"), "2"}, {Key(9, "deleted 2"), "3"}});
      a.Put(Key(1, "priority deleted"), "4");
      a.Sync();
      b->Sync();
      ASSERT_EQ(b->Live(), a.Live());
      // A change of b's own that the hub has not seen yet.
      b->Put(Key(9, "b offline"), "5");
    }
    a.Delete(Key(9, "deleted 1"));
    a.Delete(Key(1, "priority deleted"));
    a.Put({{Key(9, "deleted 2"), "changed"}});
    a.Delete(Key(9, "deleted 2"));
    a.Sync();
    CollectAfter(1000);         // a marker that covers the deletions
    CollectAfter(3 * kHourMs);  // older than the retention period now: collected
    a.Put(Key(9, "after the collection"), "6");
    a.Sync();
    ASSERT_FALSE(HubGcTime(a).IsEmpty()) << "the hub reports how far it collected";
  }

  /// b's pass: the first incremental fetch starts the run, the first
  /// full-sync fetch after it is dropped with every connection, and the
  /// pass fails with the proxy's time-out of a second.
  void CutTheFirstFullSyncFetch(Client& b) {
    CallExternal(0, b.Remote(), &Config::Configurable::ApplySettings,
                 Config::SettingList{Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{1})});
    hub_->DropConnectionsAtRequest(2);
    EXPECT_THROW(b.Sync(), TimeoutException);
    EXPECT_TRUE(FullSyncActive(b));
    EXPECT_FALSE(StoredLimit(b).IsEmpty());
  }

  TempDir dir_;
  const std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::nanoseconds(0), std::chrono::milliseconds(1700000000000));
  std::unique_ptr<Hub> hub_;
};

TEST_F(KeyStoreFullSyncTest, AClientBackAfterTheHubCollectedDeletionsEndsWithExactlyTheHubsContent) {
  auto a = MakeClient(1, "a");
  DeletionsCollectedWhileBIsAway(*a);
  LogCapture log("FullSyncState");
  auto b = MakeClient(2, "b");
  EXPECT_FALSE(FullSyncActive(*b));
  b->Sync();
  EXPECT_EQ(log.Count("Full sync mode started with limit: "), 1) << log.Joined();
  EXPECT_EQ(log.Count("Full sync finished (nodeId: 2)"), 1) << log.Joined();
  EXPECT_FALSE(FullSyncActive(*b));
  EXPECT_TRUE(StoredLimit(*b).IsEmpty()) << "the finished run forgets its limit";

  a->Sync();  // takes b's offline change
  const auto live = b->Live();
  EXPECT_EQ(live, a->Live());
  EXPECT_EQ(live.count(Key(9, "deleted 1").ToString()), 0u);
  EXPECT_EQ(live.count(Key(9, "deleted 2").ToString()), 0u);
  EXPECT_EQ(live.count(Key(1, "priority deleted").ToString()), 0u);
  EXPECT_EQ(live.count(Key(9, "b offline").ToString()), 1u) << "the local change survives and reaches the hub";
  EXPECT_EQ(live.count(Key(9, "after the collection").ToString()), 1u);
  auto fresh = MakeClient(3, "fresh");
  fresh->Sync();
  EXPECT_EQ(fresh->Live(), live) << "what a new client gets from the hub";

  CollectAfter(3 * kHourMs);  // the same GC time again, or a covered one: no new run
  b->Sync();
  EXPECT_EQ(log.Count("Full sync mode started with limit: "), 1) << log.Joined();
}

// Part of a full-sync batch's time the incremental stream has caught up:
// asking the hub again at once would poll it for as long as the batch is
// out. The gate holds the batch until the stream has caught up and its
// answer until the next incremental fetch or, once the synchroniser has
// handled what it had, until the test lets it go.
TEST_F(KeyStoreFullSyncTest, ACaughtUpIncrementalStreamWaitsForTheFullSyncBatchOut) {
  auto a = MakeClient(1, "a");
  DeletionsCollectedWhileBIsAway(*a);
  auto journal = std::make_shared<gated_remote::Journal>();
  ActorRef gate;
  auto b = std::make_unique<Client>(
      *hub_, kKelsum, 2, dir_.Path() / "b", [&](ActorSystem& system, const ActorRef& proxy) {
        gate = system.CreateActorOf(system.GetDispatcher(), "GatedRemote", [=] {
          return new gated_remote::GatedRemote(proxy, gated_remote::Hold::FullSyncBatchOnceCaughtUp, journal);
        });
        return gate;
      });
  std::future<void> pass = std::async(std::launch::async, [&] { b->Sync(); });
  const auto release = [&] {
    CallExternal(0, gate, &gated_remote::Gate::Release);
    return true;
  };
  EXPECT_TRUE(journal->WaitFor("batch out")) << journal->Joined();
  // Each probe is answered once its actor has handled what reached it
  // before, at the synchronisers' lowest priority: the caught-up answer,
  // the synchroniser's reaction to it and what that sent on.
  constexpr MessagePriority kLast = -5;
  CallExternal(kLast, gate, &gated_remote::Gate::Probe);
  CallExternal(kLast, b->Synchronizer(), &SynchronizerControl::GetSyncStatus);
  CallExternal(kLast, b->Local(), &V3::KeyStoreUpdater::GetSyncTime);
  CallExternal(kLast, b->Synchronizer(), &SynchronizerControl::GetSyncStatus);
  CallExternal(kLast, gate, &gated_remote::Gate::Probe);
  release();
  test_support::FinishCall(std::move(pass), "The pass", "the full-sync batch held back", release, __FILE__,
                           __LINE__);
  EXPECT_EQ(journal->Count("held answered"), 1u) << journal->Joined();
  EXPECT_EQ(journal->Count("incremental while the batch is out"), 0u) << journal->Joined();
  EXPECT_FALSE(FullSyncActive(*b));
  a->Sync();
  EXPECT_EQ(b->Live(), a->Live());
}

TEST_F(KeyStoreFullSyncTest, ARunCutShortIsResumedAfterARestartFromTheStoredLimit) {
  auto a = MakeClient(1, "a");
  DeletionsCollectedWhileBIsAway(*a);
  {
    auto b = MakeClient(2, "b");
    CutTheFirstFullSyncFetch(*b);
  }
  LogCapture log("FullSyncState");
  auto b = MakeClient(2, "b");
  EXPECT_TRUE(FullSyncActive(*b)) << "restored at start";
  EXPECT_EQ(b->Status().fullSyncActive, 1);
  EXPECT_EQ(log.Count("Full sync mode started with limit: "), 1) << log.Joined();
  b->Sync();
  EXPECT_FALSE(FullSyncActive(*b));
  EXPECT_TRUE(StoredLimit(*b).IsEmpty());
  EXPECT_EQ(b->Status().fullSyncActive, 0);
  a->Sync();
  EXPECT_EQ(b->Live(), a->Live());
  EXPECT_EQ(b->Live().count(Key(9, "deleted 1").ToString()), 0u);
}

// The same cut in a process that goes on: the next pass takes the run up
// where the failed one stood, ends, and deletes what the hub collected.
TEST_F(KeyStoreFullSyncTest, APassAfterOneThatFailedInTheRunFinishesItInTheSameProcess) {
  auto a = MakeClient(1, "a");
  DeletionsCollectedWhileBIsAway(*a);
  auto b = MakeClient(2, "b");
  CutTheFirstFullSyncFetch(*b);
  ASSERT_FALSE(HasFailure());
  const uint64_t fetchesBefore = b->Counters().remoteFetchUpdates;

  std::future<void> pass = std::async(std::launch::async, [&] { b->Sync(); });
  test_support::FinishCall(
      std::move(pass), "The pass after the failed one", "a full synchronisation that never ends",
      [&] {
        CallExternal(0, b->Synchronizer(), &SynchronizerControl::SuspendSync);
        return true;
      },
      __FILE__, __LINE__);
  EXPECT_FALSE(FullSyncActive(*b));
  EXPECT_TRUE(StoredLimit(*b).IsEmpty());
  // A few batches of each stream, not a hub polled for as long as the pass
  // ran.
  EXPECT_LT(b->Counters().remoteFetchUpdates - fetchesBefore, 20u);
  a->Sync();
  const auto live = b->Live();
  EXPECT_EQ(live, a->Live());
  EXPECT_EQ(live.count(Key(9, "deleted 1").ToString()), 0u);
  EXPECT_EQ(live.count(Key(9, "deleted 2").ToString()), 0u);
  EXPECT_EQ(live.count(Key(1, "priority deleted").ToString()), 0u);
  EXPECT_EQ(live.count(Key(9, "b offline").ToString()), 1u);
}

TEST_F(KeyStoreFullSyncTest, TheObserversHearWhenARunStartsAndWhenItIsOver) {
  auto a = MakeClient(1, "a");
  DeletionsCollectedWhileBIsAway(*a);
  auto b = MakeClient(2, "b");
  struct Counts {
    std::atomic<int> stale{0};
    std::atomic<int> invalidated{0};
  };
  class Observer : public CallableActor<StaleMetadataObserver> {
   public:
    explicit Observer(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
    void OnStaleMetadata() override { ++counts_->stale; }
    void OnStaleMetadataInvalidated() override { ++counts_->invalidated; }

   private:
    std::shared_ptr<Counts> counts_;
  };
  auto counts = std::make_shared<Counts>();
  ActorSystem& system = b->Network().System();
  ActorRef observer =
      system.CreateActorOf(system.GetDispatcher(), "Observer", [counts] { return new Observer(counts); });
  CallExternal(0, b->Synchronizer(), &StaleMetadata::RegisterStaleMetaObserver, observer);
  b->Sync();
  EXPECT_EQ(counts->stale.load(), 1) << "awaited before the pass went on";
  // One notice for the run, one for the first completed pull; they are not
  // awaited, a call to the observer after them sees them.
  CallExternal(0, observer, &StaleMetadataObserver::OnStaleMetadata);
  EXPECT_EQ(counts->invalidated.load(), 2);
}

// A component that stops while another observer is told of the run removes
// its own registration: it is not told any more.
TEST_F(KeyStoreFullSyncTest, AnObserverRemovedWhileAnotherIsToldIsNotTold) {
  auto a = MakeClient(1, "a");
  DeletionsCollectedWhileBIsAway(*a);
  auto b = MakeClient(2, "b");
  class Observer : public CallableActor<StaleMetadataObserver> {
   public:
    Observer(std::shared_ptr<std::atomic<int>> told, std::function<void()> whileTold)
        : told_(std::move(told)), whileTold_(std::move(whileTold)) {}
    void OnStaleMetadata() override {
      ++*told_;
      if (whileTold_) {
        whileTold_();
      }
    }
    void OnStaleMetadataInvalidated() override {}

   private:
    std::shared_ptr<std::atomic<int>> told_;
    std::function<void()> whileTold_;
  };
  ActorSystem& system = b->Network().System();
  const ActorRef synchronizer = b->Synchronizer();
  auto secondId = std::make_shared<std::atomic<uint32_t>>(0);
  auto firstTold = std::make_shared<std::atomic<int>>(0);
  auto secondTold = std::make_shared<std::atomic<int>>(0);
  ActorRef first = system.CreateActorOf(system.GetDispatcher(), "First", [=] {
    return new Observer(firstTold, [synchronizer, secondId] {
      AwaitCallInCurrentActor(synchronizer, &StaleMetadata::DeregisterStaleMetaObserver, secondId->load());
    });
  });
  ActorRef second =
      system.CreateActorOf(system.GetDispatcher(), "Second", [=] { return new Observer(secondTold, {}); });
  CallExternal(0, synchronizer, &StaleMetadata::RegisterStaleMetaObserver, first);
  *secondId = CallExternal(0, synchronizer, &StaleMetadata::RegisterStaleMetaObserver, second);
  b->Sync();
  EXPECT_EQ(firstTold->load(), 1);
  EXPECT_EQ(secondTold->load(), 0) << "told after it was removed";
}

TEST_F(KeyStoreFullSyncTest, AnObserverThatCallsBackIntoSynchronizeIsRefusedAtOnce) {
  auto a = MakeClient(1, "a");
  DeletionsCollectedWhileBIsAway(*a);
  auto b = MakeClient(2, "b");
  // The observer asks for a pass while the pass awaits it, then for the
  // status: the synchroniser serves its mailbox in order, so when the status
  // is back, the pass call has either been answered or waits for the pass,
  // which in turn waits for this observer.
  class Observer : public CallableActor<StaleMetadataObserver> {
   public:
    Observer(ActorRef synchronizer, std::shared_ptr<std::promise<std::string>> outcome)
        : synchronizer_(std::move(synchronizer)), outcome_(std::move(outcome)) {}
    void OnStaleMetadata() override {
      auto pass = MakeQueryCall(*this, 0, synchronizer_, &SynchronizerControl::Synchronize);
      AwaitCall(*this, 0, synchronizer_, &SynchronizerControl::GetSyncStatus);
      if (!pass->IsReady()) {
        outcome_->set_value("the call waits for the pass that waits for its observer");
        return;
      }
      try {
        pass->Get(*this);
        outcome_->set_value("a pass ran");
      } catch (const InvalidStateException& e) {
        outcome_->set_value(GetOriginalExceptionMessage(e));
      }
    }
    void OnStaleMetadataInvalidated() override {}

   private:
    ActorRef synchronizer_;
    std::shared_ptr<std::promise<std::string>> outcome_;
  };
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = outcome->get_future();
  ActorSystem& system = b->Network().System();
  ActorRef synchronizer = b->Synchronizer();
  ActorRef observer = system.CreateActorOf(system.GetDispatcher(), "Observer",
                                           [synchronizer, outcome] { return new Observer(synchronizer, outcome); });
  CallExternal(0, b->Synchronizer(), &StaleMetadata::RegisterStaleMetaObserver, observer);
  b->Sync();
  ASSERT_EQ(result.wait_for(test_support::kDeadline), std::future_status::ready) << "the observer was never told";
  EXPECT_EQ(result.get(), "Synchronization is waiting for the stale-metadata observers");
  EXPECT_FALSE(FullSyncActive(*b)) << "the pass went on and finished the run";
  a->Sync();
  EXPECT_EQ(b->Live(), a->Live());
}

TEST_F(KeyStoreFullSyncTest, TheStatusClimbsOverPassesWithNothingNewAndResets) {
  auto a = MakeClient(1, "a");
  EXPECT_EQ(a->Status().fullSyncActive, 0);
  EXPECT_EQ(a->Status().progressPercent, 0);
  for (const int32_t expected : {80, 96, 100}) {
    a->Sync();
    EXPECT_EQ(a->Status().progressPercent, expected);
    EXPECT_EQ(a->Status().fullSyncActive, 0);
  }
  CallExternal(0, a->Synchronizer(), &V3::Synchronizer::ResetSyncStatus);
  EXPECT_EQ(a->Status().progressPercent, 0);
}

TEST_F(KeyStoreFullSyncTest, WithSyncOneTransactionAtATimeEveryFetchCarriesOneTransaction) {
  auto a = MakeClient(1, "a");
  auto b = MakeClient(2, "b");
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  control->SetCondition(V3::KeyStoreSynchronizer::kSyncOneTransactionAtATimePoint, std::nullopt);
  for (int i = 0; i < 3; ++i) {
    a->Put({{Key(9, "k" + std::to_string(i)), "v"}, {Key(9, "l" + std::to_string(i)), "w"}});
  }
  a->Sync();
  b->Sync();
  control->ResetCondition(V3::KeyStoreSynchronizer::kSyncOneTransactionAtATimePoint);
  EXPECT_EQ(a->Counters().remoteApplyUpdates, 3u) << "one push per transaction";
  EXPECT_EQ(b->Counters().localApplyUpdates, 3u) << "one fetch per transaction";
  EXPECT_EQ(b->Live(), a->Live());

  for (int i = 0; i < 3; ++i) {
    a->Put(Key(9, "m" + std::to_string(i)), "x");
  }
  a->Sync();
  b->Sync();
  EXPECT_EQ(a->Counters().remoteApplyUpdates, 4u) << "without the point: one batch";
  EXPECT_EQ(b->Counters().localApplyUpdates, 4u);
}

// The client's configuration manager over the client's store, whose one
// definition is the section's setting with `defaultSeconds` as its default:
// what the manager answers for the section while nothing is stored.
ActorRef MakeTimeoutManager(Client& client, const boost::filesystem::path& settingsPath, uint32_t defaultSeconds) {
  ActorSystem& system = client.Network().System();
  Config::ConfigManagerParams params;
  params.nodeId = 1;
  params.kelsumVersion = KelsumVersion(7);
  params.synchronizer = client.Synchronizer();
  using Definition = Config::SettingDefinition;
  params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(Config::SettingDefinitionList{
      Definition("RemoteKeystore", "MetadataUpdatesTimeout", TupleElement(defaultSeconds),
                 Definition::Effect::Immediate, Definition::Edit::Yes, 0, "Seconds a metadata request waits",
                 "Number", {}, {}, {}, Definition::Encryption::None)});
  params.localSettingsPath = settingsPath.string();
  auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
  return system.CreateActorOf(system.GetDispatcher(), "ClientConfigManager",
                              [shared] { return new Config::ClientConfigManager(std::move(*shared)); });
}

TEST_F(KeyStoreFullSyncTest, TheProxyTakesItsTimeoutFromTheConfigurationManager) {
  auto a = MakeClient(1, "a");
  ActorRef manager = MakeTimeoutManager(*a, dir_.Path() / "settings", 1);
  CallExternal(0, a->Remote(), &MetaStoreProxyConfig::Configure, manager);

  hub_->SetSilent(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(CallExternal(0, a->Remote(), &V3::KeyStoreUpdater::GetSyncTime), TimeoutException);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
      << "the configured second, not the 60-second default";
  hub_->SetSilent(false);
}

TEST_F(KeyStoreFullSyncTest, ATimeoutSetAtRunTimeHoldsForTheProxysNextCallWithoutARestart) {
  auto a = MakeClient(1, "a");
  // This node's settings in the local settings file, as a client keeps them
  // beside a store of the key stack.
  const boost::filesystem::path settings = dir_.Path() / "settings";
  boost::filesystem::create_directories(settings);
  std::ofstream(settings / "localSettings.json") << R"({"_settingsVer" : 1, "settings" : {}})";
  ActorRef manager = MakeTimeoutManager(*a, settings, 60);
  CallExternal(0, a->Remote(), &MetaStoreProxyConfig::Configure, manager);
  // The setting takes effect at once: the manager's change notice reaches
  // the running proxy, whose next call the hub holds.
  CallExternal(0, manager, &ConfigManagerBase::SetLocalConfig,
               Config::SettingList{Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{1})});

  hub_->SetSilent(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(CallExternal(0, a->Remote(), &V3::KeyStoreUpdater::GetSyncTime), TimeoutException);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
      << "the second set at run time, not the 60 seconds in force at the set-up";
  hub_->SetSilent(false);
}

}  // namespace
