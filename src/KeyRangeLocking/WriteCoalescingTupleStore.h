// A tuple store that gathers the writes of a high-level write transaction
// into one batch of an inner store, so that the many small commits of a
// stored procedure reach the inner store as a few large ones.
#pragma once

#include <cstdint>
#include <memory>

#include "KeyStore/Common/TupleKeyStore.h"

/// While a transaction (BeginTransaction) is open, every CreateWriteBatch
/// hands out the same current batch of the inner store, and Commit only
/// counts: every N-th commit passes the batch on to the inner store and
/// starts a new one; the rest is committed when the transaction ends. Reads
/// are refused meanwhile, since they could not see the pending writes.
/// Without an open transaction, writes are refused and reads go to the inner
/// store.
///
/// Used by one actor at a time; takes no locks.
class WriteCoalescingTupleStore : public TupleKeyStore {
 public:
  /// The scope of a high-level write transaction; destroying it ends the
  /// transaction.
  class TransactionBase {
   public:
    virtual ~TransactionBase() = default;
    /// Ends the transaction by committing its writes; a failure reaches the
    /// caller. The normal end of every transaction.
    virtual void Commit() = 0;
  };

  /// Opens a transaction on construction. Commit ends it; a scope left by an
  /// exception commits the writes made so far on destruction: there is no
  /// rollback.
  class AutoCommitTransaction : public TransactionBase {
   public:
    /// Installs a new batch of the inner store as the store's current batch
    /// (releasing any previous one). A failure of the inner store leaves
    /// the store unchanged and no transaction open.
    explicit AutoCommitTransaction(WriteCoalescingTupleStore* store);
    /// Without an earlier Commit: commits as Commit does, logging a failure
    /// at error level instead of throwing (the writes are lost then). Meant
    /// for a scope left by an exception; a scope left normally without
    /// Commit is a caller's fault, logged at error level as well (its
    /// writes are still committed).
    ~AutoCommitTransaction() override;

    /// Commits the current batch to the inner store (nothing to commit when
    /// a Flush took the batch already) and ends the transaction, also when
    /// the inner store fails: its exception passes on, the writes not yet
    /// passed on are lost. A second call does nothing.
    void Commit() override;

    AutoCommitTransaction(const AutoCommitTransaction&) = delete;
    AutoCommitTransaction& operator=(const AutoCommitTransaction&) = delete;

   private:
    WriteCoalescingTupleStore* store_;  // not owned; outlives the transaction
    // Exceptions in flight when the transaction began: more of them at the
    // destruction mean the scope is unwinding.
    int uncaughtAtStart_;
    bool ended_ = false;
  };

  /// `inner` is not owned and must outlive the store. Every
  /// `commitsPerInnerCommit`-th Commit passes the batch on; it must be at
  /// least 1 (InvalidArgumentException otherwise).
  WriteCoalescingTupleStore(TupleKeyStore* inner, uint64_t commitsPerInnerCommit);
  ~WriteCoalescingTupleStore() override;

  WriteCoalescingTupleStore(const WriteCoalescingTupleStore&) = delete;
  WriteCoalescingTupleStore& operator=(const WriteCoalescingTupleStore&) = delete;

  /// A new AutoCommitTransaction, or an empty pointer when a transaction is
  /// open already: the caller's writes then join that one and are committed
  /// when it ends.
  [[nodiscard]] std::unique_ptr<TransactionBase> BeginTransaction();

  /// The current batch. Throws AssertionFailedException "Cannot create a
  /// write batch without a high-level write transaction." when none is open.
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  /// Counts the commit of the current batch; see the class comment. Any
  /// other batch throws AssertionFailedException "Trying to commit a write
  /// batch outside the current high-level write transaction.".
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  /// Throws AssertionFailedException "Read not supported during high-level
  /// write transaction." while a transaction is open; otherwise reads the
  /// inner store.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  /// With a current batch: commits it to the inner store, clears it and
  /// flushes the inner store; writes of the open transaction are refused
  /// from then on. Without one: nothing.
  void Flush() override;

 private:
  TupleKeyStore* inner_;  // not owned
  // Set while a transaction is open, until a Flush commits it early.
  std::shared_ptr<TupleWriteBatch> currentBatch_;
  uint64_t commitsPerInnerCommit_;
  uint64_t commitCount_ = 0;
};
