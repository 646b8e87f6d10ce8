// Every change of the cache's book-keeping happens inside the cache
// transaction; an operation that leaves early or by an exception must not
// leave it open. The scope begins the transaction when it is made and rolls
// it back at its end unless it was committed.
#pragma once

#include "BlockStore/CacheStore/CacheTransaction.h"

namespace BlockStore {

/// A stack object of one cache operation, on the cache's actor. The cache
/// has one transaction without a nesting depth, so a scope is never opened
/// inside another open scope of the same cache. Failures of the
/// transaction's Begin, Commit and Rollback pass to the caller.
class TransactionScope {
 public:
  /// Begins the transaction (not owned; it must outlive the scope).
  explicit TransactionScope(CacheTransactionBase& transaction);
  /// Rolls back when neither Commit nor Rollback ran.
  ~TransactionScope();

  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;

  /// Commits; a failed commit leaves the scope to roll back at its end.
  void Commit();
  /// Rolls back and warns on the root logger "Cache transaction aborted"
  /// with " due to an unhandled exception." when the scope is being left by
  /// an exception, else ".".
  void Rollback();

 private:
  bool done_ = false;
  CacheTransactionBase& transaction_;
  int uncaughtAtStart_;
};

}  // namespace BlockStore
