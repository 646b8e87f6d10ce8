// The tuple-keyed store: an ordered store whose keys and values are encoded
// tuples. Served by in-memory stores, by the metadata stores and by wrappers
// that put a store living in an actor behind an ordinary object.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/Common/TupleRange.h"

/// Pending tuple puts and deletes, applied by one TupleKeyStore::Commit.
/// One thread fills a batch at a time.
class TupleWriteBatch {
 public:
  /// (operation, key, value); a delete passes an empty value. The views are
  /// valid only while the visitor runs.
  using Visitor = std::function<void(KeyStoreOperation, const ConstTuple&, const ConstTuple&)>;

  virtual ~TupleWriteBatch() = default;

  virtual void Put(const ConstTuple& key, const ConstTuple& value) = 0;
  virtual void Delete(const ConstTuple& key) = 0;
  /// Calls the visitor once per recorded key, in key order.
  virtual void Visit(const Visitor& visitor) = 0;
  /// The number of keys with a recorded entry.
  virtual size_t GetSize() = 0;
  /// Cache ranges to register or to delete when the batch commits; only the
  /// metadata store's batch records them, every other batch ignores them.
  virtual void RegisterCacheRange(const TupleRange& range) = 0;
  virtual void DeleteCacheRange(const TupleRange& range) = 0;
  /// Every record whose key lies in the range is deleted at commit, also
  /// those this copy of the data never held: the metadata store's batch
  /// carries the range to the hub, which deletes it there as a range. Keys
  /// the batch itself puts or deletes keep their entries. Batches of stores
  /// that cannot delete by range throw NotImplementedException.
  virtual void DeleteRange(const TupleRange& range) = 0;
  /// The records of the range leave this store's copy only, at commit:
  /// nothing of it reaches the hub or the other clients. For what another
  /// client deleted already. Only the metadata store's batch with a cache
  /// keeps a copy to drop from; every other batch ignores the call.
  virtual void DropLocalRange(const TupleRange& range) = 0;
  /// A new, empty batch of this one's kind where making one takes nothing
  /// of its store, else null: a store that lives in an actor is then asked
  /// for its first batch only, and its wrappers make the later ones
  /// themselves (AwaitingTupleKeyStore.h).
  virtual std::shared_ptr<TupleWriteBatch> NewEmpty() const { return nullptr; }
};

class TupleKeyStore {
 public:
  virtual ~TupleKeyStore() = default;

  /// A batch of this store's own kind to fill and commit.
  virtual std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const = 0;
  /// Applies every entry of the batch as one change. The batch must come from
  /// this store's CreateWriteBatch.
  virtual void Commit(std::shared_ptr<TupleWriteBatch> batch) = 0;
  /// The entries of the query's range, ascending, within its limits,
  /// positioned on the first one.
  virtual std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const = 0;
  /// Makes committed changes durable where the store has a disk or pending
  /// work.
  virtual void Flush() = 0;
};
