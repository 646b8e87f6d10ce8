#include <memory>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/MetadataGC.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

constexpr uint64_t kEntriesPerBatch = 5000;

bool Covers(const VersionVector& vector, const Version& version) {
  return vector.GetCounterOf(version.GetNodeId()) >= version.GetCounter();
}

}  // namespace

bool IsCollectable(const ConstTuple& recordKey, const VersionVector& first, const VersionVector& second) {
  const Version version = recordKey.Get(2).GetVersion();
  return Covers(first, version) && Covers(second, version);
}

uint64_t DeleteMatchingRecords(ConsistentKeyStoreBase* store, const ConstTuple& from, const ConstTuple& to,
                               const std::function<bool(const ConstTuple&)>& predicate, bool singleBatch) {
  auto iterator = store->GetIterator(KeyRange(from.GetRange(), to.GetRange()));
  if (!iterator->IsValid()) {
    return 0;
  }
  auto batch = store->CreateWriteBatch();
  uint64_t total = 0;
  while (iterator->IsValid()) {
    const ConstTuple key(iterator->Key());
    if (!predicate(key)) {
      iterator->MoveNext();
      continue;
    }
    const MemRange value = iterator->Value();
    Tuple index;
    index.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index)))
        .Append(key.Get(2))
        .Append(key.Get(1))
        .Append(key.Get(3));
    const uint8_t kind = key.Get(0).GetUInt8();
    const char operation =
        static_cast<char>(kind == static_cast<uint8_t>(RecordKind::Tagged) ? key.Get(5).GetUInt8() : kind);
    batch->Delete(index.GetRange(), MemRange(&operation, 1));
    batch->Delete(key.GetRange(), value);
    if (batch->Size() < kEntriesPerBatch) {
      iterator->MoveNext();
      continue;
    }
    // The batch is full: commit it, then resume behind the last deleted
    // record with an iterator that sees the committed state.
    const Tuple resume(key);
    total += batch->Size();
    store->CommitWrites(batch);
    if (singleBatch) {
      return total;
    }
    batch = store->CreateWriteBatch();
    iterator = store->GetIterator(KeyRange(resume.GetRange(), to.GetRange()));
  }
  total += batch->Size();
  store->CommitWrites(batch);
  return total;
}

ClientMetadataGC::ClientMetadataGC(const Tuple& markerPattern, ConsistentKeyStoreBase* store)
    : markerPattern_(markerPattern), store_(store) {}

ClientMetadataGC::~ClientMetadataGC() = default;

void ClientMetadataGC::OnFetchUpdates(const VersionVector& startTime, const VersionVector& persistedSyncTime) {
  auto collectable = [&](const ConstTuple& key) { return IsCollectable(key, startTime, persistedSyncTime); };
  Tuple deletionsFrom;
  deletionsFrom.Append(TupleElement(static_cast<uint8_t>(RecordKind::Deletion))).Append(TupleElement::Min());
  Tuple deletionsTo;
  deletionsTo.Append(TupleElement(static_cast<uint8_t>(RecordKind::Deletion))).Append(TupleElement::Max());
  const uint64_t deletions = DeleteMatchingRecords(store_, deletionsFrom, deletionsTo, collectable, false);
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Collected " << deletions << " deletion records.");

  // Without a pattern there are no markers: the range below would then cover
  // every user key and collect ordinary values.
  if (markerPattern_.DataSize() == 0) {
    return;
  }
  const Tuple lowUser(markerPattern_, TupleElement::Min());
  const Tuple highUser(markerPattern_, TupleElement::Max());
  Tuple markersFrom;
  markersFrom.Append(TupleElement(static_cast<uint8_t>(RecordKind::Value)))
      .Append(TupleElement(lowUser))
      .Append(TupleElement::Min());
  Tuple markersTo;
  markersTo.Append(TupleElement(static_cast<uint8_t>(RecordKind::Value)))
      .Append(TupleElement(highUser))
      .Append(TupleElement::Max());
  const uint64_t markers = DeleteMatchingRecords(store_, markersFrom, markersTo, collectable, true);
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Collected " << markers << " data GC markers.");
}

void ClientMetadataGC::PerformGCIteration(uint64_t) { ORVIK_THROW(NotImplementedException()); }

void ClientMetadataGC::UpdateSettings(Settings*) { ORVIK_THROW(NotImplementedException()); }

}  // namespace V3
