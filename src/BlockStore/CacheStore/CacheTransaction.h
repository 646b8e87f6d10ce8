// One cache operation changes records of several book-keeping components and
// their in-memory totals at once. The cache transaction makes both
// all-or-nothing: the records collect in the transaction key store until
// Commit writes them in one batch, and the totals are listeners that save
// their value at Begin and put it back at Rollback.
#pragma once

#include <limits>
#include <memory>
#include <vector>

namespace BlockStore {

/// What the cache engine drives: Begin, then exactly one of Commit or
/// Rollback. Transactions do not nest.
class CacheTransactionBase {
 public:
  virtual ~CacheTransactionBase() = default;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
};

/// Called synchronously at each step of the cache transaction.
class CacheTransactionListener {
 public:
  virtual ~CacheTransactionListener() = default;
  virtual void OnBegin() = 0;
  virtual void OnCommit() = 0;
  virtual void OnRollback() = 0;
};

/// What the book-keeping components use: they register their totals.
/// Listeners are not owned; an owner removes its listeners before they die.
class CacheTransactionContext {
 public:
  virtual ~CacheTransactionContext() = default;
  /// Appends the listener (the same one may appear more than once); inside
  /// an open transaction its OnBegin runs at once, so that it takes part in
  /// the transaction's end.
  virtual void AddListener(CacheTransactionListener* listener) = 0;
  /// Removes every entry of the listener; no hook runs.
  virtual void RemoveListener(CacheTransactionListener* listener) = 0;
  virtual void ClearListeners() = 0;
};

/// The listener bookkeeping and the order of the steps; the concrete
/// transaction supplies what happens to the records. Owner actor only.
class NotifyingCacheTransaction : public CacheTransactionBase, public CacheTransactionContext {
 public:
  /// Active, then DoBegin, then each listener's OnBegin in list order.
  void Begin() override;
  /// Inactive, then DoCommit, then each OnCommit; when DoCommit throws, no
  /// listener hears of it and the exception leaves.
  void Commit() override;
  /// Inactive, then DoRollback, then each OnRollback.
  void Rollback() override;
  void AddListener(CacheTransactionListener* listener) override;
  void RemoveListener(CacheTransactionListener* listener) override;
  void ClearListeners() override;

  bool IsActive() const { return active_; }

 protected:
  virtual void DoBegin() = 0;
  virtual void DoCommit() = 0;
  virtual void DoRollback() = 0;

 private:
  std::vector<CacheTransactionListener*> listeners_;
  bool active_ = false;
};

}  // namespace BlockStore

class TransactionKeyStore;

namespace BlockStore {

/// The one transaction of a cache, over its transaction key store.
/// Destroying it neither commits nor rolls back.
class CacheTransaction : public NotifyingCacheTransaction {
 public:
  explicit CacheTransaction(std::shared_ptr<TransactionKeyStore> keyStore);
  ~CacheTransaction() override;

 protected:
  /// A new batch of the store beneath becomes the pending batch.
  void DoBegin() override;
  /// Every held change, in key order and in its last state, goes into the
  /// pending batch, which the store beneath commits in one write; then the
  /// changes and the batch are dropped. When the commit throws, both stay.
  void DoCommit() override;
  /// Drops the held changes and the pending batch; nothing reaches the store.
  void DoRollback() override;

 private:
  std::shared_ptr<TransactionKeyStore> keyStore_;
};

/// An in-memory total of a book-keeping component that the transaction
/// restores on rollback. The owner reads and changes `value` directly; the
/// transaction touches it only on rollback. `saved` is the largest value of T
/// while nothing is saved.
template <typename T>
class TransactionalCounter : public CacheTransactionListener {
 public:
  static constexpr T kNothingSaved = std::numeric_limits<T>::max();

  void OnBegin() override { saved = value; }
  void OnCommit() override { saved = kNothingSaved; }
  void OnRollback() override {
    value = saved;
    saved = kNothingSaved;
  }

  T value = 0;
  T saved = kNothingSaved;
};

extern template class TransactionalCounter<long>;
extern template class TransactionalCounter<unsigned long>;

}  // namespace BlockStore
