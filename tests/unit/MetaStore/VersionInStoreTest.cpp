// The server's version stage inside a real metadata store over the
// persistent adapter and a real LMDB file: plain reads hide deleted keys, the store's modification time is the
// stage's, conflict calls reach the stage through the store, and a reopened
// store goes on from the time recorded at close.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "TempDir.h"
#include "unit/MetaStore/VersionTestSupport.h"

namespace MetaStoreTest {
namespace {

using MetaStoreCommonTest::T;
// Each commit moves the counter on by one from an empty store, so Version(kNode, 2) is the time of
// a test's second commit.
constexpr NodeId kNode = 9;

class VersionInStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenStore(); }

  // Runs from SetUp and again after CloseStore. The directory lives as long as the fixture, so the
  // second run finds the same "meta" files.
  void OpenStore() {
    lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                       nullptr);
    lmdb->Open(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb;
    store = std::make_unique<MetaStore>(params);
    // Stages are added bottom first: the adapter over LMDB, then the version stage above it. Both
    // must be in before LinkStages joins them, and Open comes last.
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent, lmdb, 0));
    version = std::make_shared<ServerMetaStoreVersion>(parent, kNode, std::vector<BoxedRange>(), false);
    store->AddStage(version);
    store->LinkStages();
    store->Open();
  }

  // Lets go of every holder of the LMDB store, so that the file is closed before OpenStore opens
  // it anew; LMDB forbids opening one environment twice in a process.
  void CloseStore() {
    store->Close();
    store.reset();
    version.reset();
    lmdb.reset();
  }

  // Puts and deletes share one batch and so one version; two calls on a new store end at counter
  // 2.
  void Commit(const std::vector<std::string>& puts, const std::vector<std::string>& deletes) {
    auto batch = store->CreateWriteBatch();
    for (const std::string& key : puts) {
      batch->Put(T(key), T(key + "-value"));
    }
    for (const std::string& key : deletes) {
      batch->Delete(T(key));
    }
    store->Commit(batch);
  }

  std::string ReadKeys() {
    const Tuple begin = T("a"), end = T("z");
    auto iterator = store->GetIterator(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
    std::string text;
    for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
      text += iterator->GetKey().ToString();
    }
    return text;
  }

  // Reads LMDB directly, beneath the version stage, so deletion records that ReadKeys doesn't show
  // are visible here.
  BoxedValue StoredApp(const std::string& key) {
    MutableBuffer buffer;
    return BoxedValue::FromTuple(ConstTuple(lmdb->Get(App(key).GetBoxedTuple().GetRange(), &buffer, nullptr)));
  }

  // Members are destroyed in reverse order: the store goes first and the directory last, after the
  // LMDB store has released its files.
  TempDir dir;
  Logger parent{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb;
  std::shared_ptr<ServerMetaStoreVersion> version;
  std::unique_ptr<MetaStore> store;
};

TEST_F(VersionInStoreTest, DeletedKeysStayAsRecordsAndReadsHideThem) {
  Commit({"a", "b", "c"}, {});
  // "b" is held and turns into a deletion record; "never" was not put, so its delete is only
  // counted.
  Commit({}, {"b", "never"});
  EXPECT_EQ(ReadKeys(), T("a").ToString() + T("c").ToString());
  EXPECT_EQ(store->GetModTime(), Version(kNode, 2));
  const BoxedValue record = StoredApp("b");
  EXPECT_EQ(record.GetFourthElementByte(), kDeleted);
  EXPECT_EQ(record.GetThirdElement(), Version(kNode, 2));
  EXPECT_EQ(record.Unbox().ToString(), T("b-value").ToString());
  // Never held: no record at all.
  EXPECT_FALSE(lmdb->Exists(App("never").GetBoxedTuple().GetRange(), nullptr));
  EXPECT_EQ(version->GetPerformance().nonProductiveDeletes, 1u);
  // The store's statistics carry the stage's figures: live, deleted, dropped.
  const MetaStorePerf perf = store->GetMetaStorePerf();
  // Counts the three puts, not the keys still live: "b" stays in this figure after its deletion.
  EXPECT_EQ(perf.versionFigures[0], 3u);
  EXPECT_EQ(perf.versionFigures[1], 1u);
  EXPECT_EQ(perf.versionFigures[2], 1u);
}

TEST_F(VersionInStoreTest, AReopenedStoreGoesOnFromTheTimeRecordedAtClose) {
  Commit({"a"}, {});
  Commit({"b"}, {});
  CloseStore();
  OpenStore();
  // Nothing has been committed since reopening, so counter 2 can only come from the files.
  EXPECT_EQ(store->GetModTime(), Version(kNode, 2));
  Commit({"c"}, {});
  EXPECT_EQ(StoredApp("c").GetThirdElement(), Version(kNode, 3));
}

TEST_F(VersionInStoreTest, ConflictCallsReachTheStageThroughTheStore) {
  ScriptedProvider provider;
  store->SetConflictResolutionProvider(&provider);
  store->RegisterResolutionStrategy([](const ConstTuple&) { return true; }, std::make_shared<StrategyRef>("fs"));
  std::vector<ConflictedKeyPair> pairs{
      {BoxedKeyValue(App("k"), Versioned("1")), BoxedKeyValue(App("k"), Versioned("2"))}};
  std::vector<MetaStoreUpdates> resolution;
  // Resolve is called on the stage itself, while provider and strategy were given to the store;
  // the recorded "fs" call shows that both arrived.
  EXPECT_TRUE(version->Resolve(std::move(pairs), {}, {}, 0, &resolution));
  EXPECT_EQ(provider.calls, std::vector<std::string>{"fs"});
}

}  // namespace
}  // namespace MetaStoreTest
