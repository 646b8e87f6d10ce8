// Synchronisation cycles of clients on real LMDB stores against a hub store:
// what one client writes reaches the hub and the other clients, in bounded
// batches, exactly once, also when a cycle is stopped or the hub fails in
// the middle of one.
#include <algorithm>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/Settings/Setting.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreCacheInternal.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "FileTestSupport.h"
#include "ClientSyncTestSupport.h"
#include "MissingPrerequisite.h"

using ClientSyncTest::Client;
using ClientSyncTest::Entry;
using ClientSyncTest::Hub;
using MetaStoreCommonTest::T;

namespace {

using Entries = std::map<std::string, std::string>;

Entries Expected(const std::map<std::string, std::string>& plain) {
  Entries entries;
  for (const auto& [key, value] : plain) {
    entries.insert(Entry(key, value));
  }
  return entries;
}

class CountingListener final : public MetaStoreStaleNotifications {
 public:
  void OnStaleMetadata() override { ++stale; }
  void OnSynchronizationStarted() override { ++started; }
  int stale = 0;
  int started = 0;
};

void SetBatchKeys(Client& client, uint64_t keys) {
  client.store->OnConfigChanged({Config::Setting("MetaStore.SynchronizerBatchKeys", keys)});
}

TEST(ClientSynchronizerCycle, AChangeOfOneClientReachesTheHubAndTheOtherClient) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  a.Put({{"x", "1"}, {"y", "2"}});
  a.Put({{"z", "3"}}, {"y"});
  EXPECT_TRUE(a.sync->HasDirtyData());

  a.store->Synchronize();
  EXPECT_EQ(hub.Entries(), Expected({{"x", "1"}, {"z", "3"}}));
  EXPECT_FALSE(a.sync->HasDirtyData());
  EXPECT_EQ(a.store->GetSyncTime(), a.store->GetModTime());
  EXPECT_EQ(hub.sync->nodeTimes[1], a.store->GetModTime());

  b.store->Synchronize();
  EXPECT_EQ(b.Entries(), hub.Entries());
  EXPECT_EQ(b.store->GetHubTime(), hub.sync->hubTime);
  EXPECT_EQ(b.store->GetSyncStatus().progressPercent, 100);

  // B's change goes back to A; A's own changes coming back are not applied
  // twice.
  b.Put({{"x", "from b"}});
  b.store->Synchronize();
  a.store->Synchronize();
  EXPECT_EQ(a.Entries(), Expected({{"x", "from b"}, {"z", "3"}}));
  EXPECT_EQ(a.Entries(), hub.Entries());
  EXPECT_EQ(b.Entries(), hub.Entries());

  // A pushed one batch: x and z, and y's deletion record in place of y.
  const MetaStoreSynchronizerPerf figures = a.sync->GetPerformance();
  EXPECT_EQ(figures.totalPushedKeys, 3u);
  // One pull per cycle: each first batch reached the hub's time.
  EXPECT_EQ(figures.totalPulls, 2u);
  // The hub's index holds y and z of A's second transaction and B's x (which
  // moved x's entry); A's own entries came back, only B's was applied.
  EXPECT_EQ(figures.totalPulledKeys, 3u);
  EXPECT_EQ(figures.totalRemoteUpdates, 1u);

  // A deletion travels as well.
  a.Put({}, {"z"});
  a.store->Synchronize();
  b.store->Synchronize();
  EXPECT_EQ(b.Entries(), Expected({{"x", "from b"}}));
  EXPECT_EQ(hub.Entries(), b.Entries());
  EXPECT_EQ(a.Entries(), b.Entries());
}

TEST(ClientSynchronizerCycle, PulledChangesAreAnnouncedToTheNotifier) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  ClientSyncTest::RecordingNotifier notifier;
  b.store->SetNotifier(&notifier);
  b.Put({{"x", "old"}});
  b.store->Synchronize();
  a.store->Synchronize();
  notifier.calls.clear();
  a.Put({{"x", "new"}, {"y", "1"}});
  a.store->Synchronize();
  b.store->Synchronize();
  // One call for the pulled transaction: its records to the observers of
  // all keys, and with their previous values to those of cached keys.
  const std::string keys = T("x").ToString() + T("y").ToString();
  EXPECT_EQ(notifier.calls, std::vector<std::string>{"all:" + keys + "|cached:" + keys});
  b.store->SetNotifier(nullptr);
}

// A notifier whose wait for an observer runs out of time once it has been
// told something, as the real one does when an observer never answers (its
// own tests hold the real one back).
class StuckNotifier final : public MetaStoreNotifierBase {
 public:
  void NotifyRemoteUpdates(const UpdateList& /*allKeys*/, const UpdateList& /*cachedKeys*/) override { ++told; }
  std::pair<uint64_t, uint64_t> GetNotificationCounts() const override { return {0, 0}; }
  void AwaitDelivered() override {
    if (told > 0) {
      ++timedOut;
      throw TimeoutException("not handed to Observer within the bound");
    }
  }
  int told = 0;
  int timedOut = 0;
};

TEST(ClientSynchronizerCycle, ADeliveryWaitThatRunsOutOfTimeEndsThePullAndFailsTheCycleAfterItsPush) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  a.Put({{"x", "1"}});
  a.Put({{"y", "2"}});
  a.store->Synchronize();
  SetBatchKeys(b, 1);
  StuckNotifier notifier;
  b.store->SetNotifier(&notifier);
  b.Put({{"mine", "3"}});
  // Success would tell the caller that the observers know what it pulled.
  EXPECT_THROW(b.store->Synchronize(), TimeoutException);
  EXPECT_EQ(notifier.timedOut, 1) << "one wait per cycle";
  EXPECT_EQ(b.sync->GetPerformance().totalPulls, 1u) << "no more fetched while the first batch waits";
  EXPECT_EQ(hub.Entries(), Expected({{"x", "1"}, {"y", "2"}, {"mine", "3"}})) << "the push still ran";
  b.store->SetNotifier(nullptr);
  b.store->Synchronize();
  EXPECT_EQ(b.Entries(), hub.Entries());
}

TEST(ClientSynchronizerCycle, WithoutTheHubACycleOnlyTellsTheListener) {
  Hub hub;
  Client a(1, hub.store.get());
  CountingListener listener;
  a.store->SetExternalMetaListener(&listener);
  a.Put({{"x", "1"}});
  a.Connect(false);
  a.link.calls.clear();
  a.store->Synchronize();
  EXPECT_EQ(listener.started, 1);
  EXPECT_TRUE(a.link.calls.empty());
  EXPECT_TRUE(hub.Entries().empty());
  EXPECT_EQ(a.sync->GetPerformance().totalPulls, 0u);

  a.Connect(true);
  a.store->Synchronize();
  EXPECT_EQ(listener.started, 2);
  EXPECT_EQ(hub.Entries(), a.Entries());
  a.store->SetExternalMetaListener(nullptr);
}

TEST(ClientSynchronizerCycle, BatchLimitsSplitPullsAndPushesWithoutLosingOrRepeatingTransactions) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  SetBatchKeys(a, 1);
  SetBatchKeys(b, 1);
  EXPECT_EQ(a.sync->GetMaxKeys(), 1u);
  EXPECT_EQ(a.sync->GetMaxSize(), ClientSynchronizer::kInitialMaxSize);
  // Transactions of two keys: a slice never ends inside one, so each slice
  // of one key carries one whole transaction.
  a.Put({{"k1", "1"}, {"k2", "2"}});
  a.Put({{"k3", "3"}, {"k4", "4"}});
  a.Put({{"k5", "5"}, {"k6", "6"}});

  a.store->Synchronize();
  EXPECT_EQ(hub.sync->applies, 3);
  EXPECT_EQ(a.sync->GetPerformance().totalPushes, 3u);
  EXPECT_EQ(a.sync->GetPerformance().totalPushedKeys, 6u);
  EXPECT_EQ(hub.sync->GetPerformance().totalRemoteUpdates, 3u);
  EXPECT_EQ(hub.sync->GetPerformance().totalRemoteUpdateKeys, 6u);
  EXPECT_EQ(a.store->GetSyncTime(), a.store->GetModTime());

  b.store->Synchronize();
  EXPECT_EQ(b.Entries(), Expected({{"k1", "1"}, {"k2", "2"}, {"k3", "3"}, {"k4", "4"}, {"k5", "5"}, {"k6", "6"}}));
  EXPECT_EQ(b.store->GetHubTime(), hub.sync->hubTime);
  EXPECT_EQ(b.sync->GetPerformance().totalPulls, 3u);
  EXPECT_EQ(b.sync->GetPerformance().totalPulledKeys, 6u);
  EXPECT_EQ(b.sync->GetPerformance().totalRemoteUpdateKeys, 6u);

  // A larger byte limit setting reaches the stage, and nothing more moves.
  b.store->OnConfigChanged({Config::Setting("MetaStore.SynchronizerBatchSize", uint64_t{4096})});
  EXPECT_EQ(b.sync->GetMaxSize(), 4096u);
  const int before = hub.sync->applies;
  b.store->Synchronize();
  a.store->Synchronize();
  EXPECT_EQ(hub.sync->applies, before);
  EXPECT_EQ(a.Entries(), hub.Entries());
}

TEST(ClientSynchronizerCycle, AStopBetweenCyclesEmptiesTheNextCycleOnly) {
  Hub hub;
  Client a(1, hub.store.get());
  a.Put({{"x", "1"}});
  a.store->StopSynchronization();
  a.link.calls.clear();
  a.store->Synchronize();
  EXPECT_TRUE(a.link.calls.empty());
  EXPECT_TRUE(hub.Entries().empty());
  a.store->Synchronize();
  EXPECT_EQ(hub.Entries(), a.Entries());
}

TEST(ClientSynchronizerCycle, AStopDuringThePullDropsTheBatchAndSkipsThePush) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  a.Put({{"x", "1"}});
  a.store->Synchronize();
  b.Put({{"y", "2"}});
  const Version hubTimeBefore = b.store->GetHubTime();
  b.link.before = [&](const std::string& call) {
    if (call == "fetch") {
      b.store->StopSynchronization();
    }
  };
  b.store->Synchronize();
  EXPECT_EQ(b.store->GetHubTime(), hubTimeBefore);
  EXPECT_EQ(b.Entries(), Expected({{"y", "2"}}));
  EXPECT_EQ(hub.Entries(), Expected({{"x", "1"}}));
  // A stopped pull does not count as complete.
  EXPECT_LT(b.store->GetSyncStatus().progressPercent, 100);

  b.link.before = nullptr;
  b.store->Synchronize();
  EXPECT_EQ(b.Entries(), Expected({{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(hub.Entries(), b.Entries());
  EXPECT_EQ(b.store->GetSyncStatus().progressPercent, 100);
}

TEST(ClientSynchronizerCycle, AConnectionLostBetweenPullsEndsTheCycleAndTheNextOneCatchesUp) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  SetBatchKeys(b, 1);
  a.Put({{"k1", "1"}});
  a.Put({{"k2", "2"}});
  a.Put({{"k3", "3"}});
  a.store->Synchronize();
  // The hub goes away while the first of b's pulls is out, as a heartbeat
  // served during an awaited call takes it: the later pulls of the cycle
  // must not reach for it.
  bool dropped = false;
  b.link.before = [&](const std::string& call) {
    if (call == "fetch" && !dropped) {
      dropped = true;
      b.store->SetSyncStore(nullptr);
    }
  };
  b.store->Synchronize();
  EXPECT_EQ(std::count(b.link.calls.begin(), b.link.calls.end(), "fetch"), 1);
  EXPECT_LT(b.Entries().size(), hub.Entries().size());

  b.link.before = nullptr;
  b.store->SetSyncStore(&b.link);
  b.store->Synchronize();
  EXPECT_EQ(b.Entries(), hub.Entries());
  EXPECT_EQ(b.sync->GetPerformance().totalPulledKeys, 3u);
}

TEST(ClientSynchronizerCycle, AHubFailureLeavesTheTimesAndTheNextCycleSendsEverythingOnce) {
  Hub hub;
  Client a(1, hub.store.get());
  SetBatchKeys(a, 1);
  a.Put({{"k1", "1"}, {"k2", "2"}});
  a.Put({{"k3", "3"}, {"k4", "4"}});
  a.Put({{"k5", "5"}, {"k6", "6"}});
  int pushes = 0;
  a.link.before = [&](const std::string& call) {
    if (call == "apply" && ++pushes == 2) {
      throw TimeoutException("The hub did not answer");
    }
  };
  EXPECT_THROW(a.store->Synchronize(), TimeoutException);
  // The first batch was accepted, the second was not.
  EXPECT_EQ(hub.Entries(), Expected({{"k1", "1"}, {"k2", "2"}}));
  const Version afterFirst = a.store->GetSyncTime();
  EXPECT_LT(afterFirst, a.store->GetModTime());

  a.link.before = nullptr;
  a.store->Synchronize();
  EXPECT_EQ(hub.Entries(), a.Entries());
  EXPECT_EQ(hub.sync->GetPerformance().totalRemoteUpdateKeys, 6u);  // none twice
  EXPECT_EQ(a.store->GetSyncTime(), a.store->GetModTime());

  // While the hub is unreachable the cycle fails before changing anything.
  a.Put({{"k7", "7"}});
  a.link.online = false;
  EXPECT_THROW(a.store->Synchronize(), TimeoutException);
  a.link.online = true;
  a.store->Synchronize();
  EXPECT_EQ(hub.Entries(), a.Entries());
  EXPECT_EQ(hub.sync->GetPerformance().totalRemoteUpdateKeys, 7u);
}

TEST(ClientSynchronizerCycle, APullThatMeetsAFullDiskWaitsForRoomAndLosesNothing) {
  // Room for the data file LMDB reserves at open, not for what is pulled.
  SmallTmpfs disk("size=3m");
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "cannot mount a tmpfs here";
  }
  Hub hub;
  // Opened before the hub holds anything: it pulls what follows.
  Client small(1, hub.store.get(), nullptr, true, disk.File("client"));
  Client writer(2, hub.store.get());
  for (int transaction = 0; transaction < 100; ++transaction) {
    std::map<std::string, std::string> entries;
    for (int key = 0; key < 20; ++key) {
      entries[std::to_string(transaction) + "/" + std::to_string(key)] = std::string(1000, 'v');
    }
    writer.Put(entries);
  }
  writer.store->Synchronize();
  ASSERT_EQ(hub.Entries().size(), 2000u);

  // The key store halts a commit on a full disk until there is room: make
  // room once it says so.
  LogCapture storeLog("LMDBStore");
  std::atomic<bool> roomMade{false};
  std::thread operatorThread([&] {
    if (storeLog.WaitFor("Orvik halts!", std::chrono::seconds(60))) {
      roomMade = ::mount("tmpfs", disk.File("").c_str(), "tmpfs", MS_REMOUNT, "size=64m") == 0;
    }
  });
  ScopedAction joinOperator([&] {
    if (operatorThread.joinable()) {
      operatorThread.join();
    }
  });
  small.store->Synchronize();
  operatorThread.join();
  EXPECT_TRUE(roomMade);
  EXPECT_EQ(small.Entries(), hub.Entries());
  EXPECT_EQ(small.store->GetHubTime(), hub.sync->hubTime);
  small.Restart();
  EXPECT_EQ(small.Entries(), hub.Entries());
  EXPECT_EQ(small.store->GetHubTime(), hub.sync->hubTime);
}

// Stands in the chain where the cache stage stands: the synchroniser waits
// for its fetches after every hub call and has it mark everything stale.
class CacheStandIn final : public MetaStoreStage, public MetaStoreCacheInternal {
 public:
  explicit CacheStandIn(const Logger& parent) : MetaStoreStage(parent, "Cache", 0) {}
  void MarkAllStale() override { ++markedStale; }
  void AwaitOutstandingFetches() override {
    ++awaits;
    if (failFetches) {
      throw TimeoutException("A cache fetch timed out");
    }
  }
  bool failFetches = false;
  int awaits = 0;
  int markedStale = 0;
};

TEST(ClientSynchronizerCycle, AFailedCacheFetchDropsTheBatchAndTheNextCycleRedoesIt) {
  Hub hub;
  Client other(2, hub.store.get());
  Client a(1, hub.store.get());
  auto cache = std::make_shared<CacheStandIn>(a.parent);
  a.belowSync = cache;
  a.Restart();
  other.Put({{"x", "1"}});
  other.store->Synchronize();
  a.Put({{"y", "1"}});
  const Version hubTime = a.store->GetHubTime();

  cache->failFetches = true;
  a.store->Synchronize();
  // Neither the pulled batch nor the push was recorded: the times stay.
  EXPECT_EQ(cache->awaits, 2);
  EXPECT_EQ(a.store->GetHubTime(), hubTime);
  EXPECT_EQ(a.Entries(), Expected({{"y", "1"}}));
  EXPECT_EQ(a.store->GetSyncTime(), Version(1, 0));

  cache->failFetches = false;
  a.store->Synchronize();
  EXPECT_EQ(a.Entries(), Expected({{"x", "1"}, {"y", "1"}}));
  EXPECT_EQ(hub.Entries(), a.Entries());
  EXPECT_EQ(a.store->GetSyncTime(), a.store->GetModTime());

  // Stale metadata has the cache mark everything it holds stale, once.
  hub.sync->reportedStart = hub.sync->hubTime + 5;
  a.store->Synchronize();
  a.store->Synchronize();
  EXPECT_EQ(cache->markedStale, 1);
}

TEST(ClientSynchronizerCycle, StatusIsCompleteBeforeAnyCycle) {
  Hub hub;
  Client a(1, hub.store.get());
  EXPECT_EQ(a.store->GetSyncStatus().progressPercent, 100);
  EXPECT_EQ(a.store->GetSyncStatus().fullSyncActive, 0);
}

}  // namespace

// The hub's current time runs ahead of its last transaction whenever it
// commits records of its own that no pull returns (a node's sync time, for
// one): a pull that got everything up to that time must not ask again.
TEST(ClientSynchronizerCycle, APullThatReachesTheHubsCurrentTimeIsTheCyclesOnlyFetchAndAnIdleCycleSendsNoApply) {
  Hub hub;
  Client a(1, hub.store.get());
  Client b(2, hub.store.get());
  a.Put({{"x", "1"}});
  a.store->Synchronize();
  hub.sync->hubTime = hub.sync->hubTime + 1;
  b.link.calls.clear();
  b.store->Synchronize();
  EXPECT_EQ(b.link.calls, std::vector<std::string>{"fetch"});
  EXPECT_EQ(b.Entries(), Expected({{"x", "1"}}));
  EXPECT_EQ(b.store->GetHubTime(), hub.sync->hubTime);

  for (Client* idle : {&a, &b}) {
    idle->link.calls.clear();
    idle->store->Synchronize();
    EXPECT_EQ(idle->link.calls, std::vector<std::string>{"fetch"}) << "node " << idle->node;
  }
  // What comes after is still pulled.
  a.Put({{"y", "2"}});
  a.store->Synchronize();
  b.store->Synchronize();
  EXPECT_EQ(b.Entries(), Expected({{"x", "1"}, {"y", "2"}}));
}
