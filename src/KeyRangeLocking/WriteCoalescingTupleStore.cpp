#include "KeyRangeLocking/WriteCoalescingTupleStore.h"

#include <exception>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

namespace {

const Logger& StoreLogger() {
  static const Logger logger("WriteCoalescingTupleStore");
  return logger;
}

}  // namespace

WriteCoalescingTupleStore::AutoCommitTransaction::AutoCommitTransaction(WriteCoalescingTupleStore* store)
    : store_(store), uncaughtAtStart_(std::uncaught_exceptions()) {
  // Assigned only once the inner store has made the batch, so a failure
  // leaves the store as it was.
  store_->currentBatch_ = store_->inner_->CreateWriteBatch();
}

WriteCoalescingTupleStore::AutoCommitTransaction::~AutoCommitTransaction() {
  if (ended_) {
    return;
  }
  if (std::uncaught_exceptions() <= uncaughtAtStart_) {
    ORVIK_LOG_ERROR(StoreLogger(), "A high-level write transaction ended without Commit.");
  }
  // A destructor cannot hand the failure to anyone: the writes are lost
  // either way, so the log must say so.
  try {
    Commit();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(StoreLogger(), "Committing the high-level write transaction failed: " << GetExceptionMessage(e));
  } catch (...) {
    ORVIK_LOG_ERROR(StoreLogger(), "Committing the high-level write transaction failed: unknown exception");
  }
}

void WriteCoalescingTupleStore::AutoCommitTransaction::Commit() {
  if (ended_) {
    return;
  }
  ended_ = true;
  // Taken out first: the store must not stay in a transaction that nobody
  // will end, whatever the inner store does.
  std::shared_ptr<TupleWriteBatch> batch = std::move(store_->currentBatch_);
  store_->currentBatch_.reset();
  if (batch) {
    store_->inner_->Commit(std::move(batch));
  }
}

WriteCoalescingTupleStore::WriteCoalescingTupleStore(TupleKeyStore* inner, uint64_t commitsPerInnerCommit)
    : inner_(inner), commitsPerInnerCommit_(commitsPerInnerCommit) {
  if (commitsPerInnerCommit_ == 0) {
    ORVIK_THROW(InvalidArgumentException("The commit interval must be at least 1."));
  }
}

WriteCoalescingTupleStore::~WriteCoalescingTupleStore() = default;

std::unique_ptr<WriteCoalescingTupleStore::TransactionBase> WriteCoalescingTupleStore::BeginTransaction() {
  if (currentBatch_) {
    return nullptr;
  }
  return std::make_unique<AutoCommitTransaction>(this);
}

std::shared_ptr<TupleWriteBatch> WriteCoalescingTupleStore::CreateWriteBatch() const {
  if (!currentBatch_) {
    ORVIK_THROW(AssertionFailedException("Cannot create a write batch without a high-level write transaction."));
  }
  return currentBatch_;
}

void WriteCoalescingTupleStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  if (!currentBatch_ || batch != currentBatch_) {
    ORVIK_THROW(AssertionFailedException(
        "Trying to commit a write batch outside the current high-level write transaction."));
  }
  ++commitCount_;
  if (commitCount_ % commitsPerInnerCommit_ == 0) {
    inner_->Commit(currentBatch_);
    currentBatch_ = inner_->CreateWriteBatch();
  }
}

std::unique_ptr<IteratorBase<ConstTuple>> WriteCoalescingTupleStore::GetIterator(const KeyRangeQuery& query) const {
  if (currentBatch_) {
    ORVIK_THROW(AssertionFailedException("Read not supported during high-level write transaction."));
  }
  return inner_->GetIterator(query);
}

void WriteCoalescingTupleStore::Flush() {
  if (!currentBatch_) {
    return;
  }
  inner_->Commit(currentBatch_);
  currentBatch_.reset();
  inner_->Flush();
}
