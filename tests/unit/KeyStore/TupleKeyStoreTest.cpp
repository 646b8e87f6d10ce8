// The tuple-level store vocabulary: the adapters over the in-memory and the
// LMDB byte stores, the copying iterator wrapper and TupleMemKeyStore.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/Common/IteratorTupleWrapper.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleStoreAdapters.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::MakeTuple;
using keystore_test::TempDir;

Tuple Key(uint32_t n) { return MakeTuple({TupleElement(n)}); }
Tuple Value(const std::string& text) { return MakeTuple({TupleElement(text)}); }

std::vector<uint32_t> KeysOf(IteratorBase<ConstTuple>& iterator) {
  std::vector<uint32_t> keys;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    keys.push_back(iterator.GetKey().Get(0).GetUInt32());
  }
  return keys;
}

KeyRangeQuery Query(uint32_t from, uint32_t to, KeyRangeLimits limits = kNoKeyRangeLimits,
                    uint32_t snapshot = kNoSnapshotId) {
  const Tuple start = Key(from);
  const Tuple end = Key(to);
  return KeyRangeQuery(TupleRange(start.GetRange(), end.GetRange()), snapshot, limits);
}

KeyRangeQuery Everything() { return KeyRangeQuery(TupleRange(), kNoSnapshotId); }

// ---- KeyRangeQuery ----------------------------------------------------------

TEST(KeyRangeQueryTest, NewQueryHoldsItsRangeLimitsDefaultsAndCreationTime) {
  const auto before = std::chrono::system_clock::now();
  const KeyRangeQuery query = Query(2, 4, {7, 100}, 12);
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(ConstTuple(query.start.GetRange()).Get(0).GetUInt32(), 2u);
  EXPECT_EQ(ConstTuple(query.end.GetRange()).Get(0).GetUInt32(), 4u);
  EXPECT_EQ(query.snapshotId, 12u);
  EXPECT_EQ(query.maxKeys, 7u);
  EXPECT_EQ(query.maxSize, 100u);
  EXPECT_TRUE(query.IsLimited());
  EXPECT_TRUE(query.optionTuple.GetRange().IsEmpty());
  EXPECT_TRUE(query.optionFlag1);
  EXPECT_FALSE(query.optionFlag2);
  EXPECT_FALSE(query.optionText3.has_value());
  EXPECT_EQ(query.optionNumber64, 0u);
  EXPECT_GE(query.creationTime, before);
  EXPECT_LE(query.creationTime, after);

  const KeyRangeQuery unlimited = Query(1, 2);
  EXPECT_FALSE(unlimited.IsLimited());
  EXPECT_EQ(unlimited.maxKeys, UINT64_MAX);
  EXPECT_EQ(unlimited.maxSize, UINT64_MAX);
}

TEST(KeyRangeQueryTest, CopiesAreDeepAndKeepTheCreationTime) {
  auto original = std::make_unique<KeyRangeQuery>(Query(2, 4, {3, 9}, 5));
  original->optionText1 = "option";
  original->optionTuple = Key(77);
  const KeyRangeQuery copy = *original;
  const auto stamp = original->creationTime;
  original.reset();  // the copy must not refer to the original's bytes
  EXPECT_EQ(ConstTuple(copy.start.GetRange()).Get(0).GetUInt32(), 2u);
  EXPECT_EQ(ConstTuple(copy.end.GetRange()).Get(0).GetUInt32(), 4u);
  EXPECT_EQ(copy.optionTuple.Get(0).GetUInt32(), 77u);
  EXPECT_EQ(copy.optionText1, "option");
  EXPECT_EQ(copy.creationTime, stamp);
  EXPECT_EQ(copy.GetLimits(), KeyRangeLimits(3, 9));
}

// ---- Adapters over both byte stores ----------------------------------------

enum class ByteStoreKind { Memory, Lmdb };
void PrintTo(ByteStoreKind kind, std::ostream* os) { *os << (kind == ByteStoreKind::Memory ? "Memory" : "Lmdb"); }

class TupleAdapterTest : public ::testing::TestWithParam<ByteStoreKind> {
 protected:
  void SetUp() override {
    auto comparator = std::make_shared<TupleComparator>();
    if (GetParam() == ByteStoreKind::Memory) {
      store_ = std::make_unique<MemKeyStore>(comparator);
    } else {
      auto lmdb = std::make_unique<LMDBStore>(comparator, LMDBStore::kDefaultEnvironmentFlags, nullptr);
      lmdb->Open(dir_.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep);
      store_ = std::move(lmdb);
    }
  }

  void PutAll(std::initializer_list<uint32_t> keys) {
    WriteBatchAdapter batch(store_->CreateWriteBatch());
    for (uint32_t key : keys) {
      batch.Put(Key(key), Value("v" + std::to_string(key)));
    }
    store_->CommitWrites(batch.GetByteBatch());
  }

  TempDir dir_;
  std::unique_ptr<KeyStore> store_;
};

TEST_P(TupleAdapterTest, BatchPassesTupleBytesUnchangedAndCommitsInTupleOrder) {
  // 300 encodes longer than 5 in some forms; tuple order, not byte order, must rule.
  PutAll({300, 5, 40});
  const Tuple key = Key(40);
  MutableBuffer buffer;
  const MemRange value = store_->Get(key.GetRange(), &buffer, nullptr);
  const Tuple expected = Value("v40");
  ASSERT_EQ(value.Size(), expected.DataSize());
  EXPECT_EQ(std::string(value.Data(), value.Size()), std::string(expected.Data(), expected.DataSize()));

  KeyStoreIteratorAdapter iterator(store_->GetIterator(KeyRange(), nullptr));
  EXPECT_EQ(KeysOf(iterator), (std::vector<uint32_t>{5, 40, 300}));
}

TEST_P(TupleAdapterTest, IteratorAdapterViewsEntriesAndForwardsEveryOperation) {
  PutAll({1, 2, 3});
  const KeyRangeQuery query = Query(2, 3);
  KeyStoreIteratorAdapter iterator(store_->GetIterator(query, nullptr));
  ASSERT_TRUE(iterator.IsValid());
  EXPECT_EQ(iterator.GetKey().Get(0).GetUInt32(), 2u);
  EXPECT_EQ(iterator.GetValue().Get(0).ToString(), Value("v2").Get(0).ToString());
  EXPECT_FALSE(iterator.IsOffline());
  EXPECT_EQ(KeysOf(iterator), (std::vector<uint32_t>{2, 3}));
  EXPECT_FALSE(iterator.IsValid());
  EXPECT_FALSE(iterator.HasMore());
  iterator.MoveFirst();
  ASSERT_TRUE(iterator.IsValid());
  EXPECT_EQ(iterator.GetKey().Get(0).GetUInt32(), 2u);
}

TEST_P(TupleAdapterTest, PutThenDeleteOfOneKeyVisitsAsOneDelete) {
  PutAll({9});
  WriteBatchAdapter batch(store_->CreateWriteBatch());
  batch.Put(Key(9), Value("new"));
  batch.Put(Key(10), Value("ten"));
  batch.Delete(Key(9));
  EXPECT_EQ(batch.GetSize(), 2u);

  std::vector<std::pair<KeyStoreOperation, uint32_t>> seen;
  batch.Visit([&](KeyStoreOperation operation, const ConstTuple& key, const ConstTuple& value) {
    seen.emplace_back(operation, key.Get(0).GetUInt32());
    if (operation == KeyStoreOperation::Delete) {
      EXPECT_EQ(value.DataSize(), 0u);
    }
  });
  EXPECT_EQ(seen, (std::vector<std::pair<KeyStoreOperation, uint32_t>>{{KeyStoreOperation::Delete, 9},
                                                                       {KeyStoreOperation::Put, 10}}));

  store_->CommitWrites(batch.GetByteBatch());
  KeyStoreIteratorAdapter iterator(store_->GetIterator(KeyRange(), nullptr));
  EXPECT_EQ(KeysOf(iterator), (std::vector<uint32_t>{10}));
}

TEST_P(TupleAdapterTest, CacheRangesAreIgnored) {
  WriteBatchAdapter batch(store_->CreateWriteBatch());
  batch.Put(Key(1), Value("a"));
  const KeyRangeQuery range = Query(0, 5);
  batch.RegisterCacheRange(range);
  batch.DeleteCacheRange(range);
  EXPECT_EQ(batch.GetSize(), 1u);
  store_->CommitWrites(batch.GetByteBatch());
  KeyStoreIteratorAdapter iterator(store_->GetIterator(KeyRange(), nullptr));
  EXPECT_EQ(KeysOf(iterator), (std::vector<uint32_t>{1}));
}

TEST_P(TupleAdapterTest, AnEmptyVisitorFailsOnlyWhenThereIsAnEntry) {
  WriteBatchAdapter batch(store_->CreateWriteBatch());
  EXPECT_NO_THROW(batch.Visit(TupleWriteBatch::Visitor()));
  batch.Put(Key(1), Value("a"));
  EXPECT_THROW(batch.Visit(TupleWriteBatch::Visitor()), std::bad_function_call);
}

TEST_P(TupleAdapterTest, ByteStoreErrorsPassThroughUnchanged) {
  WriteBatchAdapter batch(store_->CreateWriteBatch());
  batch.Put(ConstTuple(), Value("no key"));
  EXPECT_THROW(store_->CommitWrites(batch.GetByteBatch()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(ByteStores, TupleAdapterTest, ::testing::Values(ByteStoreKind::Memory, ByteStoreKind::Lmdb),
                         [](const auto& info) { return info.param == ByteStoreKind::Memory ? "Memory" : "Lmdb"; });

// ---- IteratorTupleWrapper -----------------------------------------------------

// A source iterator over fixed entries that can claim to be offline and to
// have stopped at a limit of its own.
class FixedIterator : public IteratorBase<ConstTuple> {
 public:
  FixedIterator(std::vector<std::pair<Tuple, Tuple>> entries, bool offline, bool more)
      : entries_(std::move(entries)), offline_(offline), more_(more) {}
  bool IsValid() override { return position_ < entries_.size(); }
  bool HasMore() override { return more_; }
  bool IsOffline() override { return offline_; }
  ConstTuple GetKey() const override { return entries_.at(position_).first; }
  ConstTuple GetValue() const override { return entries_.at(position_).second; }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }

 private:
  std::vector<std::pair<Tuple, Tuple>> entries_;
  size_t position_ = 0;
  bool offline_;
  bool more_;
};

using Wrapper = IteratorTupleWrapper<Tuple, IteratorBase<ConstTuple, ConstTuple>>;

std::vector<std::pair<Tuple, Tuple>> FiveEntries() {
  std::vector<std::pair<Tuple, Tuple>> entries;
  for (uint32_t n = 1; n <= 5; ++n) {
    entries.emplace_back(Key(n), Value("value"));
  }
  return entries;
}

TEST(IteratorTupleWrapperTest, CopiesWithinTheLimits) {
  const uint64_t entrySize = Key(1).DataSize() + Value("value").DataSize();
  struct Case {
    const char* name;
    uint64_t maxKeys;
    uint64_t maxSize;
    std::vector<uint32_t> keys;
    bool hasMore;
  } cases[] = {
      {"unlimited", UINT64_MAX, UINT64_MAX, {1, 2, 3, 4, 5}, false},
      {"by keys", 2, UINT64_MAX, {1, 2}, true},
      {"by exact size", UINT64_MAX, 2 * entrySize, {1, 2}, true},
      // The byte budget covers the whole result: no second slice after the
      // entry that did not fit.
      {"by size mid entry", UINT64_MAX, 2 * entrySize + 1, {1, 2}, true},
      {"first entry too big", UINT64_MAX, entrySize - 1, {}, true},
      {"keys zero", 0, UINT64_MAX, {}, true},
      {"limits meet the end", 5, 5 * entrySize, {1, 2, 3, 4, 5}, false},
  };
  for (const Case& c : cases) {
    FixedIterator source(FiveEntries(), false, false);
    Wrapper wrapper(c.maxKeys, c.maxSize, &source);
    EXPECT_EQ(KeysOf(wrapper), c.keys) << c.name;
    EXPECT_EQ(wrapper.HasMore(), c.hasMore) << c.name;
  }
}

TEST(IteratorTupleWrapperTest, OwnsItsCopiesAndPassesOfflineAndMoreOn) {
  auto source = std::make_unique<FixedIterator>(FiveEntries(), true, true);
  Wrapper wrapper(UINT64_MAX, UINT64_MAX, source.get());
  source.reset();
  EXPECT_TRUE(wrapper.IsOffline());
  EXPECT_EQ(KeysOf(wrapper), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(wrapper.HasMore()) << "the source reported more of its own";
  EXPECT_EQ(wrapper.GetKey().DataSize(), 0u);
  wrapper.MoveFirst();
  ASSERT_TRUE(wrapper.IsValid());
  EXPECT_EQ(wrapper.GetKey().Get(0).GetUInt32(), 1u);
  EXPECT_EQ(wrapper.GetValue().Get(0).ToString(), Value("value").Get(0).ToString());
}

TEST(IteratorTupleWrapperTest, NullSourceLeavesItEmpty) {
  Wrapper wrapper(UINT64_MAX, UINT64_MAX, nullptr);
  EXPECT_FALSE(wrapper.IsValid());
  EXPECT_FALSE(wrapper.HasMore());
  EXPECT_FALSE(wrapper.IsOffline());
}

// ---- TupleMemKeyStore ---------------------------------------------------------

class TupleMemKeyStoreTest : public ::testing::Test {
 protected:
  void PutAll(std::initializer_list<uint32_t> keys) {
    auto batch = store_.CreateWriteBatch();
    for (uint32_t key : keys) {
      batch->Put(Key(key), Value("v" + std::to_string(key)));
    }
    store_.Commit(batch);
  }
  std::vector<uint32_t> Read(const KeyRangeQuery& query) {
    auto iterator = store_.GetIterator(query);
    return KeysOf(*iterator);
  }

  TupleMemKeyStore store_;
};

TEST_F(TupleMemKeyStoreTest, ReadsRangesWithinTheQueryLimits) {
  PutAll({1, 2, 3, 4, 5});
  const uint64_t entrySize = Key(2).DataSize() + Value("v2").DataSize();
  struct Case {
    const char* name;
    KeyRangeQuery query;
    std::vector<uint32_t> keys;
    bool hasMore;
  } cases[] = {
      {"inclusive bounds", Query(2, 4), {2, 3, 4}, false},
      {"max keys", Query(2, 4, {2, UINT64_MAX}), {2, 3}, true},
      {"max size below first entry", Query(2, 4, {UINT64_MAX, entrySize - 1}), {}, true},
      {"empty range", Query(10, 20), {}, false},
      {"another snapshot reads live data", Query(1, 5, kNoKeyRangeLimits, 3), {1, 2, 3, 4, 5}, false},
      {"open bounds", Everything(), {1, 2, 3, 4, 5}, false},
  };
  for (const Case& c : cases) {
    auto iterator = store_.GetIterator(c.query);
    EXPECT_EQ(KeysOf(*iterator), c.keys) << c.name;
    EXPECT_EQ(iterator->HasMore(), c.hasMore) << c.name;
    EXPECT_FALSE(iterator->IsOffline()) << c.name;
  }
}

TEST_F(TupleMemKeyStoreTest, IteratorsAreCopiesFixedAtCreation) {
  PutAll({1, 2});
  auto before = store_.GetIterator(Everything());
  PutAll({3});
  auto after = store_.GetIterator(Everything());
  store_.DeleteAll();
  EXPECT_EQ(KeysOf(*before), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(KeysOf(*after), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(TupleMemKeyStoreTest, IteratorOutlivesTheStore) {
  auto store = std::make_unique<TupleMemKeyStore>();
  auto batch = store->CreateWriteBatch();
  batch->Put(Key(8), Value("eight"));
  store->Commit(batch);
  auto iterator = store->GetIterator(Everything());
  store.reset();
  ASSERT_TRUE(iterator->IsValid());
  EXPECT_EQ(iterator->GetKey().Get(0).GetUInt32(), 8u);
  EXPECT_EQ(iterator->GetValue().Get(0).ToString(), Value("eight").Get(0).ToString());
}

TEST_F(TupleMemKeyStoreTest, CommitAppliesTheBatchAndLeavesItFilled) {
  PutAll({1});
  auto batch = store_.CreateWriteBatch();
  EXPECT_EQ(batch->GetSize(), 0u);
  batch->Put(Key(2), Value("b"));
  batch->Delete(Key(1));
  store_.Commit(batch);
  EXPECT_EQ(batch->GetSize(), 2u);
  EXPECT_EQ(Read(Everything()), (std::vector<uint32_t>{2}));

  auto dropped = store_.CreateWriteBatch();
  dropped->Put(Key(5), Value("never"));
  dropped.reset();
  EXPECT_EQ(Read(Everything()), (std::vector<uint32_t>{2}));
}

TEST_F(TupleMemKeyStoreTest, ForeignOrMissingBatchIsRefusedAndChangesNothing) {
  class ForeignBatch : public TupleWriteBatch {
   public:
    void Put(const ConstTuple&, const ConstTuple&) override {}
    void Delete(const ConstTuple&) override {}
    void Visit(const Visitor&) override {}
    size_t GetSize() override { return 0; }
    void RegisterCacheRange(const TupleRange&) override {}
    void DeleteCacheRange(const TupleRange&) override {}
    void DeleteRange(const TupleRange&) override {}
    void DropLocalRange(const TupleRange&) override {}
  };
  TupleMemKeyStore other;
  PutAll({1});
  EXPECT_THROW(store_.Commit(nullptr), InvalidArgumentException);
  EXPECT_THROW(store_.Commit(std::make_shared<ForeignBatch>()), InvalidArgumentException);
  // A batch of another TupleMemKeyStore is of the same kind: accepted.
  auto batch = other.CreateWriteBatch();
  batch->Put(Key(4), Value("d"));
  store_.Commit(batch);
  EXPECT_EQ(Read(Everything()), (std::vector<uint32_t>{1, 4}));
}

TEST_F(TupleMemKeyStoreTest, EmptyKeyIsRefusedAtCommit) {
  auto batch = store_.CreateWriteBatch();
  batch->Put(ConstTuple(), Value("x"));
  EXPECT_THROW(store_.Commit(batch), std::invalid_argument);
}

TEST_F(TupleMemKeyStoreTest, FlushChangesNothingAndDeleteAllEmptiesTheStore) {
  PutAll({1, 2, 3});
  store_.Flush();
  EXPECT_EQ(Read(Everything()), (std::vector<uint32_t>{1, 2, 3}));
  store_.DeleteAll();
  EXPECT_EQ(Read(Everything()), std::vector<uint32_t>{});
  EXPECT_EQ(Read(Query(1, 3)), std::vector<uint32_t>{});
}

}  // namespace
