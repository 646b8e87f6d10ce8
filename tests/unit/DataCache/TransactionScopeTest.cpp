/*
 * Exercises how a cache transaction ends when the scope object guarding it is left by commit,
 * exception, early return, failed commit or explicit rollback. Each test opens a scope on the
 * fixture's transaction, writes a record and raises a counter through one helper, then leaves the
 * scope. The checks afterwards compare the key store, the counter and the captured log, which must
 * agree on whether the operation happened.
 */
#include "BlockStore/DataCache/TransactionScope.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStoreTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"

namespace {

using BlockStore::CacheTransaction;
using BlockStore::TransactionalCounter;
using BlockStore::TransactionScope;
using keystore_test::Bytes;
using keystore_test::TupleBytes;

// Common start of both abort wordings, so a count of zero rules out either one.
constexpr const char* kAborted = "Cache transaction aborted";

std::string K(const std::string& name) { return TupleBytes({TupleElement(name)}); }

// A cache transaction over a real LMDB page index, with one total.
class TransactionScopeTest : public ::testing::Test {
 public:
  TransactionScopeTest()
      : keyStore_(std::make_shared<TransactionKeyStore>([this](PersistentKeyStore::ResourcePolicy policy) {
          auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                                   LMDBStore::kDefaultEnvironmentFlags, nullptr);
          store->Open(dir_.Path(), policy);
          return store;
        })),
        transaction_(keyStore_) {
    // The counter is declared after the transaction and so destroyed before it; the destructor
    // therefore clears the listeners while both still exist.
    transaction_.AddListener(&total_);
  }
  ~TransactionScopeTest() override { transaction_.ClearListeners(); }

  // Asks the underlying store directly instead of going through the transactional wrapper.
  bool Stored(const std::string& name) { return keyStore_->GetStore()->Exists(Bytes(K(name)), nullptr); }

  // One cache operation: a record and the total change together.
  void Change(const std::string& name) {
    keyStore_->Put(Bytes(K(name)), Bytes("v"));
    total_.value += 1;
  }

  // Declared first, so the directory exists before the store factory can use its path and outlives
  // the store opened in it.
  TempDir dir_;
  std::shared_ptr<TransactionKeyStore> keyStore_;
  CacheTransaction transaction_;
  TransactionalCounter<unsigned long> total_;
  LogCapture root_{""};
};

TEST_F(TransactionScopeTest, ACommittedScopeEndsWithoutRollingBack) {
  {
    TransactionScope scope(transaction_);
    EXPECT_TRUE(transaction_.IsActive());
    Change("k");
    scope.Commit();
  }
  EXPECT_TRUE(Stored("k"));
  EXPECT_EQ(total_.value, 1u);
  EXPECT_EQ(root_.Count(kAborted), 0) << root_.Joined();
}

TEST_F(TransactionScopeTest, AnExceptionRollsBackWithItsOwnWording) {
  EXPECT_THROW(
      {
        TransactionScope scope(transaction_);
        Change("k");
        throw std::runtime_error("operation failed");
      },
      std::runtime_error);
  EXPECT_FALSE(Stored("k"));
  EXPECT_FALSE(keyStore_->Exists(Bytes(K("k")), nullptr));
  EXPECT_EQ(total_.value, 0u);
  EXPECT_EQ(root_.Count(4, "Cache transaction aborted due to an unhandled exception."), 1) << root_.Joined();
}

TEST_F(TransactionScopeTest, AnEarlyReturnRollsBackWithThePlainWording) {
  // The lambda supplies a function to return from, so the scope ends with neither a commit nor an
  // exception.
  [this] {
    TransactionScope scope(transaction_);
    Change("k");
  }();
  EXPECT_FALSE(keyStore_->Exists(Bytes(K("k")), nullptr));
  EXPECT_EQ(total_.value, 0u);
  EXPECT_EQ(root_.Count(4, "Cache transaction aborted."), 1) << root_.Joined();
  EXPECT_EQ(root_.Count("unhandled"), 0);
}

// Opens, uses and leaves a scope normally while an unrelated exception
// unwinds the stack around it.
struct ScopeDuringUnwinding {
  TransactionScopeTest* test;
  // Runs while the outer exception is in flight, so nothing may escape from here: a second
  // exception leaving a destructor during unwinding terminates the process.
  ~ScopeDuringUnwinding() {
    TransactionScope scope(test->transaction_);
    test->Change("k");
  }
};

TEST_F(TransactionScopeTest, AScopeOpenedDuringUnwindingReportsThePlainWording) {
  try {
    // Must be constructed before the throw, so that unwinding destroys it. An exception is then in
    // flight both when the scope opens and when it closes, so merely asking whether one exists
    // would give the wrong wording.
    ScopeDuringUnwinding unwinding{this};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(total_.value, 0u);
  EXPECT_EQ(root_.Count("Cache transaction aborted."), 1) << root_.Joined();
  EXPECT_EQ(root_.Count("unhandled"), 0);
}

TEST_F(TransactionScopeTest, AFailedCommitIsRolledBackAtTheScopesEnd) {
  EXPECT_THROW(
      {
        TransactionScope scope(transaction_);
        Change("k");
        // LMDB refuses a key above its limit when the batch commits.
        Change(std::string(4096, 'x'));
        scope.Commit();
      },
      std::invalid_argument);
  EXPECT_FALSE(transaction_.IsActive());
  // The valid record shared the transaction with the oversized key, so it must be gone too, and
  // the counter drops from 2 back to 0.
  EXPECT_FALSE(keyStore_->Exists(Bytes(K("k")), nullptr));
  EXPECT_EQ(total_.value, 0u);
  EXPECT_EQ(root_.Count("Cache transaction aborted due to an unhandled exception."), 1) << root_.Joined();
}

TEST_F(TransactionScopeTest, CommitAndRollbackAreProfiledWhenProfilingIsOn) {
  SetProfilingEnabled(true);
  Profiler& commits = ProfilerRegistry::Instance().GetProfiler("BlockStore::TransactionScope::Commit");
  Profiler& rollbacks = ProfilerRegistry::Instance().GetProfiler("BlockStore::TransactionScope::Rollback");
  // The profilers come from a shared registry and may already hold counts, so only the differences
  // are checked.
  const uint64_t commitsBefore = commits.GetCount();
  const uint64_t rollbacksBefore = rollbacks.GetCount();
  {
    TransactionScope scope(transaction_);
    scope.Commit();
  }
  {
    TransactionScope scope(transaction_);
    scope.Rollback();
  }
  SetProfilingEnabled(false);
  EXPECT_EQ(commits.GetCount() - commitsBefore, 1u);
  // Exactly one: the committed scope adds no rollback when it ends, and the explicit rollback is
  // not counted again by its scope's destructor.
  EXPECT_EQ(rollbacks.GetCount() - rollbacksBefore, 1u);
}

}  // namespace
