// Plain reads through the store: the caller's plain range is boxed into
// index 1 and read through the upper-most reading stage, so only the
// application's keys come back, in plain form; an entry marked deleted comes
// back with an empty value; malformed entries fail at first read.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/TupleIteratorAdapters.h"
#include "ThrownBy.h"
#include "StoreTestChain.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::Bytes;
using MetaStoreCommonTest::T;
using MetaStoreTest::StoreChain;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// (key text, value text) of every entry from the iterator's first on.
Pairs ReadAll(IteratorBase<ConstTuple>& iterator) {
  Pairs seen;
  // Rewinding here lets a test pass the same iterator twice and get the full list both times,
  // wherever the earlier pass stopped.
  for (iterator.MoveFirst(); iterator.IsValid(); iterator.MoveNext()) {
    seen.emplace_back(iterator.GetKey().ToString(), iterator.GetValue().ToString());
  }
  return seen;
}

// Every caller keeps both tuples in locals that outlive the iterator it reads. Without explicit
// limits the query is unbounded.
KeyRangeQuery PlainQuery(const Tuple& begin, const Tuple& end, KeyRangeLimits limits = kNoKeyRangeLimits) {
  return KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId, limits);
}

/// A value marked deleted that still carries its sTime and state.
BoxedValue DeletionMarker() {
  // The braces matter: with parentheses around Tuple() this line would declare a function instead
  // of a value.
  BoxedValue value{Tuple()};
  value.SetSecondElement(Version(5, 1));
  value.SetFourthElementByte(1);
  return value;
}

/// A stage iterator over views kept by the test, malformed ones included.
class ViewIterator final : public StageIterator {
 public:
  // Entries are held as views, so the keys, values and bytes behind them must outlive this
  // iterator. It stands on the first entry even before MoveFirst().
  explicit ViewIterator(std::vector<std::pair<ConstBoxedKey, ConstBoxedValue>> entries)
      : entries_(std::move(entries)) {}
  uint32_t GetTag() override { return kNoIteratorTag; }
  void SetMarked(bool marked) override { marked_ = marked; }
  bool IsValid() override { return position_ < entries_.size(); }
  // The list is complete as given, so running off its end never means that a limit cut it short.
  bool HasMore() override { return false; }
  // Reports the mark set through SetMarked(), which lets a test see whether an adapter passes this
  // call on to the iterator it wraps.
  bool IsOffline() override { return marked_; }
  // Like GetValue(), this may only be called while IsValid() holds, as the position is not
  // checked.
  ConstBoxedKey GetKey() const override { return entries_[position_].first; }
  ConstBoxedValue GetValue() const override { return entries_[position_].second; }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  std::vector<std::pair<ConstBoxedKey, ConstBoxedValue>> entries_;
  size_t position_ = 0;
  bool marked_ = false;
};

/// A reading stage that fails every read.
class FailingReader final : public MetaStoreStage, public StageAccessor {
 public:
  explicit FailingReader(const Logger& parent) : MetaStoreStage(parent, "Failing", 0) {}
  // Throws when the iterator is requested, not while it is read, so the error has to surface from
  // the store's own GetIterator().
  std::unique_ptr<StageIterator> GetIterator(const StageQuery&) override { throw std::runtime_error("read failed"); }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery&) override {
    throw std::runtime_error("read failed");
  }
};

class MetaStoreReadTest : public ::testing::Test {
 protected:
  // Index 1 gets a live "a", a deleted "b" and a live "c". The store is opened last, because reads
  // on a store that was not opened throw.
  void SetUp() override {
    auto& entries = chain.bottom->entries;
    entries.emplace(BoxedKey(1, T("a")), BoxedValue(T("1")));
    entries.emplace(BoxedKey(1, T("b")), DeletionMarker());
    entries.emplace(BoxedKey(1, T("c")), BoxedValue(T("3")));
    // Keys of other indices whose inner keys lie inside every plain range
    // the tests read.
    entries.emplace(BoxedKey(BoxedIndex::VerModTime, T("a")), BoxedValue(T("hidden")));
    // Inner keys "b" and "c" repeat keys of index 1, so a read that ignored the index would show
    // up as extra entries with the value "hidden".
    entries.emplace(BoxedKey(2, T("b")), BoxedValue(T("hidden")));
    entries.emplace(BoxedKey(0, T("c")), BoxedValue(T("hidden")));
    chain.store->Open();
  }

  StoreChain chain;
};

TEST_F(MetaStoreReadTest, APlainReadSeesOnlyApplicationKeysInPlainForm) {
  const Tuple begin = T("a"), end = T("z");
  auto iterator = chain.store->GetIterator(PlainQuery(begin, end));
  // The deleted "b" is still listed, but its value is the empty tuple and nothing of its sTime or
  // state shows.
  EXPECT_EQ(ReadAll(*iterator), (Pairs{{T("a").ToString(), T("1").ToString()},
                                       {T("b").ToString(), Tuple().ToString()},
                                       {T("c").ToString(), T("3").ToString()}}));
  // Starting again gives the same entries.
  EXPECT_EQ(ReadAll(*iterator).size(), 3u);
  // The count follows GetIterator() calls, not passes: two passes over one iterator count once.
  EXPECT_EQ(chain.store->GetStats()->iteratorCount, 1u);
}

TEST_F(MetaStoreReadTest, TheQueryBoundsAndLimitsReachTheStage) {
  const Tuple b = T("b"), c = T("c"), a = T("a"), z = T("z");
  // Two entries prove that the end bound is inclusive: "b" and "c" both come back, where a
  // half-open range would give only "b".
  EXPECT_EQ(ReadAll(*chain.store->GetIterator(PlainQuery(b, c))).size(), 2u);
  // With three entries in range and a limit of two keys, "a" and "b" are returned and "c" is left,
  // so HasMore() is true. The deleted "b" uses up one of the two.
  auto limited = chain.store->GetIterator(PlainQuery(a, z, {2, UINT64_MAX}));
  EXPECT_EQ(ReadAll(*limited).size(), 2u);
  EXPECT_TRUE(limited->HasMore());
}

TEST_F(MetaStoreReadTest, TheUpperMostReaderAnswersAndItsErrorReachesTheCaller) {
  StoreChain failing(false, {std::make_shared<FailingReader>(Logger("MetaStore"))});
  failing.store->Open();
  const Tuple a = T("a"), z = T("z");
  EXPECT_THROW(failing.store->GetIterator(PlainQuery(a, z)), std::runtime_error);
  // A read that throws is counted too.
  EXPECT_EQ(failing.store->GetStats()->iteratorCount, 1u);
}

TEST_F(MetaStoreReadTest, ReadingAStoreThatIsNotOpenIsNotImplemented) {
  // Open() is deliberately not called on this chain.
  StoreChain closed;
  const Tuple a = T("a"), z = T("z");
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { closed.store->GetIterator(PlainQuery(a, z)); }),
            "This operation is not implemented.");
}

TEST(TupleIteratorAdapterTest, UnboxedAndBoxedFormsOfTheSameEntries) {
  const BoxedKey live(1, T("a"));
  const BoxedValue liveValue(T("1"));
  const BoxedKey deleted(1, T("b"));
  const BoxedValue deletedValue = DeletionMarker();
  // Builds a new list for each adapter, over the same four locals, so both adapters read identical
  // entries.
  auto entries = [&] {
    return std::vector<std::pair<ConstBoxedKey, ConstBoxedValue>>{{live, liveValue}, {deleted, deletedValue}};
  };

  UnboxedTupleIteratorAdapter unboxed(std::make_unique<ViewIterator>(entries()));
  EXPECT_EQ(ReadAll(unboxed),
            (Pairs{{T("a").ToString(), T("1").ToString()}, {T("b").ToString(), Tuple().ToString()}}));

  BoxedTupleIteratorAdapter boxed(std::make_unique<ViewIterator>(entries()));
  // The boxed form keeps the index in each key and the metadata in each value, so the deleted
  // entry differs from the empty value seen above.
  EXPECT_EQ(ReadAll(boxed), (Pairs{{live.GetBoxedTuple().ToString(), liveValue.GetBoxedTuple().ToString()},
                                   {deleted.GetBoxedTuple().ToString(), deletedValue.GetBoxedTuple().ToString()}}));
  EXPECT_NE(deletedValue.GetBoxedTuple().ToString(), Tuple().ToString()) << "the marker keeps its metadata";

  // The mark is set on the wrapped stage iterator and must be visible through the adapter.
  unboxed.GetWrappedIterator()->SetMarked(true);
  EXPECT_TRUE(unboxed.IsOffline());
}

TEST(TupleIteratorAdapterTest, MalformedEntriesFailAtFirstRead) {
  const std::string garbage("\xff\x07\x01", 3);
  // Parsing does not throw on malformed bytes; it yields a view that reports IsBad(), so the
  // failure is left to the adapters.
  const ConstBoxedKey badKey = ConstBoxedKey::Parse(Bytes(garbage));
  const ConstBoxedValue badValue = ConstBoxedValue::Parse(Bytes(garbage));
  ASSERT_TRUE(badKey.IsBad());
  ASSERT_TRUE(badValue.IsBad());
  const BoxedKey goodKey(1, T("a"));
  const BoxedValue goodValue(T("1"));

  UnboxedTupleIteratorAdapter keyBad(
      std::make_unique<ViewIterator>(std::vector<std::pair<ConstBoxedKey, ConstBoxedValue>>{{badKey, goodValue}}));
  keyBad.MoveFirst();
  ASSERT_TRUE(keyBad.IsValid());
  // Moving to the entry and asking IsValid() succeed; only reading the key throws. The value of
  // the same entry stays readable, so each half is checked on its own.
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { keyBad.GetKey(); }), "Invalid tuple structure!");
  EXPECT_EQ(keyBad.GetValue().ToString(), T("1").ToString());

  UnboxedTupleIteratorAdapter valueBad(
      std::make_unique<ViewIterator>(std::vector<std::pair<ConstBoxedKey, ConstBoxedValue>>{{goodKey, badValue}}));
  valueBad.MoveFirst();
  // The mirror case: a bad value does not keep the good key from being read.
  EXPECT_EQ(valueBad.GetKey().ToString(), T("a").ToString());
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { valueBad.GetValue(); }), "Invalid tuple structure!");

  BoxedTupleIteratorAdapter boxedBad(
      std::make_unique<ViewIterator>(std::vector<std::pair<ConstBoxedKey, ConstBoxedValue>>{{badKey, badValue}}));
  boxedBad.MoveFirst();
  // The boxed adapter hands out whole tuples without unboxing them, yet it rejects malformed ones
  // with the same exception and message.
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { boxedBad.GetKey(); }), "Invalid tuple structure!");
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { boxedBad.GetValue(); }), "Invalid tuple structure!");
}

}  // namespace
