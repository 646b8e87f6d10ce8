// The cache evictor over the index stage and the persistent adapter on a real
// LMDB file, whose size is the store size it keeps in bounds. The calls the
// cache stage would post to its actor are recorded and delivered by the test;
// the pass budget runs on an injected clock that eviction observers advance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Interface/MetaStoreDirtyData.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStoreCache/AccessTimeCache.h"
#include "MetaStore/MetaStoreCache/CacheEvictor.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "MetaStore/MetaStoreCache/MetaStoreCacheSettings.h"
#include "unit/MetaStoreCache/CacheStageTestSupport.h"
#include "unit/MetaStoreCache/CacheTestSupport.h"

using CacheTest::App;
using CacheTest::AppRange;

namespace {

using std::chrono::microseconds;

// Values this large sit in overflow pages of their own, so every key
// evicted gives pages back and the store size follows the data.
const std::string kPadding(6000, '.');

// A stored value is dirty when its name (the text before '|') is listed.
struct TestDirtyData final : MetaStoreDirtyData {
  bool IsDirty(const ConstBoxedValue& storedValue) const override {
    ++checks;
    const std::string text = storedValue.Unbox().Get(0).TextAsString();
    return dirty.count(text.substr(0, text.find('|'))) != 0;
  }
  bool HasDirtyData() const override { return !dirty.empty(); }
  Version GetHubTimeLocal() const override { return Version(); }

  std::set<std::string> dirty;
  mutable int checks = 0;
};

struct Cached {
  std::string begin;
  std::string end;
  std::vector<std::string> keys;
  CacheRangeState state = CacheRangeState::Floating;
};

// Ranges "a".."e"-like: one range per letter, `keys` keys each.
Cached Letter(char letter, int keys, CacheRangeState state = CacheRangeState::Floating) {
  Cached cached{std::string(1, letter), std::string(1, letter) + "~", {}, state};
  for (int i = 0; i < keys; ++i) {
    cached.keys.push_back(std::string(1, letter) + std::to_string(i));
  }
  return cached;
}

class CacheEvictorTest : public ::testing::Test {
 protected:
  CacheEvictorTest() { Build(); }

  /// A registry, access-time cache and evictor over the store as it is, as
  /// the cache stage builds them at its first open.
  void Build() {
    evictor.reset();
    access.reset();
    registry = std::make_unique<CacheRegistry>(
        store.Accessor(), store.Updater(), [this] { return evictor->NextCacheTime(); }, store.chain.parent,
        [this](uint64_t cacheTime) { return evictor->IsStaleCacheTime(cacheTime); });
    access =
        std::make_unique<LruAccessTimeCache>(kAccessTimeCacheCapacity, kAccessTimeBatchPercentage, registry.get());
    CacheEvictorParts parts;
    parts.parent = &store.chain.parent;
    parts.registry = registry.get();
    parts.lowerAccessor = store.Accessor();
    parts.lowerUpdater = store.Updater();
    parts.storeSize = store.chain.bottom.get();
    parts.cacheControl = &stage;
    parts.dirtyData = &dirty;
    parts.accessTimeCache = access.get();
    parts.time = clock;
    evictor = std::make_unique<CacheEvictor>(parts);
    // The chain registered the cache-time index already.
    evictor->Init(nullptr);
  }

  /// Stores the keys and registers the range with the next cache time, in
  /// one commit; returns that time.
  uint64_t Cache(const Cached& cached) {
    const BoxedRange range = AppRange(cached.begin, cached.end);
    const uint64_t cacheTime = evictor->NextCacheTime();
    MetaStoreUpdates set;
    for (const std::string& key : cached.keys) {
      set.AddPut(App(key), BoxedValue(MakeTuple(key + "|" + kPadding)));
    }
    registry->UpdateRanges({RangeUpdate{RangeUpdate::kAdd, range}}, &set, cacheTime);
    store.chain.Commit(set);
    if (cached.state != CacheRangeState::Floating) {
      MetaStoreUpdates pin;
      const MetaStorePinType type =
          cached.state == CacheRangeState::HardPin ? MetaStorePinType::HardPin : MetaStorePinType::SoftPin;
      EXPECT_TRUE(registry->PinRange(RangeUpdate{RangeUpdate::kAdd, range}, &pin, type));
      store.chain.Commit(pin);
    }
    return cacheTime;
  }

  void CacheAll(const std::vector<Cached>& all) {
    for (const Cached& cached : all) {
      Cache(cached);
    }
  }

  /// The begins of the registered ranges, in key order, and whether every
  /// key of each is still stored (a registered range never loses keys to
  /// eviction without losing its record).
  std::string Left() {
    std::string left;
    StageQuery query(CacheIndexKeys::AllCacheRanges(), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    std::unique_ptr<StageIterator> records = store.Accessor()->GetIterator(query);
    for (records->MoveFirst(); records->IsValid(); records->MoveNext()) {
      left += CacheIndexKeys::RangeOfCacheRangeKey(records->GetKey()).GetBegin().Unbox().Get(0).TextAsString();
    }
    return left;
  }

  /// The stored App keys, as the first letters of their names.
  std::string StoredLetters() {
    std::string letters;
    for (const std::string& key : store.chain.Keys(BoxedRange::WholeIndex(BoxedIndex::App))) {
      const std::string::size_type quote = key.find('"');
      letters += quote == std::string::npos ? '?' : key[quote + 1];
    }
    return letters;
  }

  uint64_t StoreSize() { return store.chain.bottom->GetStoreSize(); }

  /// Sets the maximum so that the store is at `ratio` of it.
  void SetUsage(double ratio) { evictor->SetMaxCacheSize(static_cast<uint64_t>(StoreSize() / ratio)); }

  /// Delivers the next posted eviction call, as the stage's actor would.
  void DeliverEviction() {
    ASSERT_GT(stage.pendingEvictions, 0u) << "no eviction call is pending";
    --stage.pendingEvictions;
    evictor->EvictMetadata();
  }

  CacheTest::VetoableChain store;
  CacheTest::RecordedStageCalls stage;
  TestDirtyData dirty;
  const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(std::chrono::seconds(1000));
  std::unique_ptr<CacheRegistry> registry;
  std::unique_ptr<LruAccessTimeCache> access;
  std::unique_ptr<CacheEvictor> evictor;
};

TEST_F(CacheEvictorTest, TheClockStartsAfterTheNewestStoredCacheTime) {
  EXPECT_EQ(evictor->GetCacheTime(), 2u);  // a fresh store
  EXPECT_EQ(evictor->NextCacheTime(), 2u);
  EXPECT_EQ(evictor->NextCacheTime(), 3u);
  EXPECT_EQ(evictor->GetCacheTime(), 4u);

  // Floating 4, hard pin 5, soft pin 6: a soft pin newer than every hard
  // pin still counts.
  CacheAll({Letter('a', 1), Letter('b', 1, CacheRangeState::HardPin), Letter('c', 1, CacheRangeState::SoftPin)});
  store.Reopen();
  Build();
  EXPECT_EQ(evictor->GetCacheTime(), 7u);
}

TEST_F(CacheEvictorTest, InitRegistersTheCacheTimeIndexWithTheIndexStage) {
  // A second index stage over the same store, without the cache's index.
  MetaStoreIndex bare(store.chain.parent);
  bare.SetLinks(nullptr, nullptr, store.chain.bottom.get(), nullptr);
  bare.ConnectStages();
  bare.Open();
  MetaStoreUpdates before;
  before.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("a", "b"), 9, CacheRangeState::Floating));
  bare.PrepareUpdates({&before});
  bare.CommitUpdates({&before});
  EXPECT_TRUE(store.chain.Keys(CacheIndexKeys::FloatingAt(9)).empty());

  evictor->RegisterEvictionIndex(&bare);
  MetaStoreUpdates after;
  after.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("c", "d"), 10, CacheRangeState::Floating));
  bare.PrepareUpdates({&after});
  bare.CommitUpdates({&after});
  EXPECT_EQ(store.chain.Keys(CacheIndexKeys::FloatingAt(10)).size(), 1u);
  evictor->RegisterEvictionIndex(nullptr);  // no index stage: nothing to do
}

TEST_F(CacheEvictorTest, UrgencyAndTheDelayOfTheNextPassFollowTheStoreSize) {
  CacheAll({Letter('a', 2), Letter('b', 2)});
  struct Case {
    const char* name;
    double ratio;
    uint32_t thresholdPercent;
    bool enabled;
    EvictionUrgency urgency;
    std::vector<uint64_t> delays;  // idle at the start, then busy
  };
  const std::vector<Case> cases = {
      {"below the threshold", 0.85, 90, true, EvictionUrgency::None, {}},
      {"above the threshold", 0.95, 90, true, EvictionUrgency::Normal, {0, 50}},
      {"a lower threshold", 0.85, 80, true, EvictionUrgency::Normal, {0, 50}},
      {"at the limit", 1.0, 90, true, EvictionUrgency::High, {0, 1}},
      {"far over the limit", 3.0, 90, true, EvictionUrgency::High, {0, 1}},
      {"disabled", 3.0, 90, false, EvictionUrgency::None, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    stage = CacheTest::RecordedStageCalls();
    evictor->SetNonEvictableThreshold(c.thresholdPercent);
    evictor->SetEvictorEnabled(c.enabled);
    SetUsage(c.ratio);
    EXPECT_EQ(evictor->GetEvictionUrgency(), c.urgency);
    evictor->Start();
    evictor->OnCommit();  // already scheduled: nothing more
    if (!c.delays.empty()) {
      // The pass runs while the client is busy; the next one is due after
      // the urgency's delay.
      evictor->OnActivity();
      dirty.dirty = {"a0", "b0"};  // so that nothing leaves and the urgency holds
      DeliverEviction();
      dirty.dirty.clear();
    }
    EXPECT_EQ(stage.evictionDelays, c.delays);
    EXPECT_EQ(Left(), "ab");
  }
}

TEST_F(CacheEvictorTest, ANormalPassWaitsForAnIdleClientAndStopsWhenNoLongerDue) {
  CacheAll({Letter('a', 10), Letter('b', 10), Letter('c', 10), Letter('d', 10), Letter('e', 10)});
  // The store shrinks only as batches are committed: one range per batch,
  // so the pass sees each deletion before it decides on the next range.
  evictor->SetBatchKeys(1);
  SetUsage(0.95);
  evictor->Start();
  evictor->OnActivity();
  DeliverEviction();  // busy: nothing
  EXPECT_EQ(Left(), "abcde");
  EXPECT_EQ(stage.evictionDelays, (std::vector<uint64_t>{0, 50}));

  DeliverEviction();  // idle since: the oldest goes, which brings the store below the threshold
  EXPECT_EQ(Left(), "bcde");
  EXPECT_EQ(StoredLetters(), "bbbbbbbbbbccccccccccddddddddddeeeeeeeeee");
  EXPECT_EQ(evictor->GetEvictionUrgency(), EvictionUrgency::None);
  EXPECT_EQ(stage.evictionDelays.size(), 2u);
}

TEST_F(CacheEvictorTest, AHighUrgencyPassSpendsAboutOneMillisecondOldestFirst) {
  CacheAll({Letter('c', 1), Letter('a', 1), Letter('e', 1), Letter('b', 1), Letter('d', 1)});
  evictor->SetBatchKeys(1);  // every range committed, and observed, on its own
  evictor->SetMaxCacheSize(1);
  microseconds perRange(400);
  evictor->RegisterEvictionObserver([](const BoxedRange&) { return true; },
                                    [&](const BoxedRange&) { clock->Advance(perRange); });
  evictor->Start();
  DeliverEviction();  // 0.4, 0.8, then 1.2 ms: past the budget
  EXPECT_EQ(Left(), "bd");
  EXPECT_EQ(evictor->GetPerformance().evictionTimeMs, 1u);

  perRange = microseconds(5000);
  DeliverEviction();  // however slow, one range per pass
  EXPECT_EQ(Left(), "d");
  DeliverEviction();
  EXPECT_EQ(Left(), "");
  EXPECT_EQ(StoredLetters(), "");
  // Every pass was followed by the next one at once (the client stayed
  // idle) until the last one emptied the store.
  EXPECT_EQ(stage.evictionDelays, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(evictor->GetPerformance().evictionTimeMs, 11u);
}

TEST_F(CacheEvictorTest, PinnedLockedAndDirtyRangesAreLeftAlone) {
  const uint64_t a = Cache(Letter('a', 2));
  Cache(Letter('b', 2, CacheRangeState::HardPin));
  Cache(Letter('c', 2, CacheRangeState::SoftPin));
  Cache(Letter('d', 2));
  const uint64_t e = Cache(Letter('e', 2));
  Cache(Letter('f', 2));
  Cache(Letter('g', 2));
  dirty.dirty = {"d1"};
  evictor->LockCacheTime(e + 1);  // f and later: locked; e is just before
  evictor->LockCacheTime(e + 2);
  evictor->SetMaxCacheSize(1);
  evictor->Start();
  DeliverEviction();
  EXPECT_EQ(Left(), "bcdfg");
  EXPECT_GT(dirty.checks, 0);

  // Unlocking the oldest locked time leaves the later one locking g only.
  evictor->UnlockCacheTime(e + 1);
  evictor->UnlockCacheTime(e + 1);  // twice: no effect
  dirty.dirty.clear();
  DeliverEviction();
  EXPECT_EQ(Left(), "bcg");
  evictor->UnlockCacheTime(e + 2);
  evictor->EvictAllMetadata();
  EXPECT_EQ(Left(), "bc");
  EXPECT_EQ(StoredLetters(), "bbcc");
  EXPECT_LT(a, e);
}

TEST_F(CacheEvictorTest, WithoutDirtyDataNoValueIsAsked) {
  CacheAll({Letter('a', 3), Letter('b', 3)});
  evictor->EvictAllMetadata();
  EXPECT_EQ(Left(), "");
  EXPECT_EQ(dirty.checks, 0);
}

TEST_F(CacheEvictorTest, ARecentlyUsedRangeIsKeptUntilItsCycleEndsThenRenewed) {
  CacheAll({Letter('a', 1), Letter('b', 1), Letter('c', 1)});
  const uint64_t before = registry->GetRangeCacheTime(AppRange("b", "b~")).value();
  access->Touch(BoxedRange::FromKey(App("b0")));
  evictor->SetMaxCacheSize(1);
  evictor->Start();
  DeliverEviction();
  EXPECT_EQ(Left(), "b");
  EXPECT_GT(registry->GetRangeCacheTime(AppRange("b", "b~")).value(), before);
  EXPECT_EQ(access->GetCount(), 0u);

  DeliverEviction();  // the next cycle finds it, no longer recently used
  EXPECT_EQ(Left(), "");
}

TEST_F(CacheEvictorTest, EvictAllMetadataIgnoresRecencyButNotPinsLocksOrLocalChanges) {
  CacheAll({Letter('a', 2), Letter('b', 2, CacheRangeState::SoftPin), Letter('c', 2, CacheRangeState::HardPin),
            Letter('d', 2), Letter('e', 2)});
  const uint64_t f = Cache(Letter('f', 2));
  access->Touch(AppRange("a", "a~"));
  dirty.dirty = {"d0"};
  evictor->LockCacheTime(f);
  // Not started, not over any limit: a full eviction runs anyway.
  evictor->EvictAllMetadata();
  EXPECT_EQ(Left(), "bcdf");
  EXPECT_EQ(StoredLetters(), "bbccddff");
  EXPECT_EQ(access->GetCount(), 0u);

  // Its errors reach the caller; nothing is lost.
  dirty.dirty.clear();
  evictor->UnlockCacheTime(f);
  store.Refuse();
  EXPECT_THROW(evictor->EvictAllMetadata(), std::runtime_error);
  store.Refuse(false);
  EXPECT_EQ(Left(), "bcdf");
  EXPECT_EQ(StoredLetters(), "bbccddff");
}

TEST_F(CacheEvictorTest, MarkingAllStaleEvictsFloatingAndSoftPinnedRangesCachedBefore) {
  CacheAll({Letter('a', 1), Letter('b', 1, CacheRangeState::SoftPin), Letter('c', 1, CacheRangeState::HardPin),
            Letter('d', 1)});
  evictor->Start();  // far below the limit: nothing scheduled
  EXPECT_TRUE(stage.evictionDelays.empty());
  EXPECT_FALSE(evictor->IsStale(AppRange("a", "a~")));

  evictor->MarkAllStale();
  EXPECT_TRUE(evictor->HasStaleTime());
  EXPECT_EQ(evictor->GetPerformance().staleEvictions, 1u);
  EXPECT_EQ(stage.evictionRequests, 1u);
  EXPECT_EQ(evictor->GetEvictionUrgency(), EvictionUrgency::High);
  Cache(Letter('e', 1));  // cached after the mark
  EXPECT_TRUE(evictor->IsStale(AppRange("a", "a~")));
  EXPECT_TRUE(evictor->IsStale(AppRange("d", "d~"))) << "cached last before the mark, at its very time";
  EXPECT_TRUE(evictor->IsStale(BoxedRange::FromKey(App("c0"))));
  EXPECT_FALSE(evictor->IsStale(AppRange("e", "e~")));
  EXPECT_FALSE(evictor->IsStale(AppRange("x", "y")));  // not cached at all

  // The mark survives a restart.
  store.Reopen();
  Build();
  EXPECT_TRUE(evictor->HasStaleTime());
  evictor->Start();  // a pending stale eviction is requested at once
  EXPECT_EQ(stage.evictionRequests, 2u);

  DeliverEviction();
  EXPECT_EQ(Left(), "ce");
  EXPECT_TRUE(evictor->HasStaleTime());  // until a pass finds nothing stale
  DeliverEviction();
  EXPECT_FALSE(evictor->HasStaleTime());
  EXPECT_EQ(evictor->GetEvictionUrgency(), EvictionUrgency::None);
  store.Reopen();
  Build();
  EXPECT_FALSE(evictor->HasStaleTime());
  EXPECT_EQ(Left(), "ce");
}

// A range used just before the mark is skipped by the stale pass while it
// counts as recently used; the access-time flush must not make it fresh
// meanwhile, or the pass no longer finds it and ends the mark.
TEST_F(CacheEvictorTest, ARangeUsedJustBeforeTheMarkStaysStaleUntilItIsEvicted) {
  CacheAll({Letter('a', 1), Letter('b', 1)});
  evictor->Start();
  AccessTimeFlush flush(*access, *registry, stage, store.chain.parent);
  access->Touch(AppRange("a", "a~"));
  evictor->MarkAllStale();
  DeliverEviction();
  EXPECT_EQ(Left(), "a") << "recently used: skipped";
  flush.Flush();
  EXPECT_TRUE(evictor->IsStale(AppRange("a", "a~"))) << "use after the mark does not make it fresh";
  EXPECT_TRUE(evictor->HasStaleTime());
  DeliverEviction();
  EXPECT_EQ(Left(), "");
  EXPECT_TRUE(evictor->HasStaleTime());
  DeliverEviction();
  EXPECT_FALSE(evictor->HasStaleTime()) << "nothing cached before the mark is left";

  // After the mark a flush renews as before.
  const uint64_t c = Cache(Letter('c', 1));
  access->Touch(AppRange("c", "c~"));
  flush.Flush();
  EXPECT_GT(registry->GetRangeCacheTime(AppRange("c", "c~")).value_or(0), c);
}

TEST_F(CacheEvictorTest, AStoppedEvictorOnlyRecordsTheStaleMark) {
  CacheAll({Letter('a', 1), Letter('b', 1)});
  evictor->MarkAllStale();
  EXPECT_EQ(stage.evictionRequests, 0u);
  EXPECT_TRUE(stage.evictionDelays.empty());
  evictor->EvictMetadata();
  evictor->OnCommit();
  EXPECT_EQ(Left(), "ab");

  evictor->Start();
  EXPECT_EQ(stage.evictionRequests, 1u);
  EXPECT_EQ(stage.evictionDelays, (std::vector<uint64_t>{0}));
  DeliverEviction();
  EXPECT_EQ(Left(), "");

  evictor->Stop();
  Cache(Letter('c', 1));
  evictor->MarkAllStale();
  evictor->EvictMetadata();
  EXPECT_EQ(Left(), "c");
}

TEST_F(CacheEvictorTest, EveryHundredthCommitOverTheLimitRunsAPass) {
  CacheAll({Letter('a', 1), Letter('b', 1)});
  SetUsage(0.95);
  evictor->Start();
  for (int i = 0; i < 100; ++i) {
    evictor->OnCommit();  // normal urgency: commits do not count
  }
  EXPECT_EQ(Left(), "ab");

  evictor->SetMaxCacheSize(1);
  for (int i = 0; i < 99; ++i) {
    evictor->OnCommit();
  }
  EXPECT_EQ(Left(), "ab");
  evictor->OnCommit();
  EXPECT_EQ(Left(), "");
  // Only the first delivery was ever scheduled: commits do not schedule
  // while a call is pending.
  EXPECT_EQ(stage.evictionDelays, (std::vector<uint64_t>{0}));
}

TEST_F(CacheEvictorTest, DisabledNothingIsEvictedEvenFarOverTheLimit) {
  CacheAll({Letter('a', 1), Letter('b', 1)});
  evictor->SetMaxCacheSize(1);
  evictor->SetEvictorEnabled(false);
  evictor->Start();
  for (int i = 0; i < 100; ++i) {
    evictor->OnCommit();
  }
  evictor->EvictMetadata();
  EXPECT_EQ(Left(), "ab");
  EXPECT_TRUE(stage.evictionDelays.empty());

  evictor->SetEvictorEnabled(true);  // reschedules
  EXPECT_EQ(stage.evictionDelays, (std::vector<uint64_t>{0}));
  DeliverEviction();
  EXPECT_EQ(Left(), "");
}

TEST_F(CacheEvictorTest, DeletionsAreCommittedInBatchesAndObservedAfterwards) {
  struct Case {
    uint32_t batchKeys;
    size_t commits;
  };
  // 30 ranges of 10 keys: with the range record, 11 entries each; a batch
  // is committed once it holds more than the batch size.
  for (const Case& c : std::vector<Case>{{256, 2}, {1, 30}, {109, 3}, {11, 15}}) {
    SCOPED_TRACE(c.batchKeys);
    std::vector<Cached> all;
    for (int i = 0; i < 30; ++i) {
      Cached cached = Letter('k', 0);
      cached.begin = "k" + std::to_string(100 + i);
      cached.end = cached.begin + "~";
      for (int k = 0; k < 10; ++k) {
        cached.keys.push_back(cached.begin + "-" + std::to_string(k));
      }
      all.push_back(cached);
    }
    CacheAll(all);
    evictor->SetBatchKeys(c.batchKeys);
    std::vector<std::string> observed;
    const uint32_t id =
        evictor->RegisterEvictionObserver([](const BoxedRange& range) { return range.GetBegin() != App("k105"); },
                                          [&](const BoxedRange& range) {
                                            // Gone from the store before the observer hears of it.
                                            EXPECT_TRUE(store.chain.Keys(range).empty());
                                            observed.push_back(range.GetBegin().Unbox().Get(0).TextAsString());
                                          });
    store.journal.clear();
    const CacheEvictorPerformance before = evictor->GetPerformance();
    evictor->EvictAllMetadata();
    size_t commits = 0;
    for (const std::string& line : store.journal) {
      commits += line.find(":commit") != std::string::npos;
    }
    EXPECT_EQ(commits, c.commits);
    EXPECT_EQ(observed.size(), 29u);
    EXPECT_EQ(observed.front(), "k100");
    EXPECT_EQ(observed.back(), "k129");
    const CacheEvictorPerformance after = evictor->GetPerformance();
    EXPECT_EQ(after.evictedRanges - before.evictedRanges, 30u);
    EXPECT_EQ(after.evictedKeys - before.evictedKeys, 330u);
    evictor->DeregisterEvictionObserver(id);
  }
  EXPECT_THROW(evictor->DeregisterEvictionObserver(1), InvalidArgumentException);
}

TEST_F(CacheEvictorTest, AFailingPassIsLoggedAndTheNextOneScheduled) {
  CacheAll({Letter('a', 1), Letter('b', 1)});
  evictor->SetMaxCacheSize(1);
  evictor->Start();
  LogCapture log("MetaStore.Evictor");
  store.Refuse();
  DeliverEviction();
  EXPECT_EQ(log.Count(3, "Error occured during metadata eviction schedule. Reason: *** "), 1) << log.Joined();
  EXPECT_EQ(stage.evictionDelays, (std::vector<uint64_t>{0, 0}));
  for (int i = 0; i < 100; ++i) {
    evictor->OnCommit();
  }
  EXPECT_EQ(log.Count(3, "Error occured during metadata eviction on commit. Reason: *** "), 1) << log.Joined();
  store.Refuse(false);
  EXPECT_EQ(Left(), "ab");
  EXPECT_EQ(StoredLetters(), "ab");

  DeliverEviction();
  EXPECT_EQ(Left(), "");
}

TEST_F(CacheEvictorTest, ThePerformanceRecordReportsTheEvictorsFigures) {
  CacheAll({Letter('a', 2), Letter('b', 3, CacheRangeState::HardPin), Letter('c', 1)});
  evictor->MarkAllStale();
  evictor->SetMaxCacheSize(123456789);
  evictor->EvictAllMetadata();
  const CacheEvictorPerformance performance = evictor->GetPerformance();
  EXPECT_EQ(performance.evictedRanges, 2u);
  EXPECT_EQ(performance.evictedKeys, 5u);  // 3 keys and 2 range records
  EXPECT_EQ(performance.staleEvictions, 1u);
  EXPECT_EQ(performance.maxCacheSize, 123456789u);
  EXPECT_EQ(performance.currentCacheSize, StoreSize());
  EXPECT_GT(performance.currentCacheSize, 0u);
  EXPECT_EQ(performance.cacheTime, evictor->GetCacheTime());
  EXPECT_EQ(performance.pinnedRangesCount, 1u);
  EXPECT_EQ(performance.totalRangesCount, 1u);
}

TEST_F(CacheEvictorTest, WithoutContinuousEvictionACycleEndsBeforeTheLastTimeHandedOut) {
  CacheAll({Letter('a', 1), Letter('b', 1), Letter('c', 1)});
  evictor->SetBatchKeys(1);
  evictor->SetMaxCacheSize(1);
  evictor->RegisterEvictionObserver([](const BoxedRange&) { return true; },
                                    [&](const BoxedRange&) { clock->Advance(microseconds(5000)); });
  evictor->Start();
  evictor->SetContinuousEviction(false);  // the cycle: ranges cached before c
  Cache(Letter('d', 1));
  Cache(Letter('e', 1));
  DeliverEviction();  // one range per pass
  DeliverEviction();
  EXPECT_EQ(Left(), "cde");
  EXPECT_EQ(stage.evictionDelays.size(), 3u);
  DeliverEviction();  // the next pass would start at c: eviction waits
  EXPECT_EQ(Left(), "cde");
  EXPECT_EQ(stage.evictionDelays.size(), 3u);

  evictor->SetContinuousEviction(true);
  EXPECT_EQ(stage.evictionDelays.size(), 4u);
  DeliverEviction();
  DeliverEviction();
  DeliverEviction();
  EXPECT_EQ(Left(), "");
}

TEST_F(CacheEvictorTest, ChangedSettingsReachTheEvictor) {
  // Before any change: the largest allowed size, 90 %, 256 keys, enabled.
  EXPECT_EQ(evictor->GetMaxCacheSize(), MetaStoreCacheSettings::kMaxCacheSize);
  EXPECT_DOUBLE_EQ(evictor->GetThreshold(), 0.9);
  EXPECT_EQ(evictor->GetBatchKeys(), 256u);
  EXPECT_TRUE(evictor->IsEvictorEnabled());

  auto setting = [](const char* name, const char* text) {
    for (const Config::SettingDefinition& definition : Config::GetMetaStoreCacheSettings()) {
      if (definition.name == name) {
        return definition.CreateSetting(definition.ParseInput(text, "test"));
      }
    }
    throw std::runtime_error(name);
  };
  EXPECT_TRUE(ApplyEvictorSetting(*evictor, setting("CacheSize", "3M")));
  EXPECT_TRUE(ApplyEvictorSetting(*evictor, setting("NonEvictableThreshold", "75")));
  EXPECT_TRUE(ApplyEvictorSetting(*evictor, setting("EvictorBatchKeys", "17")));
  EXPECT_TRUE(ApplyEvictorSetting(*evictor, setting("EvictorEnabled", "no")));
  EXPECT_EQ(evictor->GetMaxCacheSize(), 3u * 1024 * 1024);
  EXPECT_DOUBLE_EQ(evictor->GetThreshold(), 0.75);
  EXPECT_EQ(evictor->GetBatchKeys(), 17u);
  EXPECT_FALSE(evictor->IsEvictorEnabled());

  // Others are left alone, also a known name of another group.
  EXPECT_FALSE(ApplyEvictorSetting(*evictor, Config::Setting("MetaStore.OfflineMode", uint32_t{1})));
  Config::Setting foreign = setting("EvictorBatchKeys", "3");
  foreign.target = "KeyStore";
  EXPECT_FALSE(ApplyEvictorSetting(*evictor, foreign));
  EXPECT_EQ(evictor->GetBatchKeys(), 17u);

  // Switching it on again reschedules when eviction is due.
  CacheAll({Letter('a', 1)});
  evictor->Start();
  EXPECT_TRUE(stage.evictionDelays.empty());
  ApplyEvictorSetting(*evictor, setting("CacheSize", "0"));
  ApplyEvictorSetting(*evictor, setting("EvictorEnabled", "1"));
  EXPECT_EQ(stage.evictionDelays, (std::vector<uint64_t>{0}));
}

}  // namespace
