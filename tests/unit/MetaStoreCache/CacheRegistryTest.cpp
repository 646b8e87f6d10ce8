// The cache registry over the index stage and the persistent adapter on a
// real LMDB file: registration merges, deletions, pins, cache times, lookups
// and the counts across clean and unclean restarts.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "ThrownBy.h"
#include "StoreTestChain.h"
#include "unit/MetaStoreCache/CacheTestSupport.h"

using CacheTest::AppRange;
using CacheTest::LmdbCacheChain;

namespace {

struct Record {
  std::string begin;
  std::string end;
  uint64_t cacheTime;
  CacheRangeState state;
};

std::string Text(const BoxedRange& range, uint64_t cacheTime, CacheRangeState state) {
  static const char* const kStates[] = {"S", "H", "F"};
  return "[" + range.GetBegin().Unbox().Get(0).TextAsString() + "," + range.GetEnd().Unbox().Get(0).TextAsString() +
         "]" + std::to_string(cacheTime) + kStates[static_cast<int>(state)];
}

class CacheRegistryTest : public ::testing::Test {
 protected:
  CacheRegistryTest() { Open(); }

  void Open() {
    registry = std::make_unique<CacheRegistry>(
        chain.Accessor(), chain.Updater(), [this] { return ++clock; }, chain.parent);
  }

  /// Writes the records straight into the store, then opens a fresh
  /// registry over them (it recounts).
  void Seed(const std::vector<Record>& records) {
    MetaStoreUpdates set;
    for (const Record& r : records) {
      set.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange(r.begin, r.end), r.cacheTime, r.state));
    }
    chain.Commit(set);
    Open();
  }

  /// The stored CacheRange records in key order, as "[begin,end]<time><state>".
  std::vector<std::string> Registered() {
    std::vector<std::string> texts;
    StageQuery query(CacheIndexKeys::AllCacheRanges(), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    std::unique_ptr<StageIterator> records = chain.Accessor()->GetIterator(query);
    for (records->MoveFirst(); records->IsValid(); records->MoveNext()) {
      texts.push_back(Text(CacheIndexKeys::RangeOfCacheRangeKey(records->GetKey()),
                           CacheIndexKeys::CacheTimeOfValue(records->GetValue()),
                           CacheIndexKeys::StateOfValue(records->GetValue())));
    }
    return texts;
  }

  /// Applies the range updates in one set and commits it.
  void Update(const RangeUpdates& updates, uint64_t cacheTime) {
    MetaStoreUpdates set;
    registry->UpdateRanges(updates, &set, cacheTime);
    chain.Commit(set);
  }

  LmdbCacheChain chain;
  uint64_t clock = 100;
  std::unique_ptr<CacheRegistry> registry;
};

RangeUpdate Add(const std::string& begin, const std::string& end) {
  return RangeUpdate{RangeUpdate::kAdd, AppRange(begin, end)};
}
RangeUpdate Remove(const std::string& begin, const std::string& end) {
  return RangeUpdate{RangeUpdate::kRemove, AppRange(begin, end)};
}

constexpr CacheRangeState F = CacheRangeState::Floating;
constexpr CacheRangeState S = CacheRangeState::SoftPin;
constexpr CacheRangeState H = CacheRangeState::HardPin;

TEST_F(CacheRegistryTest, RegistrationMergesWhatOverlapsOrTouches) {
  struct Case {
    const char* name;
    std::vector<Record> before;
    RangeUpdate added;
    std::vector<std::string> after;
    uint64_t rangeCount;
    uint64_t pinnedCount;
  };
  const std::vector<Case> cases = {
      {"into an empty register", {}, Add("b", "d"), {"[b,d]9F"}, 1, 0},
      {"equal to a registered range", {{"b", "d", 3, S}}, Add("b", "d"), {"[b,d]3S"}, 1, 1},
      {"inside a registered range", {{"b", "k", 3, F}}, Add("c", "d"), {"[b,k]3F"}, 1, 0},
      {"sharing an end point", {{"b", "d", 3, F}}, Add("d", "f"), {"[b,f]3F"}, 1, 0},
      {"sharing a begin point", {{"d", "f", 12, F}}, Add("b", "d"), {"[b,f]9F"}, 1, 0},
      // The merged record keeps the strongest pin it absorbed.
      {"over three ranges, pinned ones too",
       {{"b", "c", 12, H}, {"e", "f", 4, F}, {"h", "i", 7, S}, {"x", "y", 1, F}},
       Add("a", "h"),
       {"[a,i]4H", "[x,y]1F"},
       2,
       1},
      {"over a soft pin", {{"b", "c", 12, S}, {"e", "f", 4, F}}, Add("c", "e"), {"[b,f]4S"}, 1, 1},
      {"touching a soft pin", {{"b", "c", 2, S}}, Add("c", "d"), {"[b,d]2S"}, 1, 1},
      {"over floating ranges only", {{"b", "c", 2, F}, {"e", "f", 4, F}}, Add("c", "e"), {"[b,f]2F"}, 1, 0},
      {"ending just below a begin key", {{"e", "f", 3, F}}, Add("c", "d"), {"[c,d]9F", "[e,f]3F"}, 2, 0},
      {"beginning just above an end key", {{"a", "b", 3, F}}, Add("c", "d"), {"[a,b]3F", "[c,d]9F"}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain.Reopen();
    MetaStoreUpdates wipe;
    StageQuery all(CacheIndexKeys::AllCacheRanges(), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    std::unique_ptr<StageIterator> old = chain.Accessor()->GetIterator(all);
    for (old->MoveFirst(); old->IsValid(); old->MoveNext()) {
      wipe.AddDelete(BoxedKey(old->GetKey()));
    }
    old.reset();
    chain.Commit(wipe);
    Seed(c.before);

    Update({c.added}, 9);
    EXPECT_EQ(Registered(), c.after);
    EXPECT_EQ(registry->GetRangeCount(), c.rangeCount);
    EXPECT_EQ(registry->GetPinnedRangeCount(), c.pinnedCount);
  }
}

TEST_F(CacheRegistryTest, RegisteredRangesAppearInTheFloatingIndexOldestFirst) {
  Update({Add("x", "y")}, 12);
  Update({Add("a", "b")}, 3);
  const std::vector<std::string> floating = chain.Keys(CacheIndexKeys::AllFloating());
  ASSERT_EQ(floating.size(), 2u);
  EXPECT_EQ(
      floating[0],
      CacheIndexKeys::FloatingRecord(CacheIndexKeys::CacheRangeKey(AppRange("a", "b")), 3).GetKey().ToString());
  // A merge replaces both entries by the merged range's.
  Update({Add("b", "x")}, 20);
  EXPECT_EQ(
      chain.Keys(CacheIndexKeys::AllFloating()),
      (std::vector<std::string>{CacheIndexKeys::FloatingRecord(CacheIndexKeys::CacheRangeKey(AppRange("a", "y")), 3)
                                    .GetKey()
                                    .ToString()}));
}

TEST_F(CacheRegistryTest, DeletionRemovesWholeRangesOnly) {
  Seed({{"b", "c", 1, F}, {"d", "e", 2, H}, {"m", "n", 3, F}});

  MetaStoreUpdates untouched;
  registry->DeleteRange(AppRange("f", "g"), &untouched);
  EXPECT_EQ(untouched.GetCount(), 0u);

  Update({Remove("a", "k")}, 0);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[m,n]3F"}));
  EXPECT_EQ(registry->GetRangeCount(), 1u);
  EXPECT_EQ(registry->GetPinnedRangeCount(), 0u);
  EXPECT_TRUE(chain.Keys(CacheIndexKeys::AllPins()).empty());

  MetaStoreUpdates partial;
  const Thrown thrown =
      ThrownBy<NotImplementedException>([&] { registry->DeleteRange(AppRange("m", "mm"), &partial); });
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(thrown.message, "Partial deletions not implemented");
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[m,n]3F"}));
}

TEST_F(CacheRegistryTest, PinningNeedsARegisteredRangeAndCountsOncePerRange) {
  Seed({{"b", "d", 5, F}});
  MetaStoreUpdates set;
  EXPECT_FALSE(registry->PinRange(Add("a", "c"), &set, MetaStorePinType::HardPin));
  EXPECT_FALSE(registry->PinRange(Add("e", "f"), &set, MetaStorePinType::HardPin));
  EXPECT_FALSE(registry->UnpinRange(Add("a", "d"), &set));
  EXPECT_FALSE(registry->UnpinRange(Add("b", "c"), &set)) << "nothing pinned covers it";
  EXPECT_EQ(set.GetCount(), 0u);

  EXPECT_TRUE(registry->PinRange(Add("b", "d"), &set, MetaStorePinType::HardPin));
  chain.Commit(set);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[b,d]5H"}));
  EXPECT_EQ(registry->GetPinnedRangeCount(), 1u);
  EXPECT_TRUE(chain.Keys(CacheIndexKeys::AllFloating()).empty());
  EXPECT_EQ(chain.Keys(CacheIndexKeys::HardPinAt(5)).size(), 1u);

  MetaStoreUpdates again;
  EXPECT_TRUE(registry->PinRange(Add("b", "d"), &again, MetaStorePinType::HardPin));
  EXPECT_EQ(again.GetCount(), 0u);
  EXPECT_TRUE(registry->PinRange(Add("b", "d"), &again, MetaStorePinType::SoftPin));
  chain.Commit(again);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[b,d]5S"}));
  EXPECT_EQ(registry->GetPinnedRangeCount(), 1u);

  MetaStoreUpdates unpin;
  EXPECT_TRUE(registry->UnpinRange(Add("b", "d"), &unpin));
  chain.Commit(unpin);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[b,d]5F"}));
  EXPECT_EQ(registry->GetPinnedRangeCount(), 0u);
  MetaStoreUpdates unpinAgain;
  EXPECT_TRUE(registry->UnpinRange(Add("b", "d"), &unpinAgain));
  EXPECT_EQ(unpinAgain.GetCount(), 0u);
  EXPECT_EQ(registry->GetPinnedRangeCount(), 0u);
}

TEST_F(CacheRegistryTest, ARangeMergedIntoAPinnedRecordIsPinnedThereUntilItsUnpinLetsTheRecordFloat) {
  Seed({{"b", "d", 5, F}, {"f", "g", 6, F}});
  MetaStoreUpdates pin;
  ASSERT_TRUE(registry->PinRange(Add("b", "d"), &pin, MetaStorePinType::SoftPin));
  chain.Commit(pin);
  Update({Add("d", "f")}, 9);
  ASSERT_EQ(Registered(), (std::vector<std::string>{"[b,g]5S"}));
  EXPECT_EQ(chain.Keys(CacheIndexKeys::AllPins()).size(), 1u);
  EXPECT_TRUE(chain.Keys(CacheIndexKeys::AllFloating()).empty());

  // The repin of the absorbed range finds it pinned, writing nothing; a
  // range beside the record is not there.
  MetaStoreUpdates again;
  EXPECT_TRUE(registry->PinRange(Add("b", "d"), &again, MetaStorePinType::SoftPin));
  EXPECT_FALSE(registry->PinRange(Add("a", "c"), &again, MetaStorePinType::SoftPin));
  EXPECT_EQ(again.GetCount(), 0u);
  // The counts of the merged record survive a recount.
  Open();
  EXPECT_EQ(registry->GetRangeCount(), 1u);
  EXPECT_EQ(registry->GetPinnedRangeCount(), 1u);

  // The unpin of the absorbed range lets the whole record float: it cannot
  // tell whose pins it holds, and an unpin must release.
  MetaStoreUpdates unpin;
  EXPECT_TRUE(registry->UnpinRange(Add("b", "d"), &unpin));
  chain.Commit(unpin);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[b,g]5F"}));
  EXPECT_EQ(registry->GetPinnedRangeCount(), 0u);
  EXPECT_TRUE(chain.Keys(CacheIndexKeys::AllPins()).empty());
  // Inside a floating record, or outside every record, there is nothing to
  // unpin.
  MetaStoreUpdates nothing;
  EXPECT_FALSE(registry->UnpinRange(Add("b", "d"), &nothing));
  EXPECT_FALSE(registry->UnpinRange(Add("x", "y"), &nothing));
  EXPECT_EQ(nothing.GetCount(), 0u);

  // Pinned again once merged: the record takes the pin, a harder one
  // raises it and a softer one leaves it.
  const struct {
    const char* begin;
    const char* end;
    MetaStorePinType type;
    const char* after;
  } repins[] = {
      {"b", "d", MetaStorePinType::SoftPin, "[b,g]5S"},
      {"f", "g", MetaStorePinType::HardPin, "[b,g]5H"},
      {"c", "c", MetaStorePinType::SoftPin, "[b,g]5H"},
  };
  for (const auto& repin : repins) {
    SCOPED_TRACE(repin.after);
    MetaStoreUpdates set;
    EXPECT_TRUE(registry->PinRange(Add(repin.begin, repin.end), &set, repin.type));
    chain.Commit(set);
    EXPECT_EQ(Registered(), (std::vector<std::string>{repin.after}));
    EXPECT_EQ(registry->GetPinnedRangeCount(), 1u);
  }
}

TEST_F(CacheRegistryTest, CacheTimesChangeOnlyForExactFloatingRanges) {
  Seed({{"a", "b", 1, F}, {"c", "d", 2, H}, {"e", "f", 3, F}, {"g", "h", 4, F}});
  registry->SetRangeCacheTime(AppRange("a", "a"), 50);
  registry->SetRangeCacheTime(AppRange("g", "h"), 50);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[a,b]1F", "[c,d]2H", "[e,f]3F", "[g,h]50F"}));

  // Most recently used first: [e,f] gets the newest time, [a,b] the next.
  registry->UpdateRecentlyUsedFloatingRanges(
      {AppRange("e", "f"), AppRange("c", "d"), AppRange("x", "y"), AppRange("a", "b")});
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[a,b]101F", "[c,d]2H", "[e,f]104F", "[g,h]50F"}));
  EXPECT_EQ(registry->GetRangeCount(), 4u);
  registry->UpdateRecentlyUsedFloatingRanges({});
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[a,b]101F", "[c,d]2H", "[e,f]104F", "[g,h]50F"}));
  // The Floating index follows the new times.
  EXPECT_EQ(chain.Keys(CacheIndexKeys::FloatingAt(104)).size(), 1u);
  EXPECT_TRUE(chain.Keys(CacheIndexKeys::FloatingAt(3)).empty());
}

TEST_F(CacheRegistryTest, LookupsFindTheOneCoveringRange) {
  Seed({{"b", "d", 5, S}, {"k", "m", 7, F}});
  struct Case {
    BoxedRange asked;
    std::string covering;  // empty: none
  };
  const std::vector<Case> cases = {
      {AppRange("b", "d"), "[b,d]5S"}, {AppRange("c", "c"), "[b,d]5S"}, {AppRange("l", "m"), "[k,m]7F"},
      {AppRange("a", "c"), ""},        {AppRange("c", "k"), ""},        {AppRange("e", "f"), ""},
      {AppRange("n", "z"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.ToString());
    const CachedRange found = registry->FindCoveringRange(c.asked);
    EXPECT_EQ(found.IsEmpty() ? "" : Text(found.range, found.cacheTime, found.state), c.covering);
    EXPECT_EQ(registry->IsRangeCached(c.asked), !c.covering.empty());
    EXPECT_EQ(registry->GetRangeCacheTime(c.asked).has_value(), !c.covering.empty());
    EXPECT_EQ(registry->GetBoundingRange(c.asked), found.range);
  }
  EXPECT_EQ(registry->GetRangeCacheTime(AppRange("l", "l")), 7u);
}

TEST_F(CacheRegistryTest, CountsSurviveACleanCloseAndAreRecountedAfterACrash) {
  Update({Add("a", "b"), Add("c", "d"), Add("e", "f")}, 1);
  MetaStoreUpdates pin;
  ASSERT_TRUE(registry->PinRange(Add("c", "d"), &pin, MetaStorePinType::SoftPin));
  chain.Commit(pin);
  registry->Close();
  chain.index->Flush();
  EXPECT_EQ(chain.Keys(BoxedRange::FromKey(CacheIndexKeys::CountersKey())).size(), 1u);

  // A clean restart takes the saved counts and removes the record, so that
  // a crash afterwards cannot leave counts behind that no longer hold.
  chain.Reopen();
  Open();
  EXPECT_EQ(registry->GetRangeCount(), 3u);
  EXPECT_EQ(registry->GetPinnedRangeCount(), 1u);
  EXPECT_TRUE(chain.Keys(BoxedRange::FromKey(CacheIndexKeys::CountersKey())).empty());

  // Without Close the next start recounts the records.
  Update({Add("g", "h")}, 2);
  chain.index->Flush();
  chain.Reopen();
  Open();
  EXPECT_EQ(registry->GetRangeCount(), 4u);
  EXPECT_EQ(registry->GetPinnedRangeCount(), 1u);
}

TEST_F(CacheRegistryTest, ADamagedCountersRecordIsRecountedAndRemoved) {
  Update({Add("a", "b"), Add("c", "d")}, 1);
  MetaStoreUpdates damage;
  damage.AddPut(CacheIndexKeys::CountersKey(), BoxedValue(MakeTuple("not counts")));
  chain.Commit(damage);
  chain.Reopen();
  Open();
  EXPECT_EQ(registry->GetRangeCount(), 2u);
  EXPECT_EQ(registry->GetPinnedRangeCount(), 0u);
  EXPECT_TRUE(chain.Keys(BoxedRange::FromKey(CacheIndexKeys::CountersKey())).empty());
}

TEST_F(CacheRegistryTest, AFailedCommitOfItsOwnPropagatesAndChangesNothing) {
  Seed({{"a", "b", 1, F}});
  MetaStoreTest::Journal journal;
  MetaStoreTest::PassStage veto(chain.parent, "Veto", &journal);
  veto.SetLinks(nullptr, nullptr, chain.index.get(), nullptr);
  chain.index->SetLinks(nullptr, &veto, chain.bottom.get(), nullptr);
  veto.ConnectStages();
  veto.veto = [](const std::vector<MetaStoreUpdates*>&) { throw std::runtime_error("disk refused"); };
  CacheRegistry refused(
      chain.Accessor(), &veto, [] { return uint64_t{500}; }, chain.parent);
  EXPECT_THROW(refused.SetRangeCacheTime(AppRange("a", "b"), 9), std::runtime_error);
  EXPECT_THROW(refused.UpdateRecentlyUsedFloatingRanges({AppRange("a", "b")}), std::runtime_error);
  EXPECT_THROW(refused.Close(), std::runtime_error);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"[a,b]1F"}));
  EXPECT_TRUE(chain.Keys(BoxedRange::FromKey(CacheIndexKeys::CountersKey())).empty());
}

}  // namespace
