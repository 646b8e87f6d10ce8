// What the store gathers and hands on itself: the performance record from
// the stages that keep figures, the notifier's counts and its own counters,
// and changed settings for the stages that follow configuration.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "AdapterTestSupport.h"
#include "StoreTestChain.h"

using MetaStoreCommonTest::T;

namespace {

class CountsNotifier final : public MetaStoreNotifierBase {
 public:
  void NotifyRemoteUpdates(const UpdateList& /*all*/, const UpdateList& /*cached*/) override {}
  std::pair<uint64_t, uint64_t> GetNotificationCounts() const override { return {3, 5}; }
};

// Takes the notifier, as the synchroniser stage does.
class NotifierClientStage final : public MetaStoreStage, public MetaStoreNotifierClient {
 public:
  explicit NotifierClientStage(const Logger& parent) : MetaStoreStage(parent, "Notified", 0) {}
  void SetNotifier(MetaStoreNotifierBase* notifier) override { this->notifier = notifier; }
  MetaStoreNotifierBase* notifier = nullptr;
};

// A store on a real LMDB file: the notifier client and the procedure stage
// over the persistent adapter.
struct LmdbStore : MetaStoreTest::LmdbStoreFixture {
  std::shared_ptr<MetaStoreProcedure> procedures = std::make_shared<MetaStoreProcedure>(parent);
  std::unique_ptr<MetaStore> metaStore;

  LmdbStore() {
    MetaStoreParams params;
    params.keyStore = this->store;
    metaStore = std::make_unique<MetaStore>(params);
    metaStore->AddStage(std::make_shared<MetaStoreAdapter>(parent, this->store, 0));
    metaStore->AddStage(procedures);
    metaStore->AddStage(std::make_shared<NotifierClientStage>(parent));
    metaStore->LinkStages();
    metaStore->Open();
  }
};

Config::Setting MaxProcessingTime(uint32_t ms) {
  return Config::MakeSetting("MetaStore", "ServerMaxProcessingTime", ms);
}

}  // namespace

TEST(MetaStoreControlTest, ThePerformanceRecordGathersTheStagesTheNotifierAndTheStore) {
  LmdbStore fixture;
  MetaStore& store = *fixture.metaStore;
  CountsNotifier notifier;
  store.SetNotifier(&notifier);
  auto batch = store.CreateWriteBatch();
  batch->Put(T("a"), T("1"));
  batch->Put(T("b"), T("2"));
  store.Commit(batch);
  batch = store.CreateWriteBatch();
  batch->Delete(T("a"));
  store.Commit(batch);
  store.RegisterProcedure("P", [](MetaStoreProcContext*, const ProcParams&) {});
  store.InvokeProc(ProcParams("P"));

  const MetaStorePerf perf = store.GetMetaStorePerf();

  EXPECT_EQ(perf.adapter.appLiveKeys, 2u);
  EXPECT_EQ(perf.adapter.appDeletes, 1u);
  EXPECT_EQ(perf.storeStats.commitCount, 2u);
  EXPECT_EQ(perf.storeStats.outstandingFlushes, fixture.lmdb->GetCounters().outstandingFlushes);
  EXPECT_EQ(perf.procedures.total.calls, 1u);
  EXPECT_EQ(perf.procedures.procedures.at("P").calls, 1u);
  EXPECT_EQ(perf.totalCachedKeysNotifications, 3u);
  EXPECT_EQ(perf.totalAllKeysNotifications, 5u);
  // No stage of this chain keeps cache or transfer figures.
  EXPECT_EQ(perf.totalCacheFetches, 0u);
  EXPECT_EQ(perf.totalPushes, 0u);
}

TEST(MetaStoreControlTest, ThePerformanceRecordOfABareChainIsZeroAndDoesNotThrow) {
  MetaStoreTest::StoreChain chain;
  chain.store->Open();
  MetaStorePerf perf;
  ASSERT_NO_THROW(perf = chain.store->GetMetaStorePerf());
  EXPECT_EQ(perf.totalAllKeysNotifications, 0u);
  EXPECT_TRUE(perf.procedures.procedures.empty());
  EXPECT_EQ(perf.adapter.appLiveKeys, 0u);
  EXPECT_EQ(perf.storeStats.commitCount, 0u);
}

TEST(MetaStoreControlTest, ChangedSettingsReachTheObserversDownTheChain) {
  LmdbStore fixture;
  fixture.metaStore->OnConfigChanged({MaxProcessingTime(1500)});
  EXPECT_EQ(fixture.procedures->GetMaxProcessingTime(), 1500);
  // The procedure stage hands the list on to the adapter, which gives it to
  // the key store.
  EXPECT_EQ(fixture.store->reconfigures, 1);
}
