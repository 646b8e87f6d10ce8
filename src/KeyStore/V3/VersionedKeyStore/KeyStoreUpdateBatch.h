// Applying one group of incoming records (one remote transaction, or all
// records of a range apply): each record replaces the local record of its
// user key, unless the local record is a change the peer did not know, in
// which case the two conflict and the record is held back. Everything goes
// into a private consistent batch that the caller moves into its own batch
// only when the group had no conflict.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "Common/Kelsum/VersionVector.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyValueUpdate.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreIterators.h"
#include "KeyStore/V3/VersionedKeyStore/KeyVersionsHelper.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedWriteBatch.h"

namespace V3 {

class ConsistentKeyStoreBase;
class ConsistentWriteBatchBase;
class MetadataGC;

/// A KeyValueUpdate of a record key (value, deletion, tagged or index) and
/// its value. The key must have passed ValidateDataRecord or be the store's
/// own.
KeyValueUpdate MakeKeyValueUpdate(const ConstTuple& recordKey, const ConstTuple& value);

/// Lives for one group. Not synchronised: one caller (the key-store actor).
class KeyStoreUpdateBatch {
 public:
  /// The logger, store and collector (may be null) must outlive the batch.
  KeyStoreUpdateBatch(const Logger* logger, ConsistentKeyStoreBase* store, MetadataGC* collector, bool rangeMode,
                      bool isHub, const Tuple& gcKeyPattern, const KeyUpdateHandler& handler);
  ~KeyStoreUpdateBatch();

  /// Applies every record of the iterator against `versionVector` (what the
  /// records are complete up to) into the private batch; appends per record
  /// the local value it replaced, if any. Returns the records written.
  /// Incoming records are checked first: a malformed key or value throws
  /// InvalidArgumentException and nothing of the group is applied.
  uint64_t Process(const VersionVector& versionVector, RawKeyStoreIterator& records,
                   std::vector<std::optional<Tuple>>* previousValues);
  /// 1 when the record was written, 0 when skipped.
  uint64_t AddUpdate(const ConstTuple& key, const ConstTuple& value, const VersionVector& versionVector,
                     std::optional<Tuple>* previousValue);
  /// Replays the private batch's operations into the target.
  void MoveUpdates(ConsistentWriteBatchBase* target) const;

  /// (ours, theirs) per conflict found.
  const TransactionConflicts& GetConflicts() const { return conflicts_; }
  const std::shared_ptr<ConsistentWriteBatchBase>& GetBatch() const { return batch_; }

 private:
  bool DeletePreviousVersion(const ConstTuple& key, const ConstTuple& value, const VersionVector& versionVector,
                             Tuple* previousKey, std::optional<Tuple>* previousValue);
  bool IsOutdated(const ConstTuple& ours, const ConstTuple& ourValue, const ConstTuple& theirs,
                  const ConstTuple& theirValue, const VersionVector& versionVector);

  bool isHub_;
  Tuple gcKeyPattern_;
  const Logger* logger_;
  ConsistentKeyStoreBase* store_;
  KeyVersionsHelper keyVersions_;
  MetadataGC* collector_;
  std::shared_ptr<ConsistentWriteBatchBase> batch_;
  bool rangeMode_;
  KeyUpdateHandler handler_;
  TransactionConflicts conflicts_;
};

/// "Update batch commit:", "{", one "Commiting put|delete<key>" per
/// operation, "}".
std::ostream& operator<<(std::ostream& stream, const KeyStoreUpdateBatch& batch);

}  // namespace V3
