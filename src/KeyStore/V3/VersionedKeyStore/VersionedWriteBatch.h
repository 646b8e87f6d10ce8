// The tuple write batch of the versioned key store. Callers put and delete
// user keys as with any tuple batch; at commit the store hands the batch its
// commit version and the batch turns every buffered change into versioned
// records in one consistent write batch: the key's previous record and its
// index entry are removed, the new value or deletion record and its index
// entry are written, and the creation version is carried over.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <memory_resource>
#include <optional>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/KeyComparator.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyVersionsHelper.h"

namespace V3 {

class ConsistentKeyStoreBase;
class ConsistentWriteBatchBase;

/// One key change as a batch writes it, handed to update handlers. The views
/// point into the batch and are valid during the handler call only.
struct KeyUpdateInfo {
  ConstTuple previousKey;              ///< previous data-record key; empty when none
  std::optional<Tuple> previousValue;  ///< previous record's value; empty tuple when none
  ConstTuple key;                      ///< the data-record key written
  ConstTuple value;                    ///< the value written; empty for a delete
  KeyStoreOperation operation = KeyStoreOperation::Put;
  Version version;  ///< the commit version
};

/// May add writes of its own to the batch; they commit with the change. It
/// must not commit to the store itself: the batch is built against the store
/// as it stood when the commit began.
using KeyUpdateHandler = std::function<void(const KeyUpdateInfo&, ConsistentWriteBatchBase*)>;

/// Buffers one entry per user key in the store's key order. Created by the
/// store's CreateWriteBatch, committed once by its Commit. Not synchronised:
/// one caller at a time (the key-store actor).
class VersionedWriteBatch : public TupleWriteBatch {
 public:
  /// The logger and the store must outlive the batch. `checkDuplicates`
  /// repairs duplicate stored versions (the hub's store); `mergeWildcards`
  /// lets __any__ and __any_suffix__ elements of a put keep the previous
  /// value's elements. The handler is copied; it may be empty.
  VersionedWriteBatch(const Logger* logger, ConsistentKeyStoreBase* store, bool checkDuplicates, bool mergeWildcards,
                      const KeyUpdateHandler& handler);
  ~VersionedWriteBatch() override;

  /// Replaces any earlier entry of the key.
  void Put(const ConstTuple& key, const ConstTuple& value) override;
  /// Turns the key's entry (or a new one) into a delete.
  void Delete(const ConstTuple& key) override;
  /// (operation, user key, value) per entry in key order; empty value for a
  /// delete.
  void Visit(const Visitor& visitor) override;
  size_t GetSize() override;
  void RegisterCacheRange(const TupleRange&) override {}
  void DeleteCacheRange(const TupleRange&) override {}
  /// Throws NotImplementedException: the versioned batch deletes keys only.
  void DeleteRange(const TupleRange& range) override;
  void DropLocalRange(const TupleRange&) override {}

  /// Writes every entry as records of `version` into the consistent batch:
  /// deletes first, then puts, each in key order; the handler is called per
  /// change. An exception leaves at once; the consistent batch must then not
  /// be committed.
  void WriteRecords(const Version& version);
  /// Deletes the key's stored record and index entry in the consistent
  /// batch, copying the record's key and value into the two tuples; returns
  /// its creation version, nil when the key has no stored record.
  Version RemovePreviousVersion(const ConstTuple& userKey, KeyStoreOperation operation, Tuple* previousKey,
                                Tuple* previousValue);
  /// The batch that receives the records.
  const std::shared_ptr<ConsistentWriteBatchBase>& GetConsistentBatch() const { return batch_; }

  /// The previous value with the wildcard elements of the new value
  /// resolved against it. A new value that is no well-formed tuple (bare
  /// bytes, which this key stack's formats store too) has no elements to
  /// resolve and is the result as it is; so is any value over a previous one
  /// that is no tuple.
  static Tuple MergeWildcards(const ConstTuple& previous, const ConstTuple& value);

 private:
  // One change; key and value bytes live in the arena. A delete has no
  // value.
  struct Entry {
    MemRange key;
    MemRange value;
    bool put = false;
  };

  ConstTuple ValueOf(const Entry& entry) const { return ConstTuple(entry.value.Data(), entry.value.Size()); }
  MemRange Copy(MemRange bytes);
  void Add(const ConstTuple& key, const ConstTuple* value);
  // Brings the entries into key order with one entry per key, the latest
  // change of each.
  void Settle();
  // `knownAbsent`: the key has no stored version, so none is looked up. A
  // put's value is replaced by its merge with the previous value when
  // wildcards are merged.
  void WriteChange(Entry& entry, bool knownAbsent);
  // Returns the data key written; it stays until the next call.
  const Tuple& PutNewVersion(const ConstTuple& userKey, const ConstTuple* value, const Version& creation);

  const Logger* logger_;
  ConsistentKeyStoreBase* store_;
  KeyVersionsHelper keyVersions_;
  std::shared_ptr<ConsistentWriteBatchBase> batch_;
  KeyUpdateHandler handler_;
  Version commitVersion_;
  // The record keys being written: their buffers serve every change.
  Tuple dataKey_;
  Tuple indexKey_;
  std::shared_ptr<KeyComparator> comparator_;
  // The entries' keys and values: a batch lives for one commit, so they come
  // from one growing arena instead of heap blocks per key.
  std::pmr::monotonic_buffer_resource arena_;
  // In the order the caller made the changes; the first `settled_` are in
  // key order with one entry per key. Callers mostly change keys in key
  // order, so a change is appended after one comparison and the entries
  // stay settled; anything else is sorted in once when the entries are read.
  std::vector<Entry> entries_;
  size_t settled_ = 0;
  bool mergeWildcards_;
};

/// "Versioned write batch commit:", "{", one "Committing put|delete<key>"
/// line per entry of the consistent batch, "}".
std::ostream& operator<<(std::ostream& stream, const VersionedWriteBatch& batch);

}  // namespace V3
