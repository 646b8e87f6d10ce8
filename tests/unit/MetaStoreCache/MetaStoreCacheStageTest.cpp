// The cache stage in clients' real chains against the hub for tests over
// TLS on 127.0.0.1: reads of uncached ranges wait for the hub's data and
// cached ones stay local, stale data is fetched again, only cached keys of
// the hub's changes are stored, updates of uncached keys fetch them first,
// write-only ranges, offline mode, pins, dropping the cache and settings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/MetaStoreCache/CacheEvictor.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"
#include "MetaStore/MetaStoreCache/CacheQueryFlags.h"
#include "MetaStore/MetaStoreCache/MetaStoreCacheSettings.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/MetaStoreCache/CacheClientSupport.h"

using CacheClientTest::App;
using CacheClientTest::AppRange;
using CacheClientTest::CacheClient;
using CacheClientTest::T;
using Entries = std::map<std::string, std::string>;

namespace {

class MetaStoreCacheStageTest : public CacheClientTest::CacheClientFixture {
 protected:
  /// Client 1 writes the entries and pushes them to the hub. It writes
  /// them offline: a client whose first fetch meets a hub that has no time
  /// yet takes the hub's zero time and cannot push until the hub has one.
  CacheClient& Writer(const Entries& entries) {
    CacheClient& writer = AddClient(1);
    Reconfigure(writer, {Setting("OfflineMode", "1")});
    Put(writer, entries);
    Reconfigure(writer, {Setting("OfflineMode", "0")});
    Sync(writer);
    EXPECT_EQ(HubEntries(), entries);
    return writer;
  }
  static Config::Setting Setting(const std::string& name, const std::string& text) {
    for (const Config::SettingDefinition& definition : Config::GetMetaStoreCacheSettings()) {
      if (definition.name == name) {
        return definition.CreateSetting(definition.ParseInput(text, "test"));
      }
    }
    throw std::runtime_error("no setting " + name);
  }
  static void Reconfigure(CacheClient& client, const Config::SettingList& settings) {
    On(client, [&] { client.cache->Reconfigure(settings); });
  }
};

TEST_F(MetaStoreCacheStageTest, AnUncachedReadWaitsForTheHubAndACachedReadStaysLocal) {
  Writer({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  CacheClient& reader = AddClient(2);
  EXPECT_TRUE(Local(reader).empty());

  EXPECT_EQ(Read(reader, "a", "c"), (Entries{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(Fetches(reader), 1u);
  EXPECT_EQ(Local(reader), (Entries{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  // Inside the cached range: answered from local data, no new fetch.
  EXPECT_EQ(Read(reader, "b", "c"), (Entries{{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(Read(reader, "b", "b"), (Entries{{"b", "2"}}));
  EXPECT_EQ(Fetches(reader), 1u);
  On(reader, [&] {
    const MetaStoreCachePerf perf = reader.cache->GetPerformance();
    EXPECT_EQ(perf[10], 3u);  // keys fetched
    EXPECT_EQ(perf[12], 2u);  // hits
    EXPECT_EQ(perf[21], 1u);  // one registered range
  });
}

TEST_F(MetaStoreCacheStageTest, ADeletedRangeGoesFromTheHubWholeAndADroppedOneFromTheClientOnly) {
  CacheClient& writer = Writer({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"z", "26"}});
  const Tuple a = T("a");
  const Tuple y = T("y");
  const TupleRange range(a.GetRange(), y.GetRange());
  const auto commit = [](CacheClient& client, const std::function<void(TupleWriteBatch&)>& fill) {
    On(client, [&] {
      auto batch = client.store->CreateWriteBatch();
      fill(*batch);
      client.store->Commit(batch);
    });
  };

  // A client that holds the whole range drops it: its copy loses the
  // records, and nothing of it is a change to push.
  CacheClient& holder = AddClient(2);
  EXPECT_EQ(Read(holder, "a", "z").size(), 5u);
  bool dirty = true;
  On(holder, [&] { dirty = holder.sync->HasDirtyData(); });
  EXPECT_FALSE(dirty);
  commit(holder, [&](TupleWriteBatch& batch) { batch.DropLocalRange(range); });
  EXPECT_EQ(Local(holder), (Entries{{"z", "26"}}));
  On(holder, [&] { dirty = holder.sync->HasDirtyData(); });
  EXPECT_FALSE(dirty);
  Sync(holder);
  EXPECT_EQ(HubEntries().size(), 5u);

  // A client that read only part of the range deletes all of it: the hub
  // deletes what the client never held too, and the others hear of it.
  CacheClient& deleter = AddClient(3);
  EXPECT_EQ(Read(deleter, "a", "b"), (Entries{{"a", "1"}, {"b", "2"}}));
  commit(deleter, [&](TupleWriteBatch& batch) { batch.DeleteRange(range); });
  EXPECT_EQ(Local(deleter), Entries{});
  EXPECT_TRUE(Read(deleter, "a", "b").empty());
  Sync(deleter);
  EXPECT_EQ(HubEntries(), (Entries{{"z", "26"}}));
  Sync(writer);
  EXPECT_EQ(Local(writer), (Entries{{"z", "26"}}));
  EXPECT_EQ(Read(AddClient(4), "a", "z"), (Entries{{"z", "26"}}));
}

TEST_F(MetaStoreCacheStageTest, QueryFlagsAndIndicesDecideWhetherAReadMayFetch) {
  Writer({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  CacheClient& reader = AddClient(2);
  On(reader, [&] {
    StageAccessor* top = FindStage<StageAccessor>(reader.cache->GetTopStage());
    auto count = [](std::unique_ptr<StageIterator> found) {
      size_t n = 0;
      for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
        ++n;
      }
      return n;
    };
    // Local only: read below, never fetched.
    StageQuery local(AppRange("a", "d"), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    local.fromKeyRangeQuery = CacheQueryFlags::kLocalOnly;
    EXPECT_EQ(count(top->GetIterator(local)), 0u);
    EXPECT_EQ(reader.cache->GetLocalReads(), 1u);
    // Another index passes the cache untouched.
    StageQuery other(BoxedRange::WholeIndex(7), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(count(top->GetIterator(other)), 0u);
    EXPECT_EQ(reader.cache->GetPerformance()[0], 0u);
    // A read as the store builds it fetches; its limits bound the copy
    // handed out.
    StageQuery limited(AppRange("a", "d"), kNoSnapshotId, 2, UINT64_MAX);
    limited.fromKeyRangeQuery = 1;
    EXPECT_EQ(count(top->GetIterator(limited)), 2u);
    EXPECT_EQ(reader.cache->GetPerformance()[0], 1u);
    // The bare iterator is not bounded by the cache.
    StageQuery bare(AppRange("a", "d"), kNoSnapshotId, 2, UINT64_MAX);
    bare.fromKeyRangeQuery = CacheQueryFlags::kBareIterator;
    EXPECT_EQ(count(reader.cache->GetIterator(bare)), 4u);
    // Reverse reads of a cached range stay local too.
    std::unique_ptr<StageReverseIterator> reverse = reader.cache->GetReverseIterator(bare);
    reverse->MoveLast();
    ASSERT_TRUE(reverse->IsValid());
    EXPECT_EQ(reverse->GetKey(), App("d"));
    EXPECT_EQ(reader.cache->GetPerformance()[0], 1u);
  });
}

TEST_F(MetaStoreCacheStageTest, StaleDataIsFetchedAgainBeforeItIsRead) {
  CacheClient& writer = Writer({{"a", "1"}, {"b", "2"}});
  CacheClient& reader = AddClient(2);
  EXPECT_EQ(Read(reader, "a", "b"), (Entries{{"a", "1"}, {"b", "2"}}));
  Put(writer, {{"b", "changed"}});
  Sync(writer);
  // Without a cycle of its own the reader still has its cached copy.
  EXPECT_EQ(Read(reader, "a", "b"), (Entries{{"a", "1"}, {"b", "2"}}));
  // The mark covers what was cached before the newest cache time: another
  // fetch draws a newer one.
  EXPECT_EQ(Read(reader, "x", "x"), Entries{});
  On(reader, [&] { reader.cache->MarkAllStale(); });
  EXPECT_EQ(Read(reader, "a", "b"), (Entries{{"a", "1"}, {"b", "changed"}}));
  EXPECT_EQ(Fetches(reader), 3u);
  // Fetched again, the range is fresh: the next read stays local.
  EXPECT_EQ(Read(reader, "a", "b"), (Entries{{"a", "1"}, {"b", "changed"}}));
  EXPECT_EQ(Fetches(reader), 3u);
}

// The mark is the last cache time handed out: the range fetched last before
// it, often the one in use, holds that very time.
TEST_F(MetaStoreCacheStageTest, TheRangeFetchedLastBeforeTheMarkIsFetchedAgainAfterIt) {
  CacheClient& writer = Writer({{"a", "old"}, {"b", "1"}});
  CacheClient& reader = AddClient(2);
  EXPECT_EQ(Read(reader, "a", "b"), (Entries{{"a", "old"}, {"b", "1"}}));
  Put(writer, {{"a", "new"}});
  Sync(writer);
  On(reader, [&] { reader.cache->MarkAllStale(); });
  EXPECT_EQ(Read(reader, "a", "b"), (Entries{{"a", "new"}, {"b", "1"}}));
  EXPECT_EQ(Fetches(reader), 2u);
}

// The reader does not synchronise; it reads a range once more just before
// the mark, so the range is among the recently used that the access-time
// flush gives new cache times. That use must not make it fresh: it was
// cached before the mark.
TEST_F(MetaStoreCacheStageTest, ARangeReadJustBeforeTheMarkStaysStaleThroughTheAccessTimeFlush) {
  CacheClient& writer = Writer({{"a", "old"}, {"b", "1"}, {"k", "2"}});
  CacheClient& reader = AddClient(2);
  EXPECT_EQ(Read(reader, "a", "b"), (Entries{{"a", "old"}, {"b", "1"}}));
  // Fetched later: the range read again is not the last one fetched.
  EXPECT_EQ(Read(reader, "k", "k"), (Entries{{"k", "2"}}));
  Put(writer, {{"a", "new"}});
  Sync(writer);
  // In one turn of the reader's actor, with no wait between (the range is
  // cached): no flush of the chain comes between the read and the mark.
  On(reader, [&] {
    const Tuple from = T("a");
    const Tuple to = T("b");
    auto found = reader.store->GetIterator(KeyRangeQuery(TupleRange(from.GetRange(), to.GetRange()), kNoSnapshotId));
    found->MoveFirst();
    ASSERT_TRUE(found->IsValid());
    EXPECT_EQ(CacheClientTest::FirstText(found->GetValue().ToString()), "old");
    found.reset();
    reader.cache->MarkAllStale();
    reader.cache->FlushAccessTimes();
  });
  EXPECT_EQ(Read(reader, "a", "b"), (Entries{{"a", "new"}, {"b", "1"}}));
}

TEST_F(MetaStoreCacheStageTest, OnlyCachedKeysOfTheHubsChangesReachTheLocalStore) {
  CacheClient& writer = Writer({{"x", "1"}, {"y", "1"}});
  CacheClient& reader = AddClient(2);
  EXPECT_EQ(Read(reader, "x", "x"), (Entries{{"x", "1"}}));
  Sync(reader);
  Put(writer, {{"x", "2"}, {"y", "2"}, {"z", "2"}});
  Sync(writer);
  Sync(reader);
  // x is cached and follows the hub; y and z were never read here.
  EXPECT_EQ(Local(reader), (Entries{{"x", "2"}}));
  EXPECT_EQ(Read(reader, "y", "z"), (Entries{{"y", "2"}, {"z", "2"}}));
  EXPECT_TRUE(reader.conflictReports.empty());
}

TEST_F(MetaStoreCacheStageTest, AnUpdateOfAnUncachedKeyFetchesItFirst) {
  Writer({{"k", "hub"}, {"other", "o"}});
  CacheClient& client = AddClient(2);
  // Caught up with the hub's time, as a running client is.
  Sync(client);
  EXPECT_TRUE(Local(client).empty());
  Put(client, {{"k", "mine"}});
  EXPECT_EQ(Fetches(client), 1u);
  EXPECT_TRUE(IsCached(client, "k"));
  // A second put of the cached key sends nothing.
  Put(client, {{"k", "mine again"}});
  EXPECT_EQ(Fetches(client), 1u);
  Sync(client);
  EXPECT_TRUE(client.conflictReports.empty());
  EXPECT_EQ(HubEntries(), (Entries{{"k", "mine again"}, {"other", "o"}}));
  EXPECT_EQ(Local(client), (Entries{{"k", "mine again"}}));

  // A delete needs no current value: nothing is fetched for it.
  CacheClient& deleter = AddClient(3);
  Sync(deleter);
  Put(deleter, {}, {"other"});
  EXPECT_EQ(Fetches(deleter), 0u);
  EXPECT_FALSE(IsCached(deleter, "other"));
}

TEST_F(MetaStoreCacheStageTest, WriteOnlyRangesAreNeitherFetchedNorReadThroughTheCache) {
  Writer({{"w1", "hub"}});
  const Tuple begin = T("w0");
  const Tuple end = T("w9");
  auto checked = std::make_shared<BasicSettings>();
  checked->Set("keyStore.ExtraChecks", true);
  CacheClient& client = AddClient(2, {TupleRange(begin.GetRange(), end.GetRange())}, checked);
  Put(client, {{"w5", "mine"}});
  EXPECT_EQ(Fetches(client), 0u);
  EXPECT_FALSE(IsCached(client, "w5"));
  // A read that touches the range, even only at its begin, is refused.
  for (const auto& range : std::vector<std::pair<std::string, std::string>>{{"w1", "w2"}, {"a", "w0"}}) {
    // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
    // capture a structured binding.
    const std::string& from = range.first;
    const std::string& to = range.second;
    SCOPED_TRACE(from + ".." + to);
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { Read(client, from, to); }),
              "Trying to read write-only range: " + AppRange(from, to).ToString());
  }
  // Outside the range reads go on as usual.
  EXPECT_EQ(Read(client, "x0", "x9"), Entries{});
  Sync(client);
  EXPECT_EQ(HubEntries(), (Entries{{"w1", "hub"}, {"w5", "mine"}}));

  // Without the check the same read passes, served like any other.
  CacheClient& unchecked = AddClient(3, {TupleRange(begin.GetRange(), end.GetRange())});
  EXPECT_EQ(Read(unchecked, "w1", "w5"), (Entries{{"w1", "hub"}, {"w5", "mine"}}));
}

TEST_F(MetaStoreCacheStageTest, OfflineTheClientWorksLocallyAndPushesWhenBackOnline) {
  Writer({{"a", "hub"}});
  CacheClient& client = AddClient(2);
  Reconfigure(client, {Setting("OfflineMode", "1")});
  EXPECT_EQ(Read(client, "a", "a"), Entries{});
  Put(client, {{"b", "offline"}}, {"gone"});
  EXPECT_EQ(Fetches(client), 0u);
  // Written offline: registered as cached, deletions too, so the keys are
  // not fetched over the local changes later.
  EXPECT_TRUE(IsCached(client, "b"));
  EXPECT_TRUE(IsCached(client, "gone"));
  EXPECT_FALSE(IsCached(client, "a"));
  On(client, [&] { EXPECT_EQ(client.cache->GetLocalReads(), 1u); });

  Reconfigure(client, {Setting("OfflineMode", "0")});
  EXPECT_EQ(Read(client, "a", "b"), (Entries{{"a", "hub"}, {"b", "offline"}}));
  Sync(client);
  EXPECT_EQ(HubEntries(), (Entries{{"a", "hub"}, {"b", "offline"}}));
  EXPECT_EQ(Local(client), (Entries{{"a", "hub"}, {"b", "offline"}}));
}

TEST_F(MetaStoreCacheStageTest, AnOfflineWriteRegistersItsKeyAgainOnceTheRangeHoldingItIsGone) {
  // Offline writes inside a registered range register nothing new; once
  // that range is gone, the next offline write of a key in it must register
  // the key again, or the key would later be fetched over the local change.
  struct Case {
    const char* name;
    std::function<void(CacheClient&)> removeRange;
  };
  const Tuple a = T("a");
  const Tuple z = T("z");
  const TupleRange whole(a.GetRange(), z.GetRange());
  const std::vector<Case> cases = {
      {"deleted by a batch",
       [&](CacheClient& client) {
         On(client, [&] {
           auto batch = client.store->CreateWriteBatch();
           batch->DeleteCacheRange(whole);
           client.store->Commit(batch);
         });
       }},
      {"evicted",
       [&](CacheClient& client) {
         // Only what has been pushed is evicted.
         Reconfigure(client, {Setting("OfflineMode", "0")});
         Sync(client);
         Reconfigure(client, {Setting("OfflineMode", "1")});
         On(client, [&] { client.store->DropCache(); });
       }},
      {"deleted by a set the registry did not build",
       [&](CacheClient& client) {
         On(client, [&] {
           MetaStoreUpdates set;
           set.AddDelete(CacheIndexKeys::CacheRangeKey(AppRange("a", "z")));
           client.cache->PrepareUpdates({&set});
           client.cache->CommitUpdates({&set});
         });
       }},
      {"gone across a reopen",
       [&](CacheClient& client) {
         On(client, [&] {
           // Deleted below the cache while it is closed, as nothing of
           // the cache's sees.
           client.cache->Close();
           MetaStoreUpdates set;
           set.AddDelete(CacheIndexKeys::CacheRangeKey(AppRange("a", "z")));
           client.index->PrepareUpdates({&set});
           client.index->CommitUpdates({&set});
           client.cache->Open();
         });
       }},
  };
  NodeId node = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheClient& client = AddClient(node++);
    Reconfigure(client, {Setting("OfflineMode", "1")});
    On(client, [&] {
      auto batch = client.store->CreateWriteBatch();
      batch->RegisterCacheRange(whole);
      client.store->Commit(batch);
    });
    // Twice: the second write finds the range it is in known already.
    Put(client, {{"m", "1"}});
    Put(client, {{"m", "2"}});
    On(client, [&] { EXPECT_EQ(client.cache->GetRegistry()->GetRangeCount(), 1u); });
    c.removeRange(client);
    EXPECT_FALSE(IsCached(client, "m"));
    Put(client, {{"m", "3"}});
    EXPECT_TRUE(IsCached(client, "m"));
    EXPECT_EQ(Local(client).at("m"), "3");
  }
}

TEST_F(MetaStoreCacheStageTest, PinsNeedARegisteredRangeAndHardPinsAComingEviction) {
  Writer({{"a", "1"}, {"b", "2"}});
  CacheClient& client = AddClient(2);
  EXPECT_EQ(Read(client, "a", "b"), (Entries{{"a", "1"}, {"b", "2"}}));
  const Tuple a = T("a");
  const Tuple b = T("b");
  const Tuple c = T("c");
  const TupleRange cached(a.GetRange(), b.GetRange());
  const TupleRange unknown(a.GetRange(), c.GetRange());
  On(client, [&] {
    client.store->PinRanges({cached}, MetaStorePinType::HardPin);
    EXPECT_EQ(client.cache->GetPinnedRangeCount(), 1u);
    EXPECT_EQ(WrappedMessageOf<PinRangeNotFoundException>(
                  [&] { client.store->PinRanges({unknown}, MetaStorePinType::SoftPin); }),
              "Pin range not found.");
    client.store->UnpinRanges({cached});
    EXPECT_EQ(client.cache->GetPinnedRangeCount(), 0u);
  });
  Reconfigure(client, {Setting("CacheSize", "5G")});
  On(client, [&] {
    const Thrown thrown =
        ThrownBy<InvalidArgumentException>([&] { client.store->PinRanges({cached}, MetaStorePinType::HardPin); });
    EXPECT_EQ(thrown.message, "Hard pin range after eviction has started");
    EXPECT_EQ(thrown.extras, (std::vector<std::string>{AppRange("a", "b").ToString()}));
    // A soft pin is still taken.
    client.store->PinRanges({cached}, MetaStorePinType::SoftPin);
    EXPECT_EQ(client.cache->GetPinnedRangeCount(), 1u);
  });
}

TEST_F(MetaStoreCacheStageTest, APinWithoutAHubConnectionIsIgnored) {
  Writer({{"a", "1"}});
  CacheClient& client = AddClient(2);
  EXPECT_EQ(Read(client, "a", "a"), (Entries{{"a", "1"}}));
  const Tuple a = T("a");
  On(client, [&] {
    client.store->SetSyncStore(nullptr);
    EXPECT_TRUE(client.cache->IsOffline());
    client.store->PinRanges({TupleRange(a.GetRange(), a.GetRange())}, MetaStorePinType::SoftPin);
    EXPECT_EQ(client.cache->GetPinnedRangeCount(), 0u);
  });
}

TEST_F(MetaStoreCacheStageTest, DroppingTheCacheEvictsWhatWasFetchedButNotWhatWaitsToBePushed) {
  Writer({{"a", "1"}, {"b", "2"}});
  CacheClient& client = AddClient(2);
  EXPECT_EQ(Read(client, "a", "b"), (Entries{{"a", "1"}, {"b", "2"}}));
  Put(client, {{"mine", "unpushed"}});
  EXPECT_EQ(Fetches(client), 2u);
  On(client, [&] { client.store->DropCache(); });
  EXPECT_EQ(Local(client), (Entries{{"mine", "unpushed"}}));
  EXPECT_FALSE(IsCached(client, "a"));
  // Read again: fetched again.
  EXPECT_EQ(Read(client, "a", "b"), (Entries{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(Fetches(client), 3u);
  Sync(client);
  EXPECT_EQ(HubEntries(), (Entries{{"a", "1"}, {"b", "2"}, {"mine", "unpushed"}}));
}

TEST_F(MetaStoreCacheStageTest, PostedFlushesAndEvictionPassesComeBackToTheStage) {
  LogCapture cacheLines("MetaStore.Cache");
  LogCapture evictorLines("MetaStore.Cache.Evictor");
  CacheClient& client = AddClient(2);
  // The first flush runs at the first Open; the next ones arrive as calls
  // the stage posted to its actor.
  for (int flush = 0; flush < 3; ++flush) {
    ASSERT_TRUE(cacheLines.WaitFor("Updating recently used floating ranges...", std::chrono::seconds(20))) << flush;
    cacheLines.Clear();
  }
  EXPECT_EQ(evictorLines.Count("Trying to evict metadata..."), 0);
  // Starting eviction over a store past its size posts the first pass.
  Reconfigure(client, {Setting("CacheSize", "1"), Setting("NonEvictableThreshold", "1")});
  EXPECT_TRUE(evictorLines.WaitFor("Trying to evict metadata...", std::chrono::seconds(20)));
}

TEST_F(MetaStoreCacheStageTest, SettingsReachTheEvictorAndTheFetcher) {
  CacheClient& client = AddClient(2);
  Reconfigure(client,
              {Setting("CacheSize", "1M"), Setting("NonEvictableThreshold", "50"), Setting("EvictorBatchKeys", "8"),
               Setting("PrefetcherBatchSize", "1M"), Setting("PrefetcherFrontendTimeout", "1000")});
  On(client, [&] {
    CacheEvictor& evictor = *client.cache->GetEvictor();
    EXPECT_EQ(evictor.GetMaxCacheSize(), 1048576u);
    EXPECT_DOUBLE_EQ(evictor.GetThreshold(), 0.5);
    EXPECT_EQ(evictor.GetBatchKeys(), 8u);
    EXPECT_TRUE(evictor.IsStarted());
    EXPECT_EQ(client.cache->GetPerformance()[17], 1048576u);
    EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { client.cache->SetPrefetcherFrontendTimeout(0); }),
              "Prefetcher frontend timeout must be greater than 0");
  });
}

TEST(MetaStoreCacheBeforeOpen, ControlsFailUntilTheFirstOpen) {
  Logger parent("MetaStore");
  MetaStoreCache cache(parent, nullptr, {});
  const std::vector<std::pair<std::string, std::function<void()>>> controls = {
      {"DropCache", [&] { cache.DropCache(); }},
      {"SetEvictorEnabled", [&] { cache.SetEvictorEnabled(false); }},
      {"MarkAllStale", [&] { cache.MarkAllStale(); }},
      {"FlushAccessTimes", [&] { cache.FlushAccessTimes(); }},
      {"Reconfigure", [&] { cache.Reconfigure({}); }},
  };
  for (const auto& [name, control] : controls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>(control), "The metadata cache has not been opened");
  }
  // A pass posted to an actor before the stage opened does nothing.
  cache.EvictMetadata();
  EXPECT_TRUE(cache.IsOffline());
}

}  // namespace
