// The metadata store's write batch keeps the last operation per key, boxed
// into index 1, records cache ranges apart from the entries, cannot be
// visited and reports, without refusing, a second commit.
#include "MetaStore/MetaStore/MetaStoreWriteBatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;

namespace {

std::vector<std::string> EntryTexts(const MetaStoreUpdates& updates) {
  std::vector<std::string> texts;
  for (const MetaStoreUpdate& update : updates) {
    texts.push_back(std::string(update.IsPut() ? "put " : "delete ") + update.GetKey().ToString() + " -> " +
                    update.GetValue().ToString() + (update.GetPreviousValue() ? " (previous)" : ""));
  }
  return texts;
}

std::string Put(const std::string& key, const std::string& value) {
  return "put " + BoxedKey(1, T(key)).ToString() + " -> " + BoxedValue(T(value)).ToString();
}

std::string Delete(const std::string& key) {
  return "delete " + BoxedKey(1, T(key)).ToString() + " -> " + BoxedValue(Tuple()).ToString();
}

}  // namespace

TEST(MetaStoreWriteBatchTest, KeepsTheLastOperationPerKeyInKeyOrder) {
  struct Case {
    const char* name;
    std::function<void(MetaStoreWriteBatch&)> fill;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"puts of different keys come out in key order",
       [](auto& b) {
         b.Put(T("b"), T("2"));
         b.Put(T("a"), T("1"));
       },
       {Put("a", "1"), Put("b", "2")}},
      {"a put then a delete of the key leaves the delete",
       [](auto& b) {
         b.Put(T("k"), T("v"));
         b.Delete(T("k"));
       },
       {Delete("k")}},
      {"a delete then a put of the key leaves the put",
       [](auto& b) {
         b.Delete(T("k"));
         b.Put(T("k"), T("v"));
       },
       {Put("k", "v")}},
      {"two puts of the key leave the second value",
       [](auto& b) {
         b.Put(T("k"), T("first"));
         b.Put(T("k"), T("second"));
       },
       {Put("k", "second")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaStoreWriteBatch batch;
    c.fill(batch);
    EXPECT_EQ(EntryTexts(batch.GetUpdates()), c.expected);
    EXPECT_EQ(batch.GetSize(), c.expected.size());
  }
}

TEST(MetaStoreWriteBatchTest, EntriesAreBoxedIntoTheAppIndexWithoutPreviousValues) {
  MetaStoreWriteBatch batch;
  batch.Put(T("k"), T("v"));
  batch.Delete(T("gone"));
  ASSERT_EQ(batch.GetSize(), 2u);
  for (const MetaStoreUpdate& update : batch.GetUpdates()) {
    EXPECT_EQ(update.GetKey().GetIndexId(), BoxedIndex::App);
    EXPECT_FALSE(update.GetPreviousValue().has_value());
  }
  const MetaStoreUpdate* put = batch.GetUpdates().Find(BoxedKey(1, T("k")));
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->GetKey().Unbox().ToString(), T("k").ToString());
  EXPECT_EQ(put->GetValue().Unbox().ToString(), T("v").ToString());
  EXPECT_EQ(batch.GetUpdates().GetOrigin(), MetaStoreUpdates::UpdateOrigin::Local);
  EXPECT_FALSE(batch.GetUpdates().GetRange().has_value());
}

TEST(MetaStoreWriteBatchTest, CacheRangesAreKeptInCallOrderAndAreNotCounted) {
  MetaStoreWriteBatch batch;
  batch.Put(T("k"), T("v"));
  const Tuple a = T("a"), m = T("m"), z = T("z"), b = T("b");
  const TupleRange range(a.GetRange(), m.GetRange());
  const TupleRange inverted(z.GetRange(), b.GetRange());
  batch.RegisterCacheRange(range);
  batch.DeleteCacheRange(range);
  batch.RegisterCacheRange(range);
  batch.RegisterCacheRange(inverted);
  EXPECT_EQ(batch.GetSize(), 1u);
  const RangeUpdates& ranges = batch.GetRangeUpdates();
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0].operation, 1);
  EXPECT_EQ(ranges[1].operation, 2);
  EXPECT_EQ(ranges[2].operation, 1);
  EXPECT_EQ(ranges[0].range, BoxedRange(BoxedKey(1, T("a")), BoxedKey(1, T("m"))));
  EXPECT_EQ(ranges[1].range, ranges[0].range);
  // An inverted range is recorded as given.
  EXPECT_EQ(ranges[3].range, BoxedRange(BoxedKey(1, T("z")), BoxedKey(1, T("b"))));
}

TEST(MetaStoreWriteBatchTest, DeletedAndDroppedRangesAreKeptApartInCallOrderAndAreNotCounted) {
  MetaStoreWriteBatch batch;
  const Tuple a = T("a"), m = T("m"), x = T("x"), z = T("z");
  batch.DeleteRange(TupleRange(a.GetRange(), m.GetRange()));
  batch.DropLocalRange(TupleRange(x.GetRange(), z.GetRange()));
  batch.DeleteRange(TupleRange(x.GetRange(), z.GetRange()));
  EXPECT_EQ(batch.GetSize(), 0u);
  EXPECT_TRUE(batch.GetRangeUpdates().empty());
  const BoxedRange am(BoxedKey(1, T("a")), BoxedKey(1, T("m")));
  const BoxedRange xz(BoxedKey(1, T("x")), BoxedKey(1, T("z")));
  EXPECT_EQ(batch.GetDeletedRanges(), (std::vector<BoxedRange>{am, xz}));
  EXPECT_EQ(batch.GetDroppedRanges(), std::vector<BoxedRange>{xz});
  std::vector<BoxedRange> deleted;
  std::vector<BoxedRange> dropped;
  batch.TakeDeletedRanges(&deleted);
  batch.TakeDroppedRanges(&dropped);
  EXPECT_EQ(deleted.size(), 2u);
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(batch.GetDeletedRanges().empty());
  EXPECT_TRUE(batch.GetDroppedRanges().empty());
}

TEST(MetaStoreWriteBatchTest, VisitingAlwaysFails) {
  MetaStoreWriteBatch empty;
  MetaStoreWriteBatch filled;
  filled.Put(T("k"), T("v"));
  for (MetaStoreWriteBatch* batch : {&empty, &filled}) {
    EXPECT_EQ(
        WrappedMessageOf<NotImplementedException>([&] { batch->Visit([](auto, const auto&, const auto&) {}); }),
        "This operation is not implemented.");
  }
}

TEST(MetaStoreWriteBatchTest, TakingTheContentsExchangesThemAndLeavesTheBatchEmpty) {
  MetaStoreWriteBatch batch;
  batch.Put(T("k"), T("v"));
  const Tuple a = T("a"), b = T("b");
  batch.RegisterCacheRange(TupleRange(a.GetRange(), b.GetRange()));
  MetaStoreUpdates taken;
  RangeUpdates takenRanges;
  batch.TakeUpdates(&taken);
  batch.TakeRangeUpdates(&takenRanges);
  EXPECT_EQ(batch.GetSize(), 0u);
  EXPECT_TRUE(batch.GetRangeUpdates().empty());
  EXPECT_EQ(EntryTexts(taken), (std::vector<std::string>{Put("k", "v")}));
  EXPECT_EQ(takenRanges.size(), 1u);
}

TEST(MetaStoreWriteBatchTest, ASecondCommitIsLoggedWithTheSmallestKeyAndStillGoesOn) {
  LogCapture log;
  MetaStoreWriteBatch batch;
  batch.MarkCommitted();
  EXPECT_TRUE(batch.IsCommitted());
  EXPECT_EQ(log.Count("already committed"), 0);

  batch.MarkCommitted();
  EXPECT_EQ(
      log.Count(static_cast<int>(LogLevel::kWarning), "Received already committed write batch in the metastore!"),
      1);
  EXPECT_EQ(log.Count("First KeyValue"), 0) << "an empty batch names no entry";

  batch.Put(T("z"), T("26"));
  batch.Put(T("b"), T("2"));
  log.Clear();
  batch.MarkCommitted();
  EXPECT_TRUE(batch.IsCommitted());
  EXPECT_EQ(log.Count("Received already committed write batch in the metastore!"), 1);
  const std::vector<std::string> first = log.Matching("First KeyValue in already committed write batch: ");
  ASSERT_EQ(first.size(), 1u) << log.Joined();
  EXPECT_EQ(first[0], "First KeyValue in already committed write batch: " + BoxedKey(1, T("b")).ToString() + " -> " +
                          BoxedValue(T("2")).ToString());
}
