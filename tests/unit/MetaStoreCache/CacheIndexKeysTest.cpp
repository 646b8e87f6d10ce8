// The cache's bookkeeping records: their layouts round-trip, their scan
// ranges select exactly their records, and the index stage derives the
// cache-time entries from CacheRange records on a real LMDB file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Tuple/Tuple.h"
#include "Common/Utils/TextUtils.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"
#include "unit/MetaStoreCache/CacheTestSupport.h"

using CacheTest::App;
using CacheTest::AppRange;
using CacheTest::LmdbCacheChain;

namespace {

BoxedKey InIndex(uint8_t index, const std::string& key) { return BoxedKey(index, MakeTuple(key)); }

std::string FloatingText(const BoxedRange& range, uint64_t cacheTime) {
  return CacheIndexKeys::FloatingRecord(CacheIndexKeys::CacheRangeKey(range), cacheTime).GetKey().ToString();
}

TEST(CacheIndexKeys, CacheRangeRecordsRoundTripAndSortByEnd) {
  const BoxedRange range = AppRange("b", "k");
  const BoxedKeyValue record = CacheIndexKeys::CacheRangeRecord(range, 7, CacheRangeState::HardPin);
  EXPECT_EQ(record.GetKey().GetIndexId(), BoxedIndex::CacheRange);
  EXPECT_EQ(CacheIndexKeys::RangeOfCacheRangeKey(record.GetKey()), range);
  EXPECT_EQ(CacheIndexKeys::CacheTimeOfValue(record.GetValue()), 7u);
  EXPECT_EQ(CacheIndexKeys::StateOfValue(record.GetValue()), CacheRangeState::HardPin);
  // The end comes first: [a, z] sorts after [b, k] although it begins before.
  EXPECT_LT(CacheIndexKeys::CacheRangeKey(range), CacheIndexKeys::CacheRangeKey(AppRange("a", "z")));
  EXPECT_GT(CacheIndexKeys::CacheRangeKey(range), CacheIndexKeys::CacheRangeKey(AppRange("c", "d")));
}

TEST(CacheIndexKeys, ScanRangesSelectTheirRecords) {
  const BoxedKey record = CacheIndexKeys::CacheRangeKey(AppRange("b", "k"));
  // CacheRangesFrom a key holds every record whose end is at or after it.
  EXPECT_TRUE(CacheIndexKeys::CacheRangesFrom(App("k")).Contains(record));
  EXPECT_TRUE(CacheIndexKeys::CacheRangesFrom(App("c")).Contains(record));
  EXPECT_FALSE(CacheIndexKeys::CacheRangesFrom(App("l")).Contains(record));
  EXPECT_TRUE(CacheIndexKeys::AllCacheRanges().Contains(record));
  // Its begin is the record key of a range that ends at the key.
  Tuple endsAtK;
  endsAtK.Append(TupleElement(App("k").GetBoxedTuple()));
  const BoxedRange scan = CacheIndexKeys::CacheRangesFrom(App("k"));
  const BoxedKey expected(BoxedIndex::CacheRange, endsAtK);
  EXPECT_EQ(std::string(scan.GetBegin().GetBoxedTuple().Data(), scan.GetBegin().GetBoxedTuple().DataSize()),
            std::string(expected.GetBoxedTuple().Data(), expected.GetBoxedTuple().DataSize()));

  const BoxedKeyValue soft = CacheIndexKeys::SoftPinRecord(record, 0);
  const BoxedKeyValue hard = CacheIndexKeys::HardPinRecord(record, UINT64_MAX);
  const BoxedKeyValue floating = CacheIndexKeys::FloatingRecord(record, 5);
  EXPECT_TRUE(CacheIndexKeys::AllPins().Contains(soft));
  EXPECT_TRUE(CacheIndexKeys::AllPins().Contains(hard));
  EXPECT_FALSE(CacheIndexKeys::AllPins().Contains(floating));
  EXPECT_FALSE(CacheIndexKeys::AllPins().Contains(record));
  EXPECT_TRUE(CacheIndexKeys::AllFloating().Contains(floating));
  EXPECT_FALSE(CacheIndexKeys::AllFloating().Contains(soft));

  // One cache time: the same entries through both forms, none of a neighbour.
  for (const BoxedRange& at : {CacheIndexKeys::FloatingAt(5), CacheIndexKeys::FloatingPrefix(5)}) {
    EXPECT_TRUE(at.Contains(floating)) << at;
    EXPECT_FALSE(at.Contains(CacheIndexKeys::FloatingRecord(record, 4))) << at;
    EXPECT_FALSE(at.Contains(CacheIndexKeys::FloatingRecord(record, 6))) << at;
  }
  EXPECT_TRUE(CacheIndexKeys::SoftPinAt(0).Contains(soft));
  EXPECT_TRUE(CacheIndexKeys::HardPinAt(UINT64_MAX).Contains(hard));
  EXPECT_FALSE(CacheIndexKeys::HardPinAt(0).Contains(soft));
}

TEST(CacheIndexKeys, TimeIndexKeysCarryTheRangeAndTime) {
  const BoxedKeyValue entry = CacheIndexKeys::FloatingRecord(CacheIndexKeys::CacheRangeKey(AppRange("b", "k")), 7);
  EXPECT_EQ(entry.GetKey().GetIndexId(), BoxedIndex::Floating);
  EXPECT_EQ(CacheIndexKeys::CacheTimeOfKey(entry.GetKey()), 7u);
  EXPECT_EQ(CacheIndexKeys::RangeOfTimeIndexKey(entry.GetKey()), AppRange("b", "k"));
  EXPECT_FALSE(entry.GetValue().IsDeleted());
  EXPECT_EQ(entry.GetValue().Unbox().Size(), 0u);
}

TEST(CacheIndexKeys, SingleRecordsRoundTrip) {
  EXPECT_EQ(CacheIndexKeys::StaleTimeKey().ToString(), "[StaleTime|85](85)");
  EXPECT_EQ(CacheIndexKeys::StaleTimeOfValue(CacheIndexKeys::StaleTimeValue(123456789012ull)), 123456789012ull);
  EXPECT_EQ(CacheIndexKeys::CountersKey().ToString(), "[Counters|86](0)");
  EXPECT_EQ(CacheIndexKeys::CountersKey().Unbox().Get(0).GetType(), TupleElementType::UInt32);
  const BoxedKeyValue counters = CacheIndexKeys::CountersRecord(12, 3);
  EXPECT_EQ(counters.GetKey(), CacheIndexKeys::CountersKey());
  EXPECT_EQ(CacheIndexKeys::CountersOfValue(counters.GetValue()), (std::pair<uint64_t, uint64_t>(12, 3)));
}

TEST(CacheIndexKeys, DamagedRecordsReadAsZeroInsteadOfThrowing) {
  const BoxedValue shortValue(MakeTuple("x"));
  EXPECT_EQ(CacheIndexKeys::CacheTimeOfValue(shortValue), 0u);
  EXPECT_EQ(CacheIndexKeys::StateOfValue(shortValue), CacheRangeState::Floating);
  EXPECT_EQ(CacheIndexKeys::CountersOfValue(BoxedValue()), (std::pair<uint64_t, uint64_t>(0, 0)));
  // A CacheRange key without its nested keys gives bad keys, not a crash.
  const BoxedRange range = CacheIndexKeys::RangeOfCacheRangeKey(InIndex(BoxedIndex::CacheRange, "junk"));
  EXPECT_TRUE(range.GetBegin().IsBad() || range.GetBegin().IsInnerKeyEmpty());
  EXPECT_FALSE(
      CacheIndexKeys::CacheTimeIndexEntry(InIndex(BoxedIndex::CacheRange, "junk"), CacheIndexKeys::StaleTimeValue(1))
          .HasInnerKey());
}

TEST(CacheIndexKeys, OnlyAppAndSnapViewKeysAreCacheable) {
  const std::vector<std::pair<uint8_t, bool>> cases = {
      {BoxedIndex::App, true},         {BoxedIndex::SnapView, true},
      {BoxedIndex::VerModTime, false}, {BoxedIndex::SyncTimeIndex, false},
      {BoxedIndex::CacheRange, false}, {BoxedIndex::SnapPhys, false},
  };
  for (const auto& [index, cacheable] : cases) {
    EXPECT_EQ(IsCacheableKey(InIndex(index, "k")), cacheable) << int(index);
  }
}

TEST(CacheIndexKeys, IndexFunctionDerivesOneEntryByState) {
  const BoxedRange range = AppRange("b", "k");
  const BoxedKey key = CacheIndexKeys::CacheRangeKey(range);
  struct Case {
    CacheRangeState state;
    uint8_t index;
  };
  for (const Case& c :
       {Case{CacheRangeState::Floating, BoxedIndex::Floating}, Case{CacheRangeState::SoftPin, BoxedIndex::SoftPin},
        Case{CacheRangeState::HardPin, BoxedIndex::HardPin}}) {
    const BoxedKeyValue record = CacheIndexKeys::CacheRangeRecord(range, 7, c.state);
    const BoxedKeyValue entry = CacheIndexKeys::CacheTimeIndexEntry(record.GetKey(), record.GetValue());
    EXPECT_EQ(entry.GetKey().GetIndexId(), c.index);
    EXPECT_EQ(CacheIndexKeys::CacheTimeOfKey(entry.GetKey()), 7u);
    EXPECT_EQ(CacheIndexKeys::RangeOfTimeIndexKey(entry.GetKey()), range);
  }
  // Ranges of indices the cache does not keep, and other records, have none.
  const BoxedKeyValue verModTime = CacheIndexKeys::CacheRangeRecord(
      BoxedRange(InIndex(BoxedIndex::VerModTime, "a"), InIndex(BoxedIndex::VerModTime, "b")), 7,
      CacheRangeState::Floating);
  EXPECT_FALSE(CacheIndexKeys::CacheTimeIndexEntry(verModTime.GetKey(), verModTime.GetValue()).HasInnerKey());
  const BoxedKeyValue counters = CacheIndexKeys::CountersRecord(1, 1);
  EXPECT_FALSE(CacheIndexKeys::CacheTimeIndexEntry(counters.GetKey(), counters.GetValue()).HasInnerKey());
  EXPECT_FALSE(CacheIndexKeys::CacheTimeIndexEntry(App("a"), BoxedValue(MakeTuple("v"))).HasInnerKey());
  EXPECT_TRUE(CacheIndexKeys::IsCacheTimeIndexKey(CacheIndexKeys::FloatingRecord(key, 1).GetKey()));
  EXPECT_FALSE(CacheIndexKeys::IsCacheTimeIndexKey(CacheIndexKeys::SoftPinRecord(key, 1).GetKey()));
  EXPECT_FALSE(CacheIndexKeys::IsCacheTimeIndexKey(key));
}

// The index stage keeps the derived entries in step with the CacheRange
// records on disk: written, moved on a state change, removed on deletion.
TEST(CacheIndexKeysOnLmdb, IndexStageKeepsTimeEntriesInStepWithRecords) {
  LmdbCacheChain chain;
  MetaStoreUpdates first;
  first.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("x", "y"), 12, CacheRangeState::Floating));
  first.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("a", "b"), 3, CacheRangeState::Floating));
  first.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("m", "n"), 5, CacheRangeState::SoftPin));
  first.AddPut(CacheIndexKeys::CacheRangeRecord(
      BoxedRange(InIndex(BoxedIndex::VerModTime, "a"), InIndex(BoxedIndex::VerModTime, "b")), 1,
      CacheRangeState::Floating));
  chain.Commit(first);

  // Oldest first, whatever the keys.
  EXPECT_EQ(chain.Keys(CacheIndexKeys::AllFloating()),
            (std::vector<std::string>{FloatingText(AppRange("a", "b"), 3), FloatingText(AppRange("x", "y"), 12)}));
  EXPECT_EQ(chain.Keys(CacheIndexKeys::AllPins()).size(), 1u);

  // Pinning the floating [a, b] hard moves its entry; deleting [m, n] drops its.
  MetaStoreUpdates second;
  second.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("a", "b"), 3, CacheRangeState::HardPin));
  second.AddDelete(CacheIndexKeys::CacheRangeKey(AppRange("m", "n")));
  chain.Commit(second);
  chain.Reopen();
  const std::vector<std::string> floating = chain.Keys(CacheIndexKeys::AllFloating());
  ASSERT_EQ(floating.size(), 1u);
  EXPECT_EQ(floating[0], FloatingText(AppRange("x", "y"), 12));
  EXPECT_EQ(
      chain.Keys(CacheIndexKeys::AllPins()),
      (std::vector<std::string>{
          CacheIndexKeys::HardPinRecord(CacheIndexKeys::CacheRangeKey(AppRange("a", "b")), 3).GetKey().ToString()}));
  EXPECT_EQ(chain.Keys(CacheIndexKeys::AllCacheRanges()).size(), 3u);
}

// The derived entries hold the empty tuple as every boxed value holds its
// plain value: element 0 in the compact form, "0F00" on disk. Stores written
// with the fixed form of the same empty tuple read on and are kept in step.
TEST(CacheIndexKeysOnLmdb, TimeEntriesHoldTheEmptyTupleInTheCompactFormAndOldEntriesStillRead) {
  struct Case {
    CacheRangeState state;
    BoxedRange entries;
  };
  for (const Case& c : {Case{CacheRangeState::Floating, CacheIndexKeys::AllFloating()},
                        Case{CacheRangeState::SoftPin, CacheIndexKeys::AllPins()},
                        Case{CacheRangeState::HardPin, CacheIndexKeys::AllPins()}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const BoxedKeyValue built = CacheIndexKeys::CacheTimeIndexEntry(
        CacheIndexKeys::CacheRangeKey(AppRange("a", "b")),
        CacheIndexKeys::CacheRangeRecord(AppRange("a", "b"), 3, c.state).GetValue());
    EXPECT_EQ(ToHexUpper(MetaStoreTest::BytesOf(built.GetValue().GetBoxedTuple())), "0F00");

    LmdbCacheChain chain;
    MetaStoreUpdates set;
    set.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("a", "b"), 3, c.state));
    chain.Commit(set);
    const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*chain.lmdb);
    const auto stored = space.find(MetaStoreTest::BytesOf(built.GetKey().GetBoxedTuple()));
    ASSERT_NE(stored, space.end());
    EXPECT_EQ(ToHexUpper(stored->second), "0F00");
  }

  // A store of the fixed form: its Floating entry rewritten as it was.
  LmdbCacheChain chain;
  MetaStoreUpdates first;
  first.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("a", "b"), 3, CacheRangeState::Floating));
  chain.Commit(first);
  const BoxedKey floating =
      CacheIndexKeys::FloatingRecord(CacheIndexKeys::CacheRangeKey(AppRange("a", "b")), 3).GetKey();
  Tuple fixedForm;
  fixedForm.Append(TupleElement(ConstTuple()));
  ASSERT_NE(ToHexUpper(MetaStoreTest::BytesOf(fixedForm)), "0F00");
  auto raw = chain.lmdb->CreateWriteBatch();
  raw->Put(floating.GetBoxedTuple().GetRange(), fixedForm.GetRange());
  chain.lmdb->CommitWrites(raw);
  chain.Reopen();

  StageQuery query(CacheIndexKeys::AllFloating(), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  std::unique_ptr<StageIterator> found = chain.Accessor()->GetIterator(query);
  found->MoveFirst();
  ASSERT_TRUE(found->IsValid());
  EXPECT_EQ(found->GetKey(), floating);
  EXPECT_FALSE(found->GetValue().IsBad());
  EXPECT_FALSE(found->GetValue().IsDeleted());
  EXPECT_EQ(found->GetValue().Unbox().Size(), 0u);
  found.reset();

  // A pin moves the old entry like any other.
  MetaStoreUpdates second;
  second.AddPut(CacheIndexKeys::CacheRangeRecord(AppRange("a", "b"), 3, CacheRangeState::HardPin));
  chain.Commit(second);
  EXPECT_TRUE(chain.Keys(CacheIndexKeys::AllFloating()).empty());
  EXPECT_EQ(chain.Keys(CacheIndexKeys::AllPins()).size(), 1u);
}

}  // namespace
