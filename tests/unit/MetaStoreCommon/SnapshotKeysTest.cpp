// The snapshot key spaces: wrapping live keys into copy and view keys and
// back, the order the wrapped keys keep, and the bookkeeping keys of records
// and the next-id counter.
#include "MetaStore/Common/SnapshotKeys.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include "BoxedTestSupport.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"

using namespace MetaStoreCommonTest;

namespace {

// Keys built the fixed-size way every writer of them does.
Tuple Fixed(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

int Compare(const ConstTuple& a, const ConstTuple& b) { return ConstTuple::Compare(a, b, true); }

TEST(SnapshotKeys, WrappingPutsTheIdAndTheWholeBoxedKeyBehindTheSnapshotIndex) {
  const BoxedKey live(BoxedIndex::App, Fixed({TupleElement("a"), TupleElement("b")}));
  struct Case {
    uint8_t index;
    BoxedKey wrapped;
  };
  const std::vector<Case> cases = {
      {BoxedIndex::SnapView, MakeSnapshotViewKey(7, live)},
      {BoxedIndex::SnapPhys, MakeSnapshotPhysicalKey(7, live)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrapped.ToString());
    const Tuple expected =
        Fixed({TupleElement(c.index), TupleElement(uint32_t{7}), TupleElement(live.GetBoxedTuple())});
    EXPECT_EQ(Compare(c.wrapped.GetBoxedTuple(), expected), 0);
    EXPECT_EQ(c.wrapped.GetBoxedTuple().DataSize(), expected.DataSize());
    EXPECT_EQ(c.wrapped.GetIndexId(), c.index);
    EXPECT_EQ(c.wrapped.Unbox().Get(1).GetType(), TupleElementType::Tuple);
    EXPECT_TRUE(IsSnapshotKey(c.wrapped));
    EXPECT_EQ(GetSnapshotKeyId(c.wrapped), 7u);
    EXPECT_EQ(UnwrapSnapshotKey(c.wrapped), live);
    EXPECT_EQ(UnwrapSnapshotKeyView(c.wrapped), live);
  }
  EXPECT_FALSE(IsSnapshotKey(live));
}

TEST(SnapshotKeys, WrappedKeysSortAsTheLiveKeysWithinASnapshotAndBySnapshotFirst) {
  // Numbers are stored little-endian, so a byte order would put 256 before
  // 5; strings and prefixes follow the tuple order.
  const std::vector<BoxedKey> live = {
      BoxedKey(BoxedIndex::App, Fixed({TupleElement("a")})),
      BoxedKey(BoxedIndex::App, Fixed({TupleElement("a"), TupleElement(uint32_t{5})})),
      BoxedKey(BoxedIndex::App, Fixed({TupleElement("a"), TupleElement(uint32_t{256})})),
      BoxedKey(BoxedIndex::App, Fixed({TupleElement("b")})),
      BoxedKey(BoxedIndex::VerModTime, Fixed({TupleElement(uint32_t{1})})),
  };
  for (uint32_t snapshot : {7u, 8u}) {
    for (size_t i = 0; i + 1 < live.size(); ++i) {
      SCOPED_TRACE(live[i].ToString());
      ASSERT_LT(live[i], live[i + 1]);
      EXPECT_LT(MakeSnapshotViewKey(snapshot, live[i]), MakeSnapshotViewKey(snapshot, live[i + 1]));
      EXPECT_LT(MakeSnapshotPhysicalKey(snapshot, live[i]), MakeSnapshotPhysicalKey(snapshot, live[i + 1]));
    }
  }
  // Every key of snapshot 7 before every key of snapshot 8 (ids compare as
  // numbers: 255 before 256 too).
  EXPECT_LT(MakeSnapshotViewKey(7, live.back()), MakeSnapshotViewKey(8, live.front()));
  EXPECT_LT(MakeSnapshotViewKey(255, live.back()), MakeSnapshotViewKey(256, live.front()));
  // The store's own comparator agrees with the boxed key order.
  TupleComparator comparator;
  EXPECT_LT(comparator.Compare(MakeSnapshotPhysicalKey(7, live[1]).GetBoxedTuple().GetRange(),
                               MakeSnapshotPhysicalKey(7, live[2]).GetBoxedTuple().GetRange()),
            0);
}

TEST(SnapshotKeys, RecordKeysAreRecognisedByPrefixAndFamily) {
  boost::uuids::uuid schedule{};
  schedule.data[0] = 5;
  struct Case {
    std::string name;
    Tuple key;
    bool isRecord;
  };
  const std::vector<Case> cases = {
      {"record 4", MakeSnapshotKey(4), true},
      {"record by hand", Fixed({TupleElement(uint8_t{5}), TupleElement(uint8_t{1}), TupleElement(uint32_t{4})}),
       true},
      {"next id", MakeNextIdKey(), false},
      {"schedule", Fixed({TupleElement(uint8_t{5}), TupleElement(uint8_t{3}), TupleElement(schedule)}), false},
      {"other prefix", Fixed({TupleElement(uint8_t{6}), TupleElement(uint8_t{1}), TupleElement(uint32_t{4})}),
       false},
      {"prefix as u32", Fixed({TupleElement(uint32_t{5}), TupleElement(uint8_t{1}), TupleElement(uint32_t{4})}),
       false},
      {"prefix as text", Fixed({TupleElement("5"), TupleElement(uint8_t{1})}), false},
      {"prefix alone", Fixed({TupleElement(uint8_t{5})}), false},
      {"empty", Tuple(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSnapshotRecordKey(c.key), c.isRecord);
  }
  EXPECT_EQ(GetSnapshotIdFromKey(MakeSnapshotKey(0xFFFFFFFF)), 0xFFFFFFFFu);
  EXPECT_EQ(GetSnapshotIdFromKey(MakeSnapshotKey(4)), 4u);
}

TEST(SnapshotKeys, TheRecordsRangeHoldsEveryRecordAndNothingElse) {
  const TupleRange range = MakeSnapshotsRange();
  const ConstTuple begin(range.start.GetRange());
  const ConstTuple end(range.end.GetRange());
  auto inside = [&](const ConstTuple& key) { return Compare(begin, key) <= 0 && Compare(key, end) <= 0; };
  EXPECT_TRUE(inside(MakeSnapshotKey(0)));
  EXPECT_TRUE(inside(MakeSnapshotKey(1)));
  EXPECT_TRUE(inside(MakeSnapshotKey(0xFFFFFFFF)));
  EXPECT_FALSE(inside(MakeNextIdKey()));
  boost::uuids::uuid schedule{};
  EXPECT_FALSE(inside(Fixed({TupleElement(uint8_t{5}), TupleElement(uint8_t{3}), TupleElement(schedule)})));
  EXPECT_FALSE(inside(Fixed({TupleElement(uint8_t{5}), TupleElement(uint8_t{0}), TupleElement(uint32_t{1})})));
  EXPECT_FALSE(inside(Fixed({TupleElement(uint8_t{4}), TupleElement(uint8_t{1}), TupleElement(uint32_t{1})})));
}

TEST(SnapshotKeys, TheNextIdCounterHasItsKeyAndAOneElementValue) {
  EXPECT_EQ(Compare(MakeNextIdKey(), Fixed({TupleElement(uint8_t{5}), TupleElement(uint8_t{2}),
                                            TupleElement(std::string("nextId"))})),
            0);
  const Tuple value = MakeNextIdValue(42);
  ASSERT_EQ(value.Size(), 1u);
  EXPECT_EQ(value.Get(0).GetType(), TupleElementType::UInt32);
  EXPECT_EQ(value.Get(0).GetUInt32(), 42u);
}

}  // namespace

namespace {

TEST(SnapshotKeys, TheCopiesRangeOfASnapshotHoldsItsCopiesOnly) {
  const BoxedRange copies = MakeSnapshotCopiesRange(7);
  const BoxedKey live(BoxedIndex::App, Fixed({TupleElement("a")}));
  const BoxedKey other(BoxedIndex::VerModTime, Fixed({TupleElement(uint32_t{1})}));
  EXPECT_TRUE(copies.Contains(MakeSnapshotPhysicalKey(7, live)));
  EXPECT_TRUE(copies.Contains(MakeSnapshotPhysicalKey(7, other)));
  EXPECT_FALSE(copies.Contains(MakeSnapshotPhysicalKey(6, live)));
  EXPECT_FALSE(copies.Contains(MakeSnapshotPhysicalKey(8, live)));
  EXPECT_FALSE(copies.Contains(MakeSnapshotViewKey(7, live)));
}

TEST(SnapshotKeys, TheSchedulesRangeHoldsEveryScheduleAndNothingElse) {
  const TupleRange range = MakeSchedulesRange();
  const ConstTuple begin(range.start.GetRange());
  const ConstTuple end(range.end.GetRange());
  auto inside = [&](const ConstTuple& key) { return Compare(begin, key) <= 0 && Compare(key, end) <= 0; };
  boost::uuids::uuid low{};
  boost::uuids::uuid high{};
  for (auto& byte : high) {
    byte = 0xFF;
  }
  EXPECT_EQ(MakeScheduleKey(low).ToString(),
            Fixed({TupleElement(uint8_t{5}), TupleElement(uint8_t{3}), TupleElement(low)}).ToString());
  EXPECT_TRUE(inside(MakeScheduleKey(low)));
  EXPECT_TRUE(inside(MakeScheduleKey(high)));
  EXPECT_FALSE(inside(MakeSnapshotKey(0xFFFFFFFF)));
  EXPECT_FALSE(inside(MakeNextIdKey()));
  EXPECT_FALSE(inside(Fixed({TupleElement(uint8_t{6}), TupleElement(uint8_t{3}), TupleElement(low)})));
}

}  // namespace
