#include "KeyStore/V3/VersionedKeyStore/KeyStoreUpdateBatch.h"

#include <cstring>
#include <ostream>

#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/MetadataGC.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

bool IsDeletion(const ConstTuple& key) {
  return key.Get(0).GetUInt8() == static_cast<uint8_t>(RecordKind::Deletion);
}

bool SameBytes(const ConstTuple& a, const ConstTuple& b) {
  return a.DataSize() == b.DataSize() && (a.DataSize() == 0 || std::memcmp(a.Data(), b.Data(), a.DataSize()) == 0);
}

}  // namespace

KeyValueUpdate MakeKeyValueUpdate(const ConstTuple& recordKey, const ConstTuple& value) {
  KeyValueUpdate update;
  const uint8_t kind = recordKey.Get(0).GetUInt8();
  update.operation =
      kind == static_cast<uint8_t>(RecordKind::Deletion) ? KeyStoreOperation::Delete : KeyStoreOperation::Put;
  update.key = Tuple(ConstTuple(recordKey.Get(kind == static_cast<uint8_t>(RecordKind::Tagged) ? 2 : 1)));
  update.value = Tuple(value);
  update.version = GetRecordVersion(recordKey);
  return update;
}

KeyStoreUpdateBatch::KeyStoreUpdateBatch(const Logger* logger, ConsistentKeyStoreBase* store, MetadataGC* collector,
                                         bool rangeMode, bool isHub, const Tuple& gcKeyPattern,
                                         const KeyUpdateHandler& handler)
    : isHub_(isHub),
      gcKeyPattern_(gcKeyPattern),
      logger_(logger),
      store_(store),
      keyVersions_(logger, isHub, store->GetComparator()),
      collector_(collector),
      batch_(store->CreateWriteBatch()),
      rangeMode_(rangeMode),
      handler_(handler) {}

KeyStoreUpdateBatch::~KeyStoreUpdateBatch() = default;

uint64_t KeyStoreUpdateBatch::Process(const VersionVector& versionVector, RawKeyStoreIterator& records,
                                      std::vector<std::optional<Tuple>>* previousValues) {
  uint64_t written = 0;
  for (; records.IsValid(); records.MoveNext()) {
    std::optional<Tuple> previous;
    written += AddUpdate(records.GetKey(), records.GetValue(), versionVector, &previous);
    previousValues->push_back(std::move(previous));
  }
  return written;
}

uint64_t KeyStoreUpdateBatch::AddUpdate(const ConstTuple& key, const ConstTuple& value,
                                        const VersionVector& versionVector, std::optional<Tuple>* previousValue) {
  // The record comes from the peer: it is checked before it is walked.
  const DataRecordKey record = ValidateDataRecord(key, value.GetRange());
  Tuple previousKey;
  if (DeletePreviousVersion(key, value, versionVector, &previousKey, previousValue)) {
    return 0;
  }
  if (handler_) {
    KeyUpdateInfo info;
    info.previousKey = previousKey;
    if (previousValue->has_value()) {
      info.previousValue = **previousValue;
    }
    info.key = key;
    info.value = value;
    info.operation = record.kind == RecordKind::Deletion ? KeyStoreOperation::Delete : KeyStoreOperation::Put;
    handler_(info, batch_.get());
  }
  if (record.kind == RecordKind::Deletion && collector_ != nullptr && collector_->DropIncomingDeletionRecord(key)) {
    return 0;
  }
  batch_->Put(key.GetRange(), value.GetRange(), std::nullopt);
  const Tuple index = MakeIndexKey(record);
  const char operation = IndexValueByte(record.operation);
  batch_->Put(index.GetRange(), MemRange(&operation, 1), std::nullopt);
  return 1;
}

bool KeyStoreUpdateBatch::DeletePreviousVersion(const ConstTuple& key, const ConstTuple& value,
                                                const VersionVector& versionVector, Tuple* previousKey,
                                                std::optional<Tuple>* previousValue) {
  if (key.Get(0).GetUInt8() == static_cast<uint8_t>(RecordKind::Tagged)) {
    return false;
  }
  bool skip = false;
  keyVersions_.ProcessPreviousVersion(
      ConstTuple(key.Get(1)), store_, batch_.get(),
      [&](const ConstTuple& ours, const ConstTuple& ourValue, bool hasDuplicates) {
        skip = IsOutdated(ours, ourValue, key, value, versionVector);
        if (skip) {
          return false;
        }
        if (hasDuplicates) {
          ORVIK_LOG_WARNING(*logger_, "Incoming key " << key.ToString() << " had previous version duplicates!");
        }
        *previousValue = Tuple(ourValue);
        *previousKey = Tuple(ours);
        return true;
      });
  return skip;
}

bool KeyStoreUpdateBatch::IsOutdated(const ConstTuple& ours, const ConstTuple& ourValue, const ConstTuple& theirs,
                                     const ConstTuple& theirValue, const VersionVector& versionVector) {
  const bool oursDeleted = IsDeletion(ours);
  const bool theirsDeleted = IsDeletion(theirs);
  if (oursDeleted && theirsDeleted) {
    return false;
  }
  const bool sameValue = !oursDeleted && !theirsDeleted && SameBytes(ourValue, theirValue);
  const Version ourVersion = ours.Get(2).GetVersion();
  if (versionVector.GetCounterOf(ourVersion.GetNodeId()) < ourVersion.GetCounter()) {
    if (rangeMode_) {
      return true;
    }
    if (!sameValue) {
      conflicts_.emplace_back(MakeKeyValueUpdate(ours, ourValue), MakeKeyValueUpdate(theirs, theirValue));
      return true;
    }
  }
  if (isHub_ && !rangeMode_) {
    const ConstTuple userKey(ours.Get(1));
    const uint64_t patternSize = gcKeyPattern_.Size();
    if (patternSize > 0 && userKey.Size() >= patternSize &&
        ConstTuple::Compare(userKey.SubTuple(0, patternSize), gcKeyPattern_, true) == 0) {
      if (sameValue) {
        return false;
      }
      conflicts_.emplace_back(MakeKeyValueUpdate(ours, ourValue), MakeKeyValueUpdate(theirs, theirValue));
      return true;
    }
  }
  return false;
}

void KeyStoreUpdateBatch::MoveUpdates(ConsistentWriteBatchBase* target) const {
  batch_->Visit([&](KeyStoreOperation operation, MemRange key, OptionalValue value, OptionalValue previous) {
    if (operation == KeyStoreOperation::Put) {
      target->Put(key, value.value_or(MemRange()), previous);
    } else {
      target->Delete(key, previous.value_or(MemRange()));
    }
  });
}

std::ostream& operator<<(std::ostream& stream, const KeyStoreUpdateBatch& batch) {
  stream << "Update batch commit:" << std::endl << "{" << std::endl;
  batch.GetBatch()->Visit([&](KeyStoreOperation operation, MemRange key, OptionalValue, OptionalValue) {
    stream << "Commiting " << (operation == KeyStoreOperation::Put ? "put" : "delete") << ConstTuple(key).ToString()
           << std::endl;
  });
  return stream << "}" << std::endl;
}

}  // namespace V3
