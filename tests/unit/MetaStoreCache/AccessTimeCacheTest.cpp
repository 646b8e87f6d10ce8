// The access-time cache: which records touching keeps, what taking hands out
// (resolved through a registry on a real LMDB file), and the periodic flush
// that gives recently used ranges new cache times, delivered by the test as
// the stage's actor would deliver it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStoreCache/AccessTimeCache.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "unit/MetaStoreCache/CacheStageTestSupport.h"
#include "unit/MetaStoreCache/CacheTestSupport.h"

using CacheTest::App;
using CacheTest::AppRange;

namespace {

BoxedRange Key(const std::string& key) { return BoxedRange::FromKey(App(key)); }

std::string Text(const BoxedRange& range) {
  const std::string begin = range.GetBegin().Unbox().Get(0).TextAsString();
  if (range.IsSingleKey()) {
    return begin;
  }
  return begin + "-" + range.GetEnd().Unbox().Get(0).TextAsString();
}

std::vector<std::string> Texts(const std::vector<BoxedRange>& ranges) {
  std::vector<std::string> texts;
  for (const BoxedRange& range : ranges) {
    texts.push_back(Text(range));
  }
  return texts;
}

// A name that sorts like its number.
std::string Numbered(int i) {
  std::string digits = std::to_string(i);
  return "k" + std::string(6 - digits.size(), '0') + digits;
}

TEST(LruAccessTimeCache, TouchingKeepsOneRecordPerKeyMostRecentFirst) {
  LruAccessTimeCache cache(10, 100, nullptr);
  cache.Touch(Key("a"));
  cache.Touch(Key("b"));
  cache.Touch(Key("a"));
  EXPECT_EQ(cache.GetCount(), 2u);
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache.GetCount(), 0u);
  EXPECT_TRUE(cache.TakeAll().empty());
}

TEST(LruAccessTimeCache, ARangeAbsorbsTheKeysInsideItUpToTheFirstOtherRecord) {
  LruAccessTimeCache cache(10, 100, nullptr);
  for (const char* key : {"a", "c", "d", "g", "x"}) {
    cache.Touch(Key(key));
  }
  cache.Touch(AppRange("e", "f"));  // absorbs nothing: g lies outside it
  // c and d go; the range record e-f stops the absorbing before g.
  cache.Touch(AppRange("b", "h"));
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"b-h", "e-f", "x", "g", "a"}));

  // A key inside a recorded range only refreshes that range.
  cache.Touch(AppRange("b", "h"));
  cache.Touch(Key("z"));
  cache.Touch(Key("c"));
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"b-h", "z"}));
}

TEST(LruAccessTimeCache, ARangeWithARecordedBeginOnlyMovesThatRecord) {
  LruAccessTimeCache cache(10, 100, nullptr);
  cache.Touch(AppRange("b", "d"));
  cache.Touch(Key("x"));
  cache.Touch(AppRange("b", "k"));  // the end stays d
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"b-d", "x"}));
  // A single key with a recorded range's begin is inside that range.
  cache.Touch(AppRange("b", "d"));
  cache.Touch(Key("x"));
  cache.Touch(Key("b"));
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"b-d", "x"}));
  // A range absorbs the key at its begin like any other key inside it.
  cache.Touch(Key("b"));
  cache.Touch(Key("x"));
  cache.Touch(AppRange("b", "d"));
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"b-d", "x"}));
}

TEST(LruAccessTimeCache, BeyondTheCapacityTheLeastRecentlyTouchedIsDropped) {
  LruAccessTimeCache cache(kAccessTimeCacheCapacity, kAccessTimeBatchPercentage, nullptr);
  for (int i = 0; i < 2500; ++i) {
    cache.Touch(Key(Numbered(i)));
  }
  cache.Touch(Key(Numbered(0)));  // now the most recent: k000001 is the oldest
  cache.Touch(Key(Numbered(2500)));
  EXPECT_EQ(cache.GetCount(), 2500u);
  EXPECT_FALSE(cache.Contains(Key(Numbered(1))));
  EXPECT_TRUE(cache.Contains(Key(Numbered(0))));
  EXPECT_TRUE(cache.Contains(Key(Numbered(2))));

  // A range record absorbing keys makes room; the capacity counts records.
  LruAccessTimeCache small(3, 100, nullptr);
  for (const char* key : {"b", "c", "d"}) {
    small.Touch(Key(key));
  }
  small.Touch(AppRange("a", "c"));
  small.Touch(Key("e"));
  EXPECT_EQ(Texts(small.TakeAll()), (std::vector<std::string>{"e", "a-c", "d"}));
  LruAccessTimeCache none(0, 100, nullptr);
  none.Touch(Key("a"));
  EXPECT_EQ(none.GetCount(), 0u);
  EXPECT_TRUE(none.TakeAll().empty());
}

TEST(LruAccessTimeCache, ContainsWhenARecordCoversTheRangeOrLiesInsideIt) {
  LruAccessTimeCache cache(10, 100, nullptr);
  EXPECT_FALSE(cache.Contains(AppRange("a", "z")));
  cache.Touch(AppRange("c", "f"));
  cache.Touch(Key("m"));
  struct Case {
    BoxedRange range;
    bool contained;
  };
  const std::vector<Case> cases = {
      {AppRange("c", "f"), true},
      {AppRange("d", "e"), true},
      {Key("c"), true},
      {Key("f"), true},
      {AppRange("a", "z"), true},
      {AppRange("k", "n"), true},
      {AppRange("a", "d"), false},
      {AppRange("e", "g"), false},
      {Key("g"), false},
      {AppRange("g", "l"), false},
      {Key("b"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.ToString());
    EXPECT_EQ(cache.Contains(c.range), c.contained);
  }
}

TEST(LruAccessTimeCache, TakeRecentHandsOutTheBatchShareMostRecentFirst) {
  struct Case {
    uint64_t capacity;
    uint8_t percentage;
    int touched;
    size_t taken;
  };
  const std::vector<Case> cases = {
      {2500, 10, 3, 3}, {2500, 10, 2500, 250}, {100, 1, 5, 1}, {200, 1, 5, 2}, {199, 1, 5, 1}, {10, 100, 12, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " at " + std::to_string(c.percentage) + "%");
    LruAccessTimeCache cache(c.capacity, c.percentage, nullptr);
    for (int i = 0; i < c.touched; ++i) {
      cache.Touch(Key(Numbered(i)));
    }
    const std::vector<BoxedRange> taken = cache.TakeRecent();
    ASSERT_EQ(taken.size(), c.taken);
    EXPECT_EQ(Text(taken.front()), Numbered(c.touched - 1));
    EXPECT_EQ(Text(taken.back()), Numbered(c.touched - static_cast<int>(c.taken)));
    EXPECT_EQ(cache.GetCount(), std::min<uint64_t>(c.capacity, c.touched) - c.taken);
  }
}

// The registry on a real LMDB file, with a clock of its own.
class AccessTimeFlushTest : public ::testing::Test {
 protected:
  AccessTimeFlushTest() { registry = MakeRegistry(); }

  std::unique_ptr<CacheRegistry> MakeRegistry() {
    return std::make_unique<CacheRegistry>(
        store.Accessor(), store.Updater(), [this] { return ++clock; }, store.chain.parent);
  }

  void Register(const BoxedRange& range, uint64_t cacheTime) { RegisterAll({range}, cacheTime); }

  // In one commit.
  void RegisterAll(const std::vector<BoxedRange>& ranges, uint64_t cacheTime) {
    RangeUpdates updates;
    for (const BoxedRange& range : ranges) {
      updates.push_back(RangeUpdate{RangeUpdate::kAdd, range});
    }
    MetaStoreUpdates set;
    registry->UpdateRanges(updates, &set, cacheTime);
    store.chain.Commit(set);
  }

  static std::vector<BoxedRange> Keys(int count) {
    std::vector<BoxedRange> keys;
    for (int i = 0; i < count; ++i) {
      keys.push_back(Key(Numbered(i)));
    }
    return keys;
  }

  void Pin(const BoxedRange& range) {
    MetaStoreUpdates set;
    ASSERT_TRUE(registry->PinRange(RangeUpdate{RangeUpdate::kAdd, range}, &set, MetaStorePinType::HardPin));
    store.chain.Commit(set);
  }

  uint64_t CacheTime(const BoxedRange& range) { return registry->GetRangeCacheTime(range).value_or(0); }

  CacheTest::VetoableChain store;
  uint64_t clock = 100;
  std::unique_ptr<CacheRegistry> registry;
  CacheTest::RecordedStageCalls stage;
};

TEST_F(AccessTimeFlushTest, KeysAreTakenAsTheRegisteredRangesThatHoldThem) {
  Register(AppRange("b", "f"), 5);
  Register(Key("m"), 6);
  LruAccessTimeCache cache(10, 100, registry.get());
  for (const char* key : {"c", "x", "m", "e", "d"}) {
    cache.Touch(Key(key));
  }
  // d is the most recent: its range comes first and absorbs e and c; m is
  // its own registered range; x has none and stays a key.
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"b-f", "m", "x"}));

  // The key at a registered range's begin is handed out as the range too.
  cache.Touch(Key("b"));
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"b-f"}));

  // Two keys of one range that touching could not absorb (a range record
  // lies between them in key order) still hand the range out once.
  cache.Touch(Key("e"));
  cache.Touch(AppRange("c", "d"));
  cache.Touch(Key("d2"));
  EXPECT_EQ(Texts(cache.TakeAll()), (std::vector<std::string>{"b-f", "c-d"}));
}

TEST_F(AccessTimeFlushTest, EachFlushRenewsTheRecentFloatingRangesAndSchedulesTheNext) {
  const int kRanges = 600;
  RegisterAll(Keys(kRanges), 1);
  Pin(Key(Numbered(kRanges - 1)));
  LruAccessTimeCache cache(kAccessTimeCacheCapacity, kAccessTimeBatchPercentage, registry.get());
  AccessTimeFlush flush(cache, *registry, stage, store.chain.parent);
  for (int i = 0; i < kRanges; ++i) {
    cache.Touch(Key(Numbered(i)));
  }

  flush.Flush();
  EXPECT_EQ(stage.flushDelays, (std::vector<uint64_t>{250}));
  // The 250 most recent, the most recent newest; the pinned one keeps its
  // time, and nothing older was renewed yet.
  EXPECT_EQ(CacheTime(Key(Numbered(kRanges - 1))), 1u);
  EXPECT_GT(CacheTime(Key(Numbered(kRanges - 2))), CacheTime(Key(Numbered(kRanges - 3))));
  EXPECT_GT(CacheTime(Key(Numbered(kRanges - 250))), 100u);
  EXPECT_EQ(CacheTime(Key(Numbered(kRanges - 251))), 1u);

  // Delivering the scheduled flushes as the actor would: 250, then 100,
  // then nothing left, and the chain keeps going.
  while (stage.flushDelays.size() < 4) {
    flush.Flush();
  }
  EXPECT_EQ(stage.flushDelays, (std::vector<uint64_t>{250, 250, 250, 250}));
  EXPECT_EQ(cache.GetCount(), 0u);
  EXPECT_GT(CacheTime(Key(Numbered(0))), 100u);
  EXPECT_GT(CacheTime(Key(Numbered(0))), CacheTime(Key(Numbered(kRanges - 251))));
}

TEST_F(AccessTimeFlushTest, UnderTheFlushAllConditionEveryRecordGoesEveryMillisecond) {
  RegisterAll(Keys(300), 1);
  LruAccessTimeCache cache(kAccessTimeCacheCapacity, kAccessTimeBatchPercentage, registry.get());
  AccessTimeFlush flush(cache, *registry, stage, store.chain.parent);
  for (int i = 0; i < 300; ++i) {
    cache.Touch(Key(Numbered(i)));
  }
  DebugPointManager::Enable();
  const std::shared_ptr<DebugPointControl> control = DebugPointManager::Instance().GetControl();
  // A condition that is still set keeps its count: start from none.
  control->ResetCondition("AccessTimeCacheFlushAll");
  control->SetCondition("AccessTimeCacheFlushAll", 1);
  flush.Flush();
  EXPECT_EQ(stage.flushDelays, (std::vector<uint64_t>{1}));
  EXPECT_EQ(cache.GetCount(), 0u);
  EXPECT_GT(CacheTime(Key(Numbered(0))), 100u);

  // Used up: back to the recent share and the usual interval.
  cache.Touch(Key(Numbered(0)));
  flush.Flush();
  EXPECT_EQ(stage.flushDelays, (std::vector<uint64_t>{1, 250}));
}

// A store that refuses the commit (a full disk) must not end the chain for
// the life of the stage: eviction would ignore use from then on.
TEST_F(AccessTimeFlushTest, ARefusedWriteIsTriedAgainLaterAndTheChainGoesOn) {
  Register(AppRange("a", "c"), 1);
  LruAccessTimeCache cache(10, 100, registry.get());
  AccessTimeFlush flush(cache, *registry, stage, store.chain.parent);
  cache.Touch(Key("b"));
  LogCapture log("MetaStore");
  store.Refuse();
  constexpr int kFailures = 10;
  for (int i = 0; i < kFailures; ++i) {
    flush.Flush();
  }
  EXPECT_EQ(flush.GetFailuresInARow(), static_cast<uint32_t>(kFailures));
  ASSERT_EQ(stage.flushDelays.size(), static_cast<size_t>(kFailures)) << "every failed flush schedules the next";
  // About doubling from the retry delay up to the most.
  for (int i = 0; i < kFailures; ++i) {
    SCOPED_TRACE(i);
    const uint64_t ceiling =
        std::min<uint64_t>(kAccessTimeFlushMaxRetryMs, static_cast<uint64_t>(kAccessTimeFlushRetryMs) << i);
    EXPECT_GE(stage.flushDelays[i], ceiling / 2);
    EXPECT_LT(stage.flushDelays[i], ceiling);
  }
  EXPECT_EQ(CacheTime(AppRange("a", "c")), 1u);
  EXPECT_EQ(log.Count(4, "Failed to update the access times of cached ranges (1 in a row), next try in "), 1)
      << log.Joined();

  // The range the refused flushes took is still there for the next one,
  // which goes back to the usual interval.
  store.Refuse(false);
  flush.Flush();
  EXPECT_GT(CacheTime(AppRange("a", "c")), 1u);
  EXPECT_EQ(stage.flushDelays.back(), kAccessTimeFlushIntervalMs);
  EXPECT_EQ(flush.GetFailuresInARow(), 0u);
  EXPECT_EQ(cache.GetCount(), 0u);
  // A later failure starts the delays afresh.
  cache.Touch(Key("b"));
  store.Refuse();
  flush.Flush();
  EXPECT_LT(stage.flushDelays.back(), static_cast<uint64_t>(kAccessTimeFlushRetryMs));
  store.Refuse(false);
}

}  // namespace
