// The synchroniser stage over the index stage and the persistent adapter on
// a real LMDB file: what local commits leave in the sync-time index is handed
// out in whole transactions, slice by slice, also after a restart.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "TempDir.h"
#include "AdapterTestSupport.h"
#include "SyncTestSupport.h"

using SyncTest::App;
using SyncTest::Stamped;
using SyncTest::TestSynchronizer;
using SyncTest::TimeKey;

namespace {

struct LmdbSyncChain {
  TempDir dir;
  Logger parent{"MetaStore"};
  std::unique_ptr<TestSynchronizer> sync;
  std::unique_ptr<MetaStoreIndex> index;
  std::shared_ptr<LMDBStore> lmdb;
  std::unique_ptr<MetaStoreAdapter> bottom;

  LmdbSyncChain() { Reopen(); }

  /// A new stage chain over the reopened file, as a restarted process has.
  void Reopen() {
    sync.reset();
    index.reset();
    bottom.reset();
    lmdb.reset();
    lmdb = MetaStoreTest::OpenLmdb(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    bottom = std::make_unique<MetaStoreAdapter>(parent, lmdb, 0);
    index = std::make_unique<MetaStoreIndex>(parent);
    sync = std::make_unique<TestSynchronizer>(parent, 5);
    sync->SetLinks(nullptr, nullptr, index.get(), nullptr);
    index->SetLinks(nullptr, sync.get(), bottom.get(), nullptr);
    bottom->SetLinks(nullptr, index.get(), nullptr, nullptr);
    sync->ConnectStages();
    sync->Open();
  }

  void Commit(MetaStoreUpdates& set) {
    sync->PrepareUpdates({&set});
    sync->CommitUpdates({&set});
    sync->Flush();
  }

  /// Fetches the whole time index in slices of `maxKeys`; returns the
  /// slices as lists of (time, key) texts.
  std::vector<std::vector<std::string>> FetchTimeIndex(uint64_t maxKeys) {
    std::vector<std::vector<std::string>> slices;
    FetchQuery query(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex), kNoSnapshotId, maxKeys, UINT64_MAX);
    for (int round = 0; round < 20; ++round) {
      FetchResult result = sync->FetchData(query);
      std::vector<std::string> slice;
      StageIterator* entries = result.GetIterator();
      for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
        const ConstBoxedKey key = entries->GetKey();
        slice.push_back(GetTransactionTime(key).ToString() + " " + GetIndexedKey(key).ToString());
      }
      slices.push_back(slice);
      if (result.GetTuple().DataSize() == 0) {
        break;
      }
      query.cursor = Tuple(result.GetTuple());
    }
    return slices;
  }
};

TEST(SynchronizerOnLmdb, CommittedTransactionsAreFetchedWholeAndSurviveARestart) {
  LmdbSyncChain chain;
  const std::vector<std::pair<Version, std::vector<std::string>>> transactions = {
      {Version(0, 1), {"a", "b", "c"}}, {Version(0, 2), {"d"}}, {Version(0, 3), {"e", "f"}}};
  for (const auto& [time, keys] : transactions) {
    MetaStoreUpdates set;
    for (const std::string& key : keys) {
      set.AddPut(App(key), Stamped(key, time));
    }
    chain.Commit(set);
  }
  // Slices of 2 keys: each slice finishes the transaction it began, and the
  // next one repeats only its last key.
  const std::vector<std::vector<std::string>> expected = {
      {"0:1 [App|1](\"a\")", "0:1 [App|1](\"b\")", "0:1 [App|1](\"c\")"},
      {"0:1 [App|1](\"c\")", "0:2 [App|1](\"d\")"},
      {"0:2 [App|1](\"d\")", "0:3 [App|1](\"e\")", "0:3 [App|1](\"f\")"},
  };
  EXPECT_EQ(chain.FetchTimeIndex(2), expected);
  EXPECT_EQ(chain.sync->GetPerformance().totalLocalUpdates, 3u);

  chain.Reopen();
  EXPECT_EQ(chain.FetchTimeIndex(2), expected);
  // After the restart new commits are indexed again, once each.
  MetaStoreUpdates later;
  later.AddPut(App("g"), Stamped("g", Version(0, 4)));
  chain.Commit(later);
  std::vector<std::vector<std::string>> grown = expected;
  grown.push_back({"0:3 [App|1](\"f\")", "0:4 [App|1](\"g\")"});
  EXPECT_EQ(chain.FetchTimeIndex(2), grown);
  // Unbounded, the whole index comes in one slice.
  const std::vector<std::vector<std::string>> whole = chain.FetchTimeIndex(UINT64_MAX);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size(), 7u);
}

TEST(SynchronizerOnLmdb, TheGCTimeIsKeptInTheStoreAcrossARestart) {
  LmdbSyncChain chain;
  EXPECT_EQ(chain.sync->GetGCTime(), Version(5, 0));
  MetaStoreUpdates set;
  chain.sync->SetGCTime(Version(0, 77), &set);
  chain.Commit(set);
  chain.Reopen();
  EXPECT_EQ(chain.sync->GetGCTime(), Version(0, 77));
  const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*chain.lmdb);
  EXPECT_EQ(space.count(MetaStoreTest::BytesOf(MakeGCTimeKey().GetBoxedTuple())), 1u);
}

TEST(SynchronizerOnLmdb, CollectionGoesOnFromTheStoredGCTimeAfterARestart) {
  LmdbSyncChain chain;
  const std::vector<std::pair<Version, std::vector<std::string>>> transactions = {
      {Version(5, 1), {"keep", "x"}}, {Version(5, 2), {"y"}}, {Version(5, 3), {"z"}}};
  for (const auto& [time, keys] : transactions) {
    MetaStoreUpdates set;
    for (const std::string& key : keys) {
      set.AddPut(App(key), Stamped(key, time));
    }
    chain.Commit(set);
  }
  const StageGCControl::BoxedGCFilter garbage = [](const ConstBoxedKey& key, const ConstBoxedValue&) {
    return key != App("keep");
  };
  chain.sync->RegisterGCFilter(garbage);
  // Runs need no actor while they fit one batch.
  EXPECT_EQ(chain.sync->GetGC()->PerformGC(Version(5, 1)), 1u);

  chain.Reopen();
  EXPECT_EQ(chain.sync->GetGC()->GetGCTime(), Version(5, 1));
  chain.sync->RegisterGCFilter(garbage);
  EXPECT_EQ(chain.sync->GetGC()->PerformGC(Version(5, 2)), 1u);
  EXPECT_EQ(chain.sync->GetGC()->GetStats().processedKeys, 2u);  // keep (5:1) again, then y

  const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*chain.lmdb);
  auto has = [&](const BoxedKey& key) { return space.count(MetaStoreTest::BytesOf(key.GetBoxedTuple())) == 1; };
  EXPECT_TRUE(has(App("keep")));
  EXPECT_FALSE(has(App("x")));
  EXPECT_FALSE(has(App("y")));
  EXPECT_TRUE(has(App("z")));  // after the window
  EXPECT_FALSE(has(TimeKey(Version(5, 1), App("x"))));
  EXPECT_TRUE(has(TimeKey(Version(5, 3), App("z"))));
  chain.Reopen();
  EXPECT_EQ(chain.sync->GetGC()->GetGCTime(), Version(5, 2));
}

}  // namespace
