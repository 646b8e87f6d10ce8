#include "KeyStore/V3/SnapshotKeyStore/SnapshotManager.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/SnapshotValidator.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

std::vector<uint32_t> SnapshotManager::GetSnapshotIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(snapshots_.size());
  for (const SnapshotInfo& info : snapshots_) {
    ids.push_back(info.id);
  }
  return ids;
}

std::vector<uint32_t> SnapshotManager::GetSnapshotChain(uint32_t snapshotId) const {
  std::vector<uint32_t> chain;
  auto& list = const_cast<SnapshotList&>(snapshots_);
  for (auto it = FindSnapshotById(snapshotId, list); it != list.end(); ++it) {
    chain.push_back(it->id);
  }
  return chain;
}

VersionVector SnapshotManager::GetSnapshotVersion(uint32_t snapshotId) const {
  auto& list = const_cast<SnapshotList&>(snapshots_);
  const auto found = FindSnapshotById(snapshotId, list);
  if (found == list.end()) {
    ORVIK_THROW(SnapshotDoesNotExistException("Snapshot does not exist", snapshotId));
  }
  return found->version;
}

void SnapshotManager::DeleteSnapshotRange(ConsistentKeyStoreBase& store, uint32_t snapshotId, const OnKey& onKey,
                                          const AfterBatch& afterBatch) {
  Tuple begin;
  begin.Append(TupleElement(kPhysicalSnapshotKeySpace)).Append(TupleElement(snapshotId)).Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement(kPhysicalSnapshotKeySpace)).Append(TupleElement(snapshotId)).Append(TupleElement::Max());
  const KeyRange range(begin.GetRange(), end.GetRange());

  std::unique_ptr<KeyStoreIterator> keys = store.GetIterator(range);
  std::shared_ptr<ConsistentWriteBatchBase> batch = store.CreateWriteBatch();
  while (keys->IsValid()) {
    const Tuple key{ConstTuple(keys->Key())};
    const MemRange value = keys->Value();
    onKey(*batch, key, ConstTuple(value));
    batch->Delete(key.GetRange(), value);
    // The stored key is a tagged record whose tag is the snapshot id; its
    // index entry goes in the same batch so neither outlives the other.
    const DataRecordKey record = ParseDataRecordKey(key);
    const Tuple indexKey = MakeIndexKey(record);
    const char indexValue = IndexValueByte(record.operation);
    batch->Delete(indexKey.GetRange(), MemRange(&indexValue, 1));
    if (batch->Size() >= deleteBatchSize_) {
      store.CommitWrites(std::move(batch));
      batch = store.CreateWriteBatch();
      afterBatch();
      keys = store.GetIterator(range);
    } else {
      keys->MoveNext();
    }
  }
  store.CommitWrites(std::move(batch));
  afterBatch();
}

}  // namespace V3
