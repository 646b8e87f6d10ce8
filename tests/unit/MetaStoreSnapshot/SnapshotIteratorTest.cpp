// One snapshot read as of its version by merging the live keys with the
// copies of the snapshot and of every newer snapshot, over entries stored in
// a real LMDB file and read through the stages of a real chain.
#include "MetaStore/MetaStoreSnapshot/SnapshotIterator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "unit/MetaStoreSnapshot/SnapshotTestSupport.h"

namespace SnapshotTest {
namespace {

BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, S(key)); }

/// A stored value with its sync time (node 0) and state.
BoxedValue Stamped(const std::string& value, uint64_t syncTime, uint8_t state = 0) {
  BoxedValue boxed(S(value));
  boxed.SetSecondElement(Version(0, syncTime));
  boxed.SetThirdElement(Version(4, syncTime));
  boxed.SetFourthElementByte(state);
  return boxed;
}

class SnapshotIteratorTest : public ::testing::Test {
 protected:
  SnapshotIteratorTest() : meta_(AddCoreStages) {
    meta_.Store().Open();
    // Snapshot 1 was taken at sync time 10, snapshot 2 at 20.
    Live("a", "a-live", 5);      // older than both
    Live("b", "b-live", 15);     // created between 1 and 2
    Live("c", "c-new", 12);      // changed after 1 ...
    Copy(1, "c", "c-old", 3);    // ... which kept its old value
    Live("d", "d-gone", 14, 1);  // deleted after 1 ...
    Copy(1, "d", "d-old", 4);    // ... which kept it
    Live("e", "e-gone", 8, 1);   // deleted before 1
    Live("f", "f-new", 25);      // changed after 2 only ...
    Copy(2, "f", "f-old", 9);    // ... with a value older than 1
    Live("g", "g-new", 25);      // created between 1 and 2, changed after 2
    Copy(2, "g", "g-mid", 15);
    Live("h", "h-live", 10);  // written exactly at snapshot 1
  }

  void Live(const std::string& key, const std::string& value, uint64_t syncTime, uint8_t state = 0) {
    meta_.StoreRaw(App(key), Stamped(value, syncTime, state));
  }
  void Copy(uint32_t snapshot, const std::string& key, const std::string& value, uint64_t syncTime) {
    meta_.StoreRaw(MakeSnapshotPhysicalKey(snapshot, App(key)), Stamped(value, syncTime));
  }

  std::unique_ptr<SnapshotIterator> Open(uint32_t snapshot, std::vector<uint32_t> chain, uint64_t version,
                                         const std::string& begin = "a", const std::string& end = "z") {
    StageAccessor* accessor = meta_.Store().FindStageInterface<StageAccessor>();
    const StageQuery query(BoxedRange(App(begin), App(end)), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    return std::make_unique<SnapshotIterator>(accessor, query, snapshot, std::move(chain), Version(0, version));
  }

  /// "key=value" of every entry from where the iterator stands.
  static std::vector<std::string> Read(StageIterator& iterator) {
    std::vector<std::string> entries;
    for (; iterator.IsValid(); iterator.MoveNext()) {
      entries.push_back(iterator.GetKey().Unbox().Get(0).TextAsString() + "=" +
                        iterator.GetValue().Unbox().Get(0).TextAsString());
    }
    return entries;
  }

  LmdbMetaStore meta_;
};

TEST_F(SnapshotIteratorTest, EachSnapshotShowsTheValuesOfItsTime) {
  struct Case {
    std::string name;
    uint32_t snapshot;
    std::vector<uint32_t> chain;
    uint64_t version;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"older snapshot", 1, {1, 2}, 10, {"a=a-live", "c=c-old", "d=d-old", "f=f-old", "h=h-live"}},
      {"newer snapshot", 2, {2}, 20, {"a=a-live", "b=b-live", "c=c-new", "f=f-old", "g=g-mid", "h=h-live"}},
      // Without the newer snapshot's copies, what changed after it is lost
      // to the older one: the chain is what makes it readable.
      {"older without its chain", 1, {1}, 10, {"a=a-live", "c=c-old", "d=d-old", "h=h-live"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto iterator = Open(c.snapshot, c.chain, c.version);
    EXPECT_EQ(iterator->GetTag(), c.snapshot);
    EXPECT_EQ(Read(*iterator), c.expected);
  }
}

TEST_F(SnapshotIteratorTest, ASubRangeHoldsOnlyItsKeys) {
  auto iterator = Open(1, {1, 2}, 10, "c", "f");
  EXPECT_EQ(Read(*iterator), (std::vector<std::string>{"c=c-old", "d=d-old", "f=f-old"}));
  // A range without copies is the filtered live reading.
  auto live = Open(1, {1, 2}, 10, "h", "h");
  EXPECT_EQ(Read(*live), std::vector<std::string>{"h=h-live"});
}

TEST_F(SnapshotIteratorTest, MoveFirstRestartsOnlyAfterMoving) {
  auto iterator = Open(1, {1, 2}, 10);
  // Written after the iterator opened its sources: a second MoveFirst does
  // not read the sources again, one after MoveNext does.
  Live("aa", "aa-live", 1);
  iterator->MoveFirst();
  ASSERT_TRUE(iterator->IsValid());
  EXPECT_EQ(Read(*iterator).front(), "a=a-live");
  iterator->MoveFirst();
  iterator->MoveNext();
  EXPECT_EQ(iterator->GetKey(), App("aa"));
  iterator->MoveFirst();
  EXPECT_EQ(Read(*iterator),
            (std::vector<std::string>{"a=a-live", "aa=aa-live", "c=c-old", "d=d-old", "f=f-old", "h=h-live"}));
}

TEST_F(SnapshotIteratorTest, TheOldestCopyWinsWhenTwoShadowEachOther) {
  Copy(1, "s", "s-first", 2);
  Copy(2, "s", "s-second", 2);
  LogCapture log;
  auto iterator = Open(1, {1, 2}, 10, "s", "s");
  EXPECT_EQ(Read(*iterator), std::vector<std::string>{"s=s-first"});
  EXPECT_GE(log.Count("We should never be shadowing keys."), 1);
}

TEST_F(SnapshotIteratorTest, AnEntryWithoutSyncTimeIsCorrupt) {
  meta_.StoreRaw(App("bad"), BoxedValue(S("no-times")));
  EXPECT_THROW(Open(1, {1, 2}, 10, "bad", "bad"), std::bad_optional_access);
  BoxedValue noState(S("x"));
  noState.SetSecondElement(Version(0, 1));
  meta_.StoreRaw(App("bad"), noState);
  EXPECT_THROW(Open(1, {1, 2}, 10, "bad", "bad"), std::bad_optional_access);
}

}  // namespace
}  // namespace SnapshotTest
