// The raw iterators read the stored boxed tuples of the LMDB store in the
// boxed key order, seek only when they have to and flag what is not boxed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/MetaStore/RawStageIterator.h"
#include "ThrownBy.h"
#include "AdapterTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::AppKey;
using MetaStoreTest::LmdbStoreFixture;
using MetaStoreTest::Value;

namespace {

// Counts the seeks of a key-store iterator it forwards to.
class SeekCountingIterator final : public KeyStoreIterator {
 public:
  SeekCountingIterator(std::unique_ptr<KeyStoreIterator> inner, int* resets)
      : inner_(std::move(inner)), resets_(resets) {}
  void Reset() override {
    ++*resets_;
    inner_->Reset();
  }
  void MoveNext() override { inner_->MoveNext(); }
  bool IsValid() override { return inner_->IsValid(); }
  bool StatusFlag() override { return inner_->StatusFlag(); }
  MemRange Key() override { return inner_->Key(); }
  MemRange Value() override { return inner_->Value(); }

 private:
  std::unique_ptr<KeyStoreIterator> inner_;
  int* resets_;
};

KeyRange RangeOf(const BoxedRange& range) {
  return KeyRange(range.GetBegin().GetBoxedTuple().GetRange(), range.GetEnd().GetBoxedTuple().GetRange());
}

class RawStageIteratorTest : public ::testing::Test, protected LmdbStoreFixture {
 protected:
  void StoreApp(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      Store(AppKey(key), Value("v" + key));
    }
  }
  std::unique_ptr<RawStageIterator> Forward(const BoxedRange& range) {
    return std::make_unique<RawStageIterator>(lmdb->GetIterator(RangeOf(range), nullptr));
  }
  std::unique_ptr<RawStageReverseIterator> Reverse(const BoxedRange& range) {
    return std::make_unique<RawStageReverseIterator>(lmdb->GetReverseIterator(RangeOf(range), nullptr));
  }
};

std::string InnerText(const ConstBoxedKey& key) { return BoxedKey(key).ToString(); }

TEST_F(RawStageIteratorTest, AnEmptyRangeIsNotValidBeforeOrAfterMoveFirst) {
  StoreApp({"a"});
  auto forward = Forward(BoxedRange::WholeIndex(BoxedIndex::VerModTime));
  EXPECT_FALSE(forward->IsValid());
  forward->MoveFirst();
  EXPECT_FALSE(forward->IsValid());
  auto reverse = Reverse(BoxedRange::WholeIndex(BoxedIndex::VerModTime));
  EXPECT_FALSE(reverse->IsValid());
  reverse->MoveLast();
  EXPECT_FALSE(reverse->IsValid());
}

TEST_F(RawStageIteratorTest, IsReadableRightAwayAndYieldsTheStoredKeysAndValuesOfItsRangeOnly) {
  StoreApp({"a", "b", "c"});
  Store(BoxedKey(BoxedIndex::VerModTime, T("a")), Value("internal"));
  auto iterator = Forward(BoxedRange(AppKey("b"), AppKey("z")));
  ASSERT_TRUE(iterator->IsValid());
  std::vector<std::string> seen;
  for (; iterator->IsValid(); iterator->MoveNext()) {
    seen.push_back(InnerText(iterator->GetKey()) + "=" + iterator->GetValue().ToString());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{AppKey("b").ToString() + "=" + Value("vb").ToString(),
                                            AppKey("c").ToString() + "=" + Value("vc").ToString()}));
  EXPECT_FALSE(iterator->HasMore());
}

TEST_F(RawStageIteratorTest, AFreshIteratorIsNotSoughtAgainAndRepeatedMoveFirstSeeksOnceAfterAMove) {
  StoreApp({"a", "b", "c"});
  int resets = 0;
  RawStageIterator iterator(std::make_unique<SeekCountingIterator>(
      lmdb->GetIterator(RangeOf(BoxedRange::WholeIndex(BoxedIndex::App)), nullptr), &resets));
  iterator.MoveFirst();
  const std::string first = InnerText(iterator.GetKey());
  EXPECT_EQ(first, AppKey("a").ToString());
  iterator.MoveFirst();
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(InnerText(iterator.GetKey()), first);
  iterator.MoveNext();
  EXPECT_EQ(InnerText(iterator.GetKey()), AppKey("b").ToString());
  iterator.MoveFirst();
  iterator.MoveFirst();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(InnerText(iterator.GetKey()), AppKey("a").ToString());
  // More keys than a caller reads is still no "more" for a raw iterator.
  EXPECT_FALSE(iterator.HasMore());
}

TEST_F(RawStageIteratorTest, ReverseYieldsDescendingAndEveryMoveLastSeeksTheLastKey) {
  StoreApp({"1", "2", "3"});
  auto iterator = Reverse(BoxedRange::WholeIndex(BoxedIndex::App));
  std::vector<std::string> seen;
  for (; iterator->IsValid(); iterator->MovePrev()) {
    seen.push_back(InnerText(iterator->GetKey()));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{AppKey("3").ToString(), AppKey("2").ToString(), AppKey("1").ToString()}));
  iterator->MoveLast();
  iterator->MovePrev();
  iterator->MoveLast();
  ASSERT_TRUE(iterator->IsValid());
  EXPECT_EQ(InnerText(iterator->GetKey()), AppKey("3").ToString());
}

TEST_F(RawStageIteratorTest, MarkStartsClearAndTheTagIsAllOnes) {
  StoreApp({"a"});
  auto forward = Forward(BoxedRange::WholeIndex(BoxedIndex::App));
  auto reverse = Reverse(BoxedRange::WholeIndex(BoxedIndex::App));
  EXPECT_FALSE(forward->IsOffline());
  EXPECT_FALSE(reverse->IsOffline());
  forward->SetMarked(true);
  reverse->SetMarked(true);
  EXPECT_TRUE(forward->IsOffline());
  EXPECT_TRUE(reverse->IsOffline());
  EXPECT_EQ(forward->GetTag(), 0xFFFFFFFFu);
  EXPECT_EQ(reverse->GetTag(), 0xFFFFFFFFu);
}

// The store's comparator and the boxed key order must agree, or range reads
// and the adapter's range merge would miss keys.
TEST_F(RawStageIteratorTest, StoredOrderIsTheBoxedKeyOrderAcrossIndicesAndElementKinds) {
  std::vector<BoxedKey> keys = {
      BoxedKey(BoxedIndex::App, T("a")),         BoxedKey(BoxedIndex::App, T("a", "b")),
      BoxedKey(BoxedIndex::App, T("ab")),        BoxedKey(BoxedIndex::App, T(uint64_t{5})),
      BoxedKey(BoxedIndex::App, T(uint32_t{7})), BoxedKey(BoxedIndex::App, T(uint64_t{300})),
      BoxedKey(BoxedIndex::VerModTime, T("a")),  BoxedKey(BoxedIndex::GcTime, T(uint64_t{1})),
      BoxedKey(BoxedIndex::Checksum, T("zz")),   BoxedKey(BoxedIndex::App, T("")),
  };
  for (const BoxedKey& key : keys) {
    Store(key, Value("x"));
  }
  std::vector<BoxedKey> expected = keys;
  std::sort(expected.begin(), expected.end());
  auto iterator = std::make_unique<RawStageIterator>(lmdb->GetIterator(KeyRange(), nullptr));
  std::vector<std::string> seen;
  for (; iterator->IsValid(); iterator->MoveNext()) {
    seen.push_back(InnerText(iterator->GetKey()));
  }
  std::vector<std::string> wanted;
  for (const BoxedKey& key : expected) {
    wanted.push_back(key.ToString());
  }
  EXPECT_EQ(seen, wanted);
}

TEST_F(RawStageIteratorTest, AStoredTupleWithoutTheBoxedLayoutIsFlaggedAndThrowsWhenRead) {
  // A one-element tuple holding a string: no index number in element 0.
  const Tuple notBoxed = T("plain");
  StoreRaw(MetaStoreTest::BytesOf(notBoxed), "\x01garbage");
  auto iterator = std::make_unique<RawStageIterator>(lmdb->GetIterator(KeyRange(), nullptr));
  ASSERT_TRUE(iterator->IsValid());
  const ConstBoxedKey key = iterator->GetKey();
  const ConstBoxedValue value = iterator->GetValue();
  EXPECT_TRUE(key.IsBad());
  EXPECT_TRUE(value.IsBad());
  EXPECT_EQ(MessageOf<BadValueException>([&] { key.GetIndexId(); }), "Invalid tuple structure!");
  EXPECT_EQ(MessageOf<BadValueException>([&] { value.Unbox(); }), "Invalid tuple structure!");
}

}  // namespace
