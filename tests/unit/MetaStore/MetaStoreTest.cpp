// The metadata store object: it opens and closes its chain through the top
// stage, hands each operation to the upper-most stage implementing the
// matching interface, fails with "This operation is not implemented." when
// none does (optional operations do nothing instead), and unlinks its stages
// when it goes.
#include "MetaStore/MetaStore/MetaStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/MetaStore/MetaStoreCommon.h"
#include "ThrownBy.h"
#include "StoreTestChain.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::Journal;
using MetaStoreTest::PassStage;
using MetaStoreTest::StoreChain;

namespace {

/// Serves the modification time and backups; the version it reports names
/// the stage.
class TimeStage final : public MetaStoreStage, public MetaStoreModTime, public MetaStoreBackup {
 public:
  TimeStage(const Logger& parent, uint64_t counter) : MetaStoreStage(parent, "Time", 0), counter_(counter) {}
  Version GetModTime() const override { return Version(counter_, 7); }
  void Backup(const boost::filesystem::path& destination) override { backups.push_back(destination.string()); }
  std::vector<std::string> backups;

 private:
  uint64_t counter_;
};

/// Takes the set-up, notifier and load-control calls.
class ControlStage final : public MetaStoreStage,
                           public MetaStoreSetupControl,
                           public MetaStoreNotifierClient,
                           public MetaStoreLoadAdapter {
 public:
  explicit ControlStage(const Logger& parent) : MetaStoreStage(parent, "Control", 0) {}
  void SetUp(const MetaStoreSetupParams& /*params*/) override { calls.push_back("SetUp"); }
  void SetNotifier(MetaStoreNotifierBase* n) override { notifier = n; }
  void DecreaseFetchSize(float factor) override { calls.push_back("Decrease " + std::to_string(factor)); }
  void IncreaseFetchSize(float factor) override { calls.push_back("Increase " + std::to_string(factor)); }
  void ResetFetchSize() override { calls.push_back("Reset"); }
  std::vector<std::string> calls;
  MetaStoreNotifierBase* notifier = nullptr;
};

class NullNotifier final : public MetaStoreNotifierBase {
 public:
  void NotifyRemoteUpdates(const UpdateList& /*all*/, const UpdateList& /*cached*/) override {}
  std::pair<uint64_t, uint64_t> GetNotificationCounts() const override { return {0, 0}; }
};

}  // namespace

TEST(MetaStoreLifeCycleTest, OpenRunsConnectAndOpenDownTheChainOnce) {
  StoreChain chain;
  chain.store->Open();
  chain.store->Open();
  EXPECT_EQ(chain.journal, (Journal{"Top:connect", "Middle:connect", "Top:open", "Middle:open"}));
}

TEST(MetaStoreLifeCycleTest, CloseStopsClosesAndFlushesOnceAndTheStoreOpensAgain) {
  StoreChain chain;
  chain.store->Close();
  EXPECT_TRUE(chain.journal.empty()) << "a store that never opened closes without effect";
  chain.store->Open();
  chain.journal.clear();
  chain.store->Close();
  chain.store->Close();
  EXPECT_EQ(chain.journal,
            (Journal{"Top:stop", "Middle:stop", "Top:close", "Middle:close", "Top:flush", "Middle:flush"}));
  EXPECT_EQ(chain.bottom->flushCount, 1);
  EXPECT_EQ(chain.store->GetStats()->flushCount, 1u);

  chain.journal.clear();
  chain.store->Open();
  EXPECT_EQ(chain.journal, (Journal{"Top:connect", "Middle:connect", "Top:open", "Middle:open"}));
}

TEST(MetaStoreLifeCycleTest, TheStageFlagKeepsCloseFromFlushing) {
  StoreChain chain(/*stageFlag=*/true);
  chain.store->Open();
  chain.journal.clear();
  chain.store->Close();
  EXPECT_EQ(chain.journal, (Journal{"Top:stop", "Middle:stop", "Top:close", "Middle:close"}));
  EXPECT_EQ(chain.bottom->flushCount, 0);
}

TEST(MetaStoreLifeCycleTest, DestroyingAnOpenStoreClosesFlushesAndUnlinksEveryStage) {
  StoreChain chain;
  chain.store->Open();
  chain.journal.clear();
  EXPECT_EQ(chain.top->GetOwner(), chain.store.get());
  EXPECT_EQ(chain.top->GetLowerStage(), chain.middle.get());
  chain.store.reset();
  EXPECT_EQ(chain.journal,
            (Journal{"Top:stop", "Middle:stop", "Top:close", "Middle:close", "Top:flush", "Middle:flush"}));
  for (MetaStoreStage* stage :
       {static_cast<MetaStoreStage*>(chain.top.get()), static_cast<MetaStoreStage*>(chain.middle.get()),
        static_cast<MetaStoreStage*>(chain.bottom.get())}) {
    EXPECT_EQ(stage->GetOwner(), nullptr);
    EXPECT_EQ(stage->GetUpperStage(), nullptr);
    EXPECT_EQ(stage->GetLowerStage(), nullptr);
  }
}

TEST(MetaStoreLifeCycleTest, AFailingFlushAtCloseStillLeavesTheStoreClosed) {
  StoreChain chain;
  chain.store->Open();
  chain.middle->failFlush = true;
  EXPECT_THROW(chain.store->Close(), std::runtime_error);
  EXPECT_EQ(chain.store->GetStats()->flushCount, 0u) << "a flush that threw is not counted";
  chain.journal.clear();
  chain.store->Close();
  EXPECT_TRUE(chain.journal.empty());
}

TEST(MetaStoreChainTest, StagesAreAddedBottomFirstAndANullStageIsIgnored) {
  Logger parent("MetaStore");
  MetaStoreParams params;
  MetaStore store(params);
  auto bottom = std::make_shared<MetaStoreTest::MemoryStage>(parent);
  auto top = std::make_shared<TimeStage>(parent, 1);
  store.AddStage(bottom);
  store.AddStage(nullptr);
  store.AddStage(top);
  store.LinkStages();
  EXPECT_EQ(top->GetUpperStage(), nullptr);
  EXPECT_EQ(top->GetLowerStage(), bottom.get());
  EXPECT_EQ(bottom->GetUpperStage(), top.get());
  EXPECT_EQ(bottom->GetLowerStage(), nullptr);
  EXPECT_EQ(bottom->GetOwner(), &store);
}

TEST(MetaStoreChainTest, LinkingAQueueOfOneStageGivesItNoNeighbours) {
  Logger parent("MetaStore");
  auto only = std::make_shared<TimeStage>(parent, 1);
  only->SetLinks(nullptr, only.get(), only.get(), nullptr);
  MetaStoreCommon::LinkStages({only}, nullptr, nullptr);
  EXPECT_EQ(only->GetUpperStage(), nullptr);
  EXPECT_EQ(only->GetLowerStage(), nullptr);
}

TEST(MetaStoreLookupTest, TheUpperMostImplementingStageServesTheCall) {
  Logger parent("MetaStore");
  auto upper = std::make_shared<TimeStage>(parent, 2);
  auto lower = std::make_shared<TimeStage>(parent, 1);
  StoreChain chain(false, {upper, lower});
  chain.store->Open();
  EXPECT_EQ(chain.store->GetModTime(), Version(2, 7));
  chain.store->Backup("/backup/here");
  EXPECT_EQ(upper->backups, std::vector<std::string>{"/backup/here"});
  EXPECT_TRUE(lower->backups.empty());
}

TEST(MetaStoreLookupTest, AnOperationNoStageServesIsNotImplemented) {
  StoreChain chain;
  chain.store->Open();
  MetaStore& store = *chain.store;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"Backup", [&] { store.Backup("/x"); }},
      {"GetModTime", [&] { store.GetModTime(); }},
      {"GetSyncTime", [&] { store.GetSyncTime(); }},
      {"Synchronize", [&] { store.Synchronize(); }},
      {"FetchData", [&] { store.FetchData(FetchQuery()); }},
      {"ListSnapshots", [&] { store.ListSnapshots(); }},
      {"SetNotifier", [&] { store.SetNotifier(nullptr); }},
      {"SetConflictResolutionProvider", [&] { store.SetConflictResolutionProvider(nullptr); }},
      {"RegisterIndex", [&] { store.RegisterIndex(MetaStoreIndexBuilder{}); }},
      {"GetCacheSize", [&] { store.GetCacheSize(); }},
      {"PinRanges", [&] { store.PinRanges({}, MetaStorePinType::SoftPin); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(WrappedMessageOf<NotImplementedException>(call), "This operation is not implemented.");
  }
}

TEST(MetaStoreLookupTest, OptionalOperationsDoNothingWithoutAStage) {
  StoreChain chain;
  chain.store->Open();
  MetaStore& store = *chain.store;
  EXPECT_NO_THROW(store.OnConfigChanged({}));
  EXPECT_NO_THROW(store.OnStaleMetadata());
  EXPECT_NO_THROW(store.DecreaseFetchSize(2.0F));
  EXPECT_NO_THROW(store.DeregisterEvictionObserver(3));
  EXPECT_NO_THROW(store.DeregisterResolutionStrategy(3));
  EXPECT_EQ(store.RegisterEvictionObserver([](const TupleRange&) { return true; }, nullptr), 0u);
  const Tuple a = T("a"), z = T("z");
  EXPECT_EQ(store.GetPhysicalSnapshotIterator(KeyRangeQuery(TupleRange(a.GetRange(), z.GetRange()), kNoSnapshotId)),
            nullptr);
  EXPECT_EQ(store.GetStats()->snapshotIteratorCount, 1u);
}

TEST(MetaStoreLookupTest, OptionalOperationsReachAStageThatServesThem) {
  Logger parent("MetaStore");
  auto control = std::make_shared<ControlStage>(parent);
  StoreChain chain(false, {control});
  chain.store->Open();
  chain.store->DecreaseFetchSize(2.0F);
  chain.store->IncreaseFetchSize(4.0F);
  chain.store->ResetFetchSize();
  EXPECT_EQ(control->calls, (std::vector<std::string>{"Decrease 2.000000", "Increase 4.000000", "Reset"}));
}

TEST(MetaStoreSetUpTest, TheSetUpIsKeptAndHandedToTheStageThatTakesIt) {
  Logger parent("MetaStore");
  auto control = std::make_shared<ControlStage>(parent);
  StoreChain chain(false, {control});
  chain.store->SetUp(MetaStoreSetupParams{});
  EXPECT_EQ(control->calls, std::vector<std::string>{"SetUp"});

  // An index that no stage registers fails the set-up, after it was kept.
  MetaStoreSetupParams withIndex;
  withIndex.indexBuilders.push_back(MetaStoreIndexBuilder{});
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { chain.store->SetUp(withIndex); }),
            "This operation is not implemented.");
  EXPECT_EQ(chain.store->GetSetupParams().indexBuilders.size(), 1u);
  EXPECT_EQ(control->calls.size(), 1u);
}

TEST(MetaStoreSetUpTest, TheNotifierIsKeptThenHandedOn) {
  Logger parent("MetaStore");
  auto control = std::make_shared<ControlStage>(parent);
  StoreChain chain(false, {control});
  NullNotifier notifier;
  chain.store->SetNotifier(&notifier);
  EXPECT_EQ(chain.store->GetNotifier(), &notifier);
  EXPECT_EQ(control->notifier, &notifier);
}

TEST(MetaStoreSetUpTest, TheKeyStoreAndItsCountersComeFromTheParameters) {
  StoreChain chain;
  EXPECT_EQ(chain.store->GetKeyStore(), chain.keyStore);
  auto batch = chain.keyStore->CreateWriteBatch();
  const Tuple key = T("k");
  batch->Put(key.GetRange(), key.GetRange());
  chain.keyStore->CommitWrites(batch);
  EXPECT_EQ(chain.store->GetKeyStoreStats().commits, chain.keyStore->GetCounters().commits);
  EXPECT_EQ(chain.store->GetKeyStoreStats().puts, 1u);
}
