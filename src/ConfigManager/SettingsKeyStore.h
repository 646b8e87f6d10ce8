// The metadata store's tuple key store as the configuration manager reaches
// it: write batches that one commit applies at once, and iterators over a
// closed range of tuple keys. The metadata-store actor serves this interface
// over its own tuple store; every call is an awaited actor call made from
// the manager's actor (or a blocking one from a plain thread).
//
// The key-store vocabulary of the key stores lives above the configuration
// manager, so the manager names only what it uses, under names of its own.
#pragma once

#include <memory>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

namespace Config {

/// A read of the keys from `firstKey` to `lastKey`, both inclusive, in the
/// store's key order (ConstTuple::Compare, case-sensitive). A copyable value,
/// owning copies of both keys.
struct SettingsRangeQuery {
  SettingsRangeQuery() = default;
  SettingsRangeQuery(const ConstTuple& first, const ConstTuple& last)
      : firstKey(first), lastKey(last) {}
  /// The range of a key-range pair (lower bound first).
  explicit SettingsRangeQuery(const MutableBufferPair& range);
  /// A query for exactly one key.
  static SettingsRangeQuery ForKey(const ConstTuple& key) { return {key, key}; }

  Tuple firstKey;
  Tuple lastKey;
};

/// Puts and deletes collected for one commit. Made by the store it is
/// committed to; filled by one owner; deleting a key that is not stored is
/// no error.
class SettingsWriteBatch {
 public:
  virtual ~SettingsWriteBatch();
  virtual void Put(const ConstTuple& key, const ConstTuple& value) = 0;
  virtual void Delete(const ConstTuple& key) = 0;
};

/// A forward iterator over the entries of a range query, positioned on the
/// first entry. Key and Value are views valid until MoveNext or destruction,
/// and only while IsValid.
class SettingsIterator {
 public:
  virtual ~SettingsIterator();
  virtual bool IsValid() const = 0;
  virtual ConstTuple Key() const = 0;
  virtual ConstTuple Value() const = 0;
  virtual void MoveNext() = 0;
};

/// Operations in slot order. Failures of the store (and of the transport
/// when the store is remote) are exceptions that reach the caller.
class SettingsKeyStore {
 public:
  virtual ~SettingsKeyStore();
  /// A new, empty batch of this store.
  virtual std::shared_ptr<SettingsWriteBatch> CreateWriteBatch() = 0;
  /// Applies every operation of the batch as one change, or none of them.
  virtual void Commit(std::shared_ptr<SettingsWriteBatch> batch) = 0;
  /// The entries of the query's range, ascending.
  virtual std::unique_ptr<SettingsIterator> GetIterator(const SettingsRangeQuery& query) = 0;
};

}  // namespace Config
