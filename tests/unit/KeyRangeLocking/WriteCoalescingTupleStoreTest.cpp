// The write-coalescing store over the in-memory tuple store: high-level write
// transactions, their nesting, commit coalescing, flushing and failures.
#include "KeyRangeLocking/WriteCoalescingTupleStore.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "LogCapture.h"

#include "ThrownBy.h"

#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::MakeTuple;

constexpr char kNoTransaction[] = "Cannot create a write batch without a high-level write transaction.";
constexpr char kForeignBatch[] = "Trying to commit a write batch outside the current high-level write transaction.";
constexpr char kReadRefused[] = "Read not supported during high-level write transaction.";

Tuple Key(uint32_t n) { return MakeTuple({TupleElement(n)}); }

KeyRangeQuery Everything() { return KeyRangeQuery(TupleRange(), kNoSnapshotId); }

std::vector<uint32_t> KeysOf(const TupleKeyStore& store) {
  std::vector<uint32_t> keys;
  for (auto iterator = store.GetIterator(Everything()); iterator->IsValid(); iterator->MoveNext()) {
    keys.push_back(iterator->GetKey().Get(0).GetUInt32());
  }
  return keys;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> keys;
  for (uint32_t key = first; key <= last; ++key) {
    keys.push_back(key);
  }
  return keys;
}

// The in-memory store, counting the commits and flushes that reach it; its
// commits can be made to fail.
class CountingStore : public TupleKeyStore {
 public:
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override { return store_.CreateWriteBatch(); }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    ++commits;
    if (failCommits) {
      ORVIK_THROW(InvalidStateException("Commit refused"), 42);
    }
    store_.Commit(std::move(batch));
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    return store_.GetIterator(query);
  }
  void Flush() override { ++flushes; }

  int commits = 0;
  int flushes = 0;
  bool failCommits = false;

 private:
  TupleMemKeyStore store_;
};

class WriteCoalescingStoreTest : public ::testing::Test {
 protected:
  // One write of one key the way a stored procedure writes: fetch the batch,
  // put, commit.
  static void Write(TupleKeyStore& store, uint32_t key) {
    auto batch = store.CreateWriteBatch();
    batch->Put(Key(key), Key(key * 10));
    store.Commit(batch);
  }

  CountingStore inner_;
};

TEST_F(WriteCoalescingStoreTest, WithoutATransactionWritesAreRefusedAndReadsGoInside) {
  WriteCoalescingTupleStore store(&inner_, 1);
  Write(inner_, 3);

  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.CreateWriteBatch(); }), kNoTransaction);
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.Commit(nullptr); }), kForeignBatch);
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.Commit(inner_.CreateWriteBatch()); }), kForeignBatch);
  EXPECT_EQ(KeysOf(store), std::vector<uint32_t>{3});
  EXPECT_EQ(inner_.commits, 1);
}

TEST_F(WriteCoalescingStoreTest, ATransactionHandsOutOneBatchAndCommitsItWhenItEnds) {
  WriteCoalescingTupleStore store(&inner_, 1000);
  {
    std::unique_ptr<WriteCoalescingTupleStore::TransactionBase> transaction = store.BeginTransaction();
    ASSERT_NE(transaction, nullptr);
    EXPECT_EQ(store.CreateWriteBatch(), store.CreateWriteBatch());
    for (uint32_t key = 1; key <= 5; ++key) {
      Write(store, key);
    }
    EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.GetIterator(Everything()); }), kReadRefused);
    // A batch of the inner store is not the transaction's.
    EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.Commit(inner_.CreateWriteBatch()); }), kForeignBatch);
    EXPECT_EQ(inner_.commits, 0);
    EXPECT_TRUE(KeysOf(inner_).empty());
    transaction->Commit();
    EXPECT_EQ(inner_.commits, 1);
    transaction->Commit();  // ended already: nothing more
  }
  EXPECT_EQ(inner_.commits, 1);
  EXPECT_EQ(KeysOf(store), Range(1, 5));
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.CreateWriteBatch(); }), kNoTransaction);
  // The next transaction starts afresh.
  {
    auto transaction = store.BeginTransaction();
    ASSERT_NE(transaction, nullptr);
    Write(store, 6);
    transaction->Commit();
  }
  EXPECT_EQ(inner_.commits, 2);
  EXPECT_EQ(KeysOf(store), Range(1, 6));
}

TEST_F(WriteCoalescingStoreTest, NestedWritesJoinTheOpenTransaction) {
  WriteCoalescingTupleStore store(&inner_, 1000);
  {
    auto outer = store.BeginTransaction();
    ASSERT_NE(outer, nullptr);
    Write(store, 1);
    {
      auto nested = store.BeginTransaction();
      EXPECT_EQ(nested, nullptr);
      Write(store, 2);
    }
    // The nested scope's end committed nothing on its own.
    EXPECT_EQ(inner_.commits, 0);
    Write(store, 3);
    outer->Commit();
  }
  EXPECT_EQ(inner_.commits, 1);
  EXPECT_EQ(KeysOf(store), Range(1, 3));
}

TEST_F(WriteCoalescingStoreTest, AScopeLeftByAnExceptionStillCommits) {
  WriteCoalescingTupleStore store(&inner_, 1000);
  try {
    auto transaction = store.BeginTransaction();
    Write(store, 1);
    Write(store, 2);
    throw std::runtime_error("procedure failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "procedure failed");
  }
  EXPECT_EQ(KeysOf(store), Range(1, 2));
  auto next = store.BeginTransaction();
  ASSERT_NE(next, nullptr);
  next->Commit();
}

TEST_F(WriteCoalescingStoreTest, EveryNthCommitReachesTheInnerStore) {
  constexpr uint32_t kWrites = 7;
  for (uint64_t interval : {1u, 2u, 3u, 7u, 8u}) {
    SCOPED_TRACE(interval);
    CountingStore inner;
    WriteCoalescingTupleStore store(&inner, interval);
    {
      auto transaction = store.BeginTransaction();
      for (uint32_t key = 1; key <= kWrites; ++key) {
        auto batch = store.CreateWriteBatch();
        batch->Put(Key(key), Key(key));
        store.Commit(batch);
        const uint32_t passedOn = key / interval;
        EXPECT_EQ(inner.commits, static_cast<int>(passedOn));
        EXPECT_EQ(KeysOf(inner), Range(1, passedOn * interval));
        if (key % interval == 0) {
          // The batch that was passed on is no longer the transaction's.
          EXPECT_NE(store.CreateWriteBatch(), batch);
          EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.Commit(batch); }), kForeignBatch);
        }
      }
      transaction->Commit();
    }
    EXPECT_EQ(inner.commits, static_cast<int>(kWrites / interval) + 1);
    EXPECT_EQ(KeysOf(store), Range(1, kWrites));
  }
}

TEST_F(WriteCoalescingStoreTest, CommitsAreCountedAcrossTransactions) {
  WriteCoalescingTupleStore store(&inner_, 3);
  {
    auto transaction = store.BeginTransaction();
    Write(store, 1);
    Write(store, 2);
    transaction->Commit();
  }
  EXPECT_EQ(inner_.commits, 1);
  {
    auto transaction = store.BeginTransaction();
    Write(store, 3);  // the third commit of the store
    EXPECT_EQ(inner_.commits, 2);
    EXPECT_EQ(KeysOf(inner_), Range(1, 3));
    transaction->Commit();
  }
  EXPECT_EQ(inner_.commits, 3);
}

TEST_F(WriteCoalescingStoreTest, FlushCommitsTheOpenBatchAndFlushesTheInnerStore) {
  WriteCoalescingTupleStore store(&inner_, 1000);
  store.Flush();
  EXPECT_EQ(inner_.flushes, 0);

  LogCapture log("WriteCoalescingTupleStore");
  {
    auto transaction = store.BeginTransaction();
    Write(store, 1);
    Write(store, 2);
    store.Flush();
    EXPECT_EQ(inner_.commits, 1);
    EXPECT_EQ(inner_.flushes, 1);
    EXPECT_EQ(KeysOf(store), Range(1, 2));
    // The transaction's batch is gone: further writes are refused.
    EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.CreateWriteBatch(); }), kNoTransaction);
    store.Flush();
    EXPECT_EQ(inner_.flushes, 1);
    transaction->Commit();
  }
  // With the batch taken by the flush, the end of the transaction has
  // nothing to commit.
  EXPECT_EQ(inner_.commits, 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, ""), 0);
}

TEST_F(WriteCoalescingStoreTest, ATransactionThatCannotGetABatchDoesNotOpen) {
  WriteCoalescingTupleStore middle(&inner_, 1);
  WriteCoalescingTupleStore store(&middle, 1);
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { static_cast<void>(store.BeginTransaction()); }),
            kNoTransaction);
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.CreateWriteBatch(); }), kNoTransaction);
  EXPECT_TRUE(KeysOf(store).empty());

  // Stacked, the outer store's transaction writes into the middle one's.
  {
    auto below = middle.BeginTransaction();
    auto above = store.BeginTransaction();
    ASSERT_NE(above, nullptr);
    Write(store, 1);
    above->Commit();
    below->Commit();
  }
  EXPECT_EQ(KeysOf(inner_), std::vector<uint32_t>{1});
}

TEST_F(WriteCoalescingStoreTest, AFailedCommitReachesTheCallerAndEndsTheTransaction) {
  WriteCoalescingTupleStore store(&inner_, 1000);
  LogCapture log("WriteCoalescingTupleStore");
  inner_.failCommits = true;
  {
    auto transaction = store.BeginTransaction();
    Write(store, 1);
    EXPECT_EQ(MessageOf<InvalidStateException>([&] { transaction->Commit(); }), std::string("Commit refused"));
    EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.CreateWriteBatch(); }), std::string(kNoTransaction));
  }
  // Reported once, to the caller: the scope's end neither commits again nor
  // logs.
  EXPECT_EQ(inner_.commits, 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, ""), 0);

  inner_.failCommits = false;
  EXPECT_TRUE(KeysOf(store).empty());
  {
    auto transaction = store.BeginTransaction();
    ASSERT_NE(transaction, nullptr);
    Write(store, 3);
    transaction->Commit();
  }
  EXPECT_EQ(KeysOf(store), std::vector<uint32_t>{3});
}

TEST_F(WriteCoalescingStoreTest, AFailedCommitWhileUnwindingIsLoggedAndEndsTheTransaction) {
  WriteCoalescingTupleStore store(&inner_, 1000);
  LogCapture log("WriteCoalescingTupleStore");
  inner_.failCommits = true;
  // The scope's own exception goes on.
  try {
    auto transaction = store.BeginTransaction();
    ASSERT_NE(transaction, nullptr);
    Write(store, 2);
    throw std::runtime_error("procedure failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "procedure failed");
  }
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "Commit refused"), 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "without Commit"), 0);
  inner_.failCommits = false;
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { store.CreateWriteBatch(); }), kNoTransaction);
  EXPECT_TRUE(KeysOf(store).empty());
}

TEST_F(WriteCoalescingStoreTest, AScopeLeftWithoutCommitStillCommitsAndSaysSo) {
  WriteCoalescingTupleStore store(&inner_, 1000);
  LogCapture log("WriteCoalescingTupleStore");
  {
    auto transaction = store.BeginTransaction();
    Write(store, 1);
  }
  EXPECT_EQ(KeysOf(store), std::vector<uint32_t>{1});
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "A high-level write transaction ended without Commit."), 1);
}

TEST_F(WriteCoalescingStoreTest, AZeroCommitIntervalIsRefused) {
  EXPECT_THROW(WriteCoalescingTupleStore(&inner_, 0), InvalidArgumentException);
}

}  // namespace
