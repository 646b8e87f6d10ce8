/*
 * Keeps the queue of pending invalidations as pairs of records, one found by file and one by id,
 * which are written, replaced and removed together. Open must run first, since it derives from the
 * stored records the count and the highest id that Persist builds on. Consumers walk the queue
 * with GetNext and hand what they finished to Remove. The count is a transaction listener, so a
 * rollback restores it along with the records.
 */
#include "BlockStore/CacheStore/InvalidationPersistence.h"

#include <algorithm>
#include <utility>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

namespace BlockStore {

namespace R = CacheRecords;

namespace {

[[noreturn]] void Inconsistent() { ORVIK_THROW(InvalidStateException("Inconsistency in persisted invalidations")); }

}  // namespace

uint64_t CountPersistedInvalidations(KeyStore& keyStore) {
  uint64_t count = 0;
  for (auto it = keyStore.GetIterator(R::InvalidationFileRange(), nullptr); it->IsValid(); it->MoveNext()) {
    ++count;
  }
  return count;
}

InvalidationPersistence::InvalidationPersistence(std::shared_ptr<KeyStore> keyStore, ModTimeProviderBase* modTimes,
                                                 std::shared_ptr<CacheTransactionContext> context)
    : keyStore_(std::move(keyStore)), modTimes_(modTimes), context_(std::move(context)) {
  context_->AddListener(&count_);
}

InvalidationPersistence::~InvalidationPersistence() { context_->RemoveListener(&count_); }

// Each by-file record must name an id record that points back to the same file, so two files
// cannot share an id. Equal totals then leave no room for an id record without a file: 3 by-file
// and 4 by-id records fail here even though all 3 pairs match.
void InvalidationPersistence::PerformConsistencyCheck() {
  uint64_t byFile = 0;
  MutableBuffer buffer;
  for (auto it = keyStore_->GetIterator(R::InvalidationFileRange(), nullptr); it->IsValid(); it->MoveNext()) {
    ++byFile;
    const FileId fileId = R::DecodeInvalidationFileKey(it->Key());
    const uint64_t id = R::DecodeInvalidationFileValue(it->Value());
    const MemRange named = keyStore_->Get(R::InvalidationIdKey(id).GetRange(), &buffer, nullptr);
    if (R::DecodeInvalidationIdValue(named) != fileId) {
      Inconsistent();
    }
  }
  uint64_t byId = 0;
  for (auto it = keyStore_->GetIterator(R::InvalidationIdRange(), nullptr); it->IsValid(); it->MoveNext()) {
    ++byId;
  }
  if (byFile != byId) {
    Inconsistent();
  }
}

// Run this outside a transaction: a rollback would put back the count saved at Begin. With an
// empty queue lastId_ is 0, so the first id is at least 1.
void InvalidationPersistence::Open() {
  count_.value = CountPersistedInvalidations(*keyStore_);
  auto last = keyStore_->GetReverseIterator(R::InvalidationIdRange(), nullptr);
  lastId_ = last->IsValid() ? R::DecodeInvalidationIdKey(last->Key()) : 0;
}

PersistedInvalidation InvalidationPersistence::Persist(const FileId& fileId) {
  // With lastId_ 500, a time of 120 gives 501 and a time of 900 gives 900. A rollback does not
  // lower lastId_, which only leaves a gap in the ids.
  const uint64_t id = std::max(modTimes_->GetModTime(), lastId_ + 1);
  lastId_ = id;
  if (const std::optional<PersistedInvalidation> earlier = Find(fileId)) {
    // Only the old id record needs deleting, because the Put below overwrites the file's record
    // under its unchanged key. The count drops and rises again, so a replacement leaves it as it
    // was.
    keyStore_->Delete(R::InvalidationIdKey(earlier->id).GetRange());
    --count_.value;
  }
  keyStore_->Put(R::InvalidationFileKey(fileId).GetRange(), R::InvalidationFileValue(id).GetRange());
  keyStore_->Put(R::InvalidationIdKey(id).GetRange(), R::InvalidationIdValue(fileId).GetRange());
  ++count_.value;
  return PersistedInvalidation{fileId, id};
}

void InvalidationPersistence::Remove(const PersistedInvalidation& invalidation) {
  const std::optional<PersistedInvalidation> current = Find(invalidation.fileId);
  // If the file was queued again as id 9 while the caller worked on id 7, removing 7 must leave 9
  // pending.
  if (!current || current->id != invalidation.id) {
    return;
  }
  keyStore_->Delete(R::InvalidationIdKey(invalidation.id).GetRange());
  keyStore_->Delete(R::InvalidationFileKey(invalidation.fileId).GetRange());
  --count_.value;
}

std::optional<PersistedInvalidation> InvalidationPersistence::GetNext(uint64_t fromId) {
  for (auto it = keyStore_->GetIterator(R::InvalidationIdsFrom(fromId), nullptr); it->IsValid(); it->MoveNext()) {
    // Stays 0 when the key itself cannot be decoded, which tells that case from a damaged value
    // under a readable id.
    uint64_t id = 0;
    try {
      id = R::DecodeInvalidationIdKey(it->Key());
      return PersistedInvalidation{R::DecodeInvalidationIdValue(it->Value()), id};
    } catch (const KeyValueParseException&) {
      ORVIK_LOG_ERROR(logger_, CurrentExceptionToString("Skipping a damaged pending invalidation: ",
                                                        ExceptionDetails::Level::Detailed));
    }
    // The file's own record may still name it; the queue goes on past it
    // either way, and the damaged record stays for the consistency check.
    if (id != 0) {
      if (std::optional<PersistedInvalidation> owner = FindById(id)) {
        return owner;
      }
    }
  }
  return std::nullopt;
}

std::optional<PersistedInvalidation> InvalidationPersistence::FindById(uint64_t id) {
  // By-file records are not ordered by id, so this scans them all; only the damaged-record path
  // pays for it.
  for (auto it = keyStore_->GetIterator(R::InvalidationFileRange(), nullptr); it->IsValid(); it->MoveNext()) {
    try {
      if (R::DecodeInvalidationFileValue(it->Value()) == id) {
        return PersistedInvalidation{R::DecodeInvalidationFileKey(it->Key()), id};
      }
    } catch (const KeyValueParseException&) {
    }
  }
  return std::nullopt;
}

std::optional<PersistedInvalidation> InvalidationPersistence::Find(const FileId& fileId) {
  const Tuple key = R::InvalidationFileKey(fileId);
  // A range from the key to itself finds one record or none, so a file without an invalidation is
  // an ordinary empty answer and not a missing-key error.
  auto it = keyStore_->GetIterator(KeyRange(key.GetRange(), key.GetRange()), nullptr);
  if (!it->IsValid()) {
    return std::nullopt;
  }
  return PersistedInvalidation{R::DecodeInvalidationFileKey(it->Key()), R::DecodeInvalidationFileValue(it->Value())};
}

uint64_t InvalidationPersistence::GetFirstTime() {
  const std::optional<PersistedInvalidation> first = GetNext(0);
  return first ? first->id : ~uint64_t{0};
}

}  // namespace BlockStore
