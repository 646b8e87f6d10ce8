// The hub's GC schedule in the hub's chain over LMDB with the wall clock
// injected: markers pair wall-clock times with hub times, deletion records
// are collected only once a marker is a retention period old, and the
// iterations run by themselves on the store's actor, the latest one only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "LogCapture.h"
#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "MetaStore/MetaStoreSynchronizer/ServerGCScheduler.h"
#include "unit/MetaStoreSynchronizer/ServerTestSupport.h"
#include "TestDeadline.h"

using MetaStoreCommonTest::T;
using ServerTest::App;
using ServerTest::ServerChain;

namespace {

Config::SettingList GcSettings(uint64_t retentionMs, uint64_t intervalMs) {
  return {Config::Setting("MetaStore.RetentionPeriod", retentionMs),
          Config::Setting("MetaStore.MarkerInterval", intervalMs)};
}

void PutThenDelete(ServerChain& chain, const std::string& key) {
  auto put = chain.store->CreateWriteBatch();
  put->Put(T(key), T("v"));
  chain.store->Commit(put);
  auto gone = chain.store->CreateWriteBatch();
  gone->Delete(T(key));
  chain.store->Commit(gone);
}

/// The wall-clock times of the stored markers.
std::vector<uint64_t> Markers(ServerChain& chain) {
  std::vector<uint64_t> times;
  for (const BoxedKeyValue& entry : chain.Entries(BoxedRange::WholeIndex(BoxedIndex::GcRetention))) {
    times.push_back(entry.GetKey().Unbox().Get(0).GetUInt64());
  }
  return times;
}

TEST(ServerGCSchedule, DeletionRecordsGoOnlyOnceAMarkerIsARetentionPeriodOld) {
  ServerChain chain;
  chain.store->OnConfigChanged(GcSettings(1000, 100));
  ServerGCScheduler& scheduler = *chain.sync->GetGCScheduler();
  EXPECT_EQ(scheduler.GetRetentionPeriod(), 1000);
  EXPECT_EQ(scheduler.GetMarkerInterval(), 100);

  PutThenDelete(chain, "old");
  ASSERT_TRUE(chain.Stored(App("old")));
  const uint64_t start = chain.clock->SystemMs();
  EXPECT_TRUE(chain.sync->PerformGC(0));
  const Version markedAt = *scheduler.FindMarker(start);
  PutThenDelete(chain, "young");

  // Younger than the retention period: a marker more, nothing collected.
  chain.clock->SetSystemMs(start + 999);
  EXPECT_TRUE(chain.sync->PerformGC(0));
  EXPECT_EQ(Markers(chain), (std::vector<uint64_t>{start, start + 999}));
  EXPECT_TRUE(chain.Stored(App("old")));

  // Exactly one period old: the first marker is found, used and deleted.
  LogCapture log;
  chain.clock->SetSystemMs(start + 1000);
  EXPECT_TRUE(chain.sync->PerformGC(0));
  EXPECT_FALSE(chain.Stored(App("old")));
  EXPECT_TRUE(chain.Stored(App("young")));
  EXPECT_EQ(Markers(chain), (std::vector<uint64_t>{start + 999, start + 1000}));
  EXPECT_EQ(chain.sync->GetGCTime(), markedAt);
  EXPECT_EQ(log.Count("Metadata GC completed up to version vector: " + markedAt.ToString() +
                      ". Collected deletion records: 1"),
            1);

  // The collection point and the markers survive a restart.
  chain.Reopen();
  EXPECT_EQ(chain.sync->GetGCTime(), markedAt);
  EXPECT_EQ(Markers(chain), (std::vector<uint64_t>{start + 999, start + 1000}));
}

TEST(ServerGCSchedule, WithoutRetentionIterationsOnlySaveMarkers) {
  ServerChain chain;
  chain.store->OnConfigChanged(GcSettings(0, 100));
  PutThenDelete(chain, "k");
  for (int i = 0; i < 3; ++i) {
    chain.clock->Advance(std::chrono::milliseconds(5000));
    EXPECT_TRUE(chain.sync->PerformGC(0));
  }
  EXPECT_EQ(Markers(chain).size(), 3u);
  EXPECT_TRUE(chain.Stored(App("k")));
}

TEST(ServerGCSchedule, AClockYoungerThanTheRetentionCollectsNothing) {
  ServerChain chain;
  chain.clock->SetSystemMs(500);
  chain.store->OnConfigChanged(GcSettings(1000, 100));
  PutThenDelete(chain, "k");
  EXPECT_TRUE(chain.sync->PerformGC(0));
  chain.clock->SetSystemMs(999);
  EXPECT_TRUE(chain.sync->PerformGC(0));
  EXPECT_TRUE(chain.Stored(App("k")));
  EXPECT_EQ(Markers(chain), (std::vector<uint64_t>{500, 999}));
}

TEST(ServerGCSchedule, SettingsAreCheckedAndFailuresAreLoggedNotThrown) {
  ServerChain chain;
  ServerGCScheduler& scheduler = *chain.sync->GetGCScheduler();
  LogCapture log;
  chain.store->OnConfigChanged(GcSettings(500, 500));
  EXPECT_EQ(log.Count("Error applying metadata GC settings: retentionPeriod should be greater than markerInterval. "
                      "Will set markerInterval to the same value as last configured retentionPeriod=500ms"),
            1);
  EXPECT_EQ(log.Count("New effective metadata GC settings have been applied: retentionPeriod=500ms, "
                      "markerInterval=500ms"),
            1);
  // Other settings leave the values as they are, without a word.
  log.Clear();
  chain.store->OnConfigChanged({Config::Setting("MetaStore.SynchronizerBatchKeys", uint64_t{5})});
  EXPECT_EQ(scheduler.GetRetentionPeriod(), 500);
  EXPECT_EQ(log.Count("metadata GC settings"), 0);
  // A value that is no number is reported at fatal level and swallowed.
  chain.store->OnConfigChanged({Config::Setting("MetaStore.RetentionPeriod", std::string("five"))});
  EXPECT_EQ(log.Count(1, "HubMetadataGC (re)initialization failure: "), 1) << log.Joined();
  EXPECT_EQ(scheduler.GetRetentionPeriod(), 500);
}

TEST(ServerGCSchedule, ReadOnlyHubsHaveNoSchedule) {
  ServerChain chain(true);
  EXPECT_EQ(chain.sync->GetGCScheduler(), nullptr);
  EXPECT_FALSE(chain.sync->PerformGC(0));
}

// The scheduler's own decisions, with its two virtual steps observed: what
// it schedules and what an iteration throws.
class ObservedScheduler final : public ServerGCScheduler {
 public:
  explicit ObservedScheduler(ServerChain& chain)
      : ServerGCScheduler(chain.sync->GetGC(), chain.sync.get(), chain.sync.get(), chain.sync.get()) {}

  void RunIteration() override {
    ++runs;
    if (fail) {
      fail();
    }
    ServerGCScheduler::RunIteration();
  }
  void Schedule(int64_t delayMs) override { delays.push_back(delayMs); }

  int runs = 0;
  std::function<void()> fail;
  std::vector<int64_t> delays;
};

TEST(ServerGCScheduleSteps, TheNextIterationFollowsTheNewestStoredMarker) {
  ServerChain chain;
  ObservedScheduler scheduler(chain);
  // Not configured: nothing is scheduled, not even by a settings change.
  scheduler.Reconfigure({});
  EXPECT_TRUE(scheduler.delays.empty());
  scheduler.Reconfigure(GcSettings(1000, 100));
  // No marker yet: at once.
  EXPECT_EQ(scheduler.delays, std::vector<int64_t>{0});
  EXPECT_TRUE(scheduler.ExecuteAndSchedule(0));
  EXPECT_EQ(scheduler.delays, (std::vector<int64_t>{0, 100}));
  // A change of other settings, 30 ms after the marker, keeps the rhythm.
  chain.clock->Advance(std::chrono::milliseconds(30));
  scheduler.Reconfigure({Config::Setting("MetaStore.SynchronizerBatchKeys", uint64_t{5})});
  EXPECT_EQ(scheduler.delays.back(), 70);
  // Past due: at once.
  chain.clock->Advance(std::chrono::milliseconds(500));
  scheduler.Reconfigure({});
  EXPECT_EQ(scheduler.delays.back(), 0);
}

TEST(ServerGCScheduleSteps, AFailedIterationStillSchedulesTheNextUnlessTheActorStops) {
  ServerChain chain;
  ObservedScheduler scheduler(chain);
  scheduler.Reconfigure(GcSettings(1000, 100));
  scheduler.delays.clear();
  scheduler.fail = [] { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(scheduler.ExecuteAndSchedule(0), std::runtime_error);
  EXPECT_EQ(scheduler.delays, std::vector<int64_t>{100});
  scheduler.fail = [] { throw ActorStoppedException(); };
  EXPECT_FALSE(scheduler.ExecuteAndSchedule(0));
  EXPECT_EQ(scheduler.delays, std::vector<int64_t>{100});
  EXPECT_EQ(scheduler.runs, 2);
}

class ServerGCOnActor : public ::testing::Test {
 protected:
  ServerGCOnActor() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}
  ~ServerGCOnActor() override { system_.Stop(test_support::kDeadline); }

  ActorSystem system_;
};

TEST_F(ServerGCOnActor, IterationsRescheduleThemselvesAndOnlyTheLatestRuns) {
  ServerChain chain;
  // Every reading of the clock is a millisecond later, so each marker
  // tells which iteration saved it.
  auto clock = std::make_shared<ManualClock>(std::chrono::nanoseconds(0), std::chrono::milliseconds(5000));
  clock->AdvanceOnEveryReading(std::chrono::milliseconds(1));
  chain.sync->SetTime(clock);
  // Outside the actor the settings schedule nothing; the first iteration,
  // run on the actor, starts the rhythm.
  chain.store->OnConfigChanged(GcSettings(0, 20));
  ServerGCScheduler* scheduler = chain.sync->GetGCScheduler();
  EXPECT_EQ(scheduler->GetIteration(), 0u);
  LogCapture log;
  ActorRef actor = system_.CreateActorOf(system_.GetDispatcher(), "HubMetaStore",
                                         [&chain] { return new MetaStoreActor(std::move(chain.store), nullptr); });
  EXPECT_TRUE(CallExternal(0, actor, &MetaStoreGCControl::PerformGC, uint64_t{0}));
  // Iterations 1 to 3 come by themselves, a marker interval apart; each
  // was scheduled by the one before.
  EXPECT_TRUE(log.WaitFor("Saved metadata GC marker: 5003 -> ")) << log.Joined();
  EXPECT_GE(log.Count("Scheduled GC iteration: 20 ms."), 3);
  // A superseded number changes nothing.
  EXPECT_FALSE(CallExternal(0, actor, &MetaStoreGCControl::PerformGC, uint64_t{1}));
  // The store closes with the actor, before its directory goes.
  system_.StopActor(actor, test_support::kDeadline);
}

}  // namespace
