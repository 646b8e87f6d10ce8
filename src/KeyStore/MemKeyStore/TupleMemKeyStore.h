// A tuple store held in memory: a MemKeyStore ordered by the tuple order,
// seen through the tuple adapters.
#pragma once

#include <memory>

#include "KeyStore/Common/TupleKeyStore.h"

/// As safe to call from several threads as the MemKeyStore beneath it, which
/// serialises its own operations. Iterators it returns own copies of their
/// entries: they keep nothing of the store alive and do not change when the
/// store changes afterwards.
class TupleMemKeyStore : public TupleKeyStore {
 public:
  TupleMemKeyStore();
  ~TupleMemKeyStore() override;

  TupleMemKeyStore(const TupleMemKeyStore&) = delete;
  TupleMemKeyStore& operator=(const TupleMemKeyStore&) = delete;

  /// A new, empty WriteBatchAdapter over a byte batch of the store.
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  /// Applies the batch as one change; it stays filled. A batch that this
  /// store did not make (or none) throws InvalidArgumentException and
  /// changes nothing.
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  /// A copy of the current entries of the query's range within its limits.
  /// The query's snapshotId is not consulted: the live data is read.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  /// Nothing to make durable.
  void Flush() override;

  /// Removes every entry.
  void DeleteAll();

 private:
  std::unique_ptr<KeyStore> store_;
};
