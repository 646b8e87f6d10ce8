#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <vector>

#include "KeyStore/Common/SnapshotValidator.h"
#include "MetaStore/Interface/SnapshotRecords.h"

namespace {

SnapshotInfo Record(uint32_t id, SnapshotState state = SnapshotState::ACTIVE) {
  SnapshotInfo info;
  info.id = id;
  info.state = static_cast<uint8_t>(state);
  return info;
}

TEST(SnapshotRecords, DefaultRecordIsAllZero) {
  const SnapshotInfo info;
  EXPECT_EQ(info.id, 0u);
  EXPECT_EQ(info.state, 0u);
  EXPECT_TRUE(info.label.empty());
  EXPECT_TRUE(info.version.IsEmpty());
  EXPECT_EQ(info.creationTime, 0u);
  EXPECT_TRUE(info.scheduleId.is_nil());
  EXPECT_FALSE(info.IsActive());
  EXPECT_FALSE(info.IsScheduled());
  EXPECT_EQ(SnapshotStats().snapshotCount, 0u);
  EXPECT_FALSE(SnapshotObservable::SnapshotEntry().synced);
}

TEST(SnapshotRecords, CopiesAreDeepAndCompareByEveryField) {
  SnapshotInfo original = Record(4);
  original.label = "daily";
  original.version.Add(Version(0, 17));
  original.creationTime = 1'700'000'000'000'000'000ull;
  original.scheduleId.data[15] = 1;

  SnapshotInfo copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_TRUE(copy.IsScheduled());
  copy.version.Update(0, 18);
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.version.Get(0), 17u);

  SnapshotInfo moved = std::move(copy);
  EXPECT_EQ(moved.label, "daily");
  EXPECT_EQ(moved.version.Get(0), 18u);
}

TEST(SnapshotRecords, OnlyActiveEntriesAreAvailableWhateverTheSyncedFlag) {
  struct Case {
    uint8_t state;
    bool synced;
    bool available;
  };
  const std::vector<Case> cases = {
      {1, true, true},  {1, false, true},  {2, true, false}, {2, false, false},
      {3, true, false}, {3, false, false}, {0, true, false}, {200, true, false},
  };
  for (const Case& c : cases) {
    SnapshotObservable::SnapshotEntry entry;
    entry.info.state = c.state;
    entry.synced = c.synced;
    EXPECT_EQ(entry.IsAvailable(), c.available) << "state " << int{c.state} << " synced " << c.synced;
  }
}

TEST(SnapshotRecords, LookupByIdFindsRecordsInUnsortedListsAndEndForAbsentIds) {
  SnapshotList unsorted = {Record(3), Record(9), Record(7)};
  EXPECT_EQ(FindSnapshotById(7, unsorted) - unsorted.begin(), 2);
  EXPECT_EQ(FindSnapshotById(3, unsorted) - unsorted.begin(), 0);
  EXPECT_EQ(FindSnapshotById(5, unsorted), unsorted.end());

  SnapshotList sorted = {Record(1), Record(2), Record(5), Record(8)};
  EXPECT_EQ(FindSnapshotById(5, sorted) - sorted.begin(), 2);
  EXPECT_EQ(FindSnapshotById(9, sorted), sorted.end());

  SnapshotList empty;
  EXPECT_EQ(FindSnapshotById(1, empty), empty.end());
}

}  // namespace
