#include "KeyStore/V3/VersionedKeyStore/FullSyncUpdater.h"

#include <functional>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

constexpr uint64_t kCommitEntries = 1000;

Tuple IndexEnd() {
  Tuple end;
  end.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index))).Append(TupleElement::Max());
  return end;
}

// Their record key in the form of an index key.
Tuple IndexForm(const ConstTuple& key) {
  if (key.Get(0).GetUInt8() == static_cast<uint8_t>(RecordKind::Tagged)) {
    return MakeIndexKey(key.Get(3).GetVersion(), ConstTuple(key.Get(2)), key.Get(4).GetVersion(),
                        key.Get(1).GetUInt32());
  }
  return MakeIndexKey(key.Get(2).GetVersion(), ConstTuple(key.Get(1)), key.Get(3).GetVersion());
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const FullSyncStats& stats) {
  return stream << "deleted keys: " << stats.deletedKeys << ", matching keys (skipped): " << stats.matchingKeys
                << ", locally updated keys (skipped): " << stats.locallyUpdatedKeys;
}

/// The local version index from the progress on, with the batch that
/// collects the deletions.
class FullSyncUpdater::OurKeys : public Logger {
 public:
  OurKeys(ConsistentKeyStoreBase* store, const Tuple& from) : Logger("OurKeys"), store_(store) {
    Open(from);
    batch_ = store_->CreateWriteBatch();
  }

  bool IsValid() const { return iterator_ != nullptr && iterator_->IsValid(); }
  ConstTuple Key() const { return ConstTuple(iterator_->Key()); }
  void MoveNext() { iterator_->MoveNext(); }

  void DeleteCurrent(KeyValuePairs* deleted) {
    const ConstTuple index = Key();
    const MemRange indexValue = iterator_->Value();
    const char operation = indexValue.Read<char>();
    Tuple record;
    if (index.Size() > 4 && index.Get(4).GetUInt32() != kNoTag) {
      record = MakeTaggedKey(index.Get(4).GetUInt32(), ConstTuple(index.Get(2)), index.Get(1).GetVersion(),
                             index.Get(3).GetVersion(), static_cast<KeyStoreOperation>(operation));
    } else {
      record = MakeDataKey(static_cast<RecordKind>(operation), ConstTuple(index.Get(2)), index.Get(1).GetVersion(),
                           index.Get(3).GetVersion());
    }
    Tuple value;
    {
      auto recordIterator = store_->GetIterator(KeyRange(record.GetRange(), record.GetRange()));
      if (recordIterator->IsValid()) {
        value = Tuple(ConstTuple(recordIterator->Value()));
      }
    }
    deleted->emplace_back(record, value);
    ORVIK_LOG_TRACE(*this, "Deleting ourVersionKey=" << index.ToString() << ", ourKey=" << record.ToString());
    batch_->Delete(index.GetRange(), MemRange(&operation, 1));
    batch_->Delete(record.GetRange(), value.GetRange());
    MoveNext();
    if (batch_->Size() >= kCommitEntries) {
      CommitIfFull();
    }
  }

  void CommitIfFull() {
    if (batch_->Size() == 0) {
      return;
    }
    if (IsValid()) {
      const Tuple resume(Key());
      iterator_.reset();
      store_->CommitWrites(batch_);
      Open(resume);
      batch_ = store_->CreateWriteBatch();
    } else {
      iterator_.reset();
      store_->CommitWrites(batch_);
      batch_ = store_->CreateWriteBatch();
    }
  }

  Version Finish() {
    const Version progress = IsValid() ? Key().Get(1).GetVersion() : Version::Nil;
    iterator_.reset();
    if (batch_->Size() > 0) {
      store_->CommitWrites(batch_);
    }
    batch_.reset();
    return progress;
  }

 private:
  void Open(const Tuple& from) {
    const Tuple end = IndexEnd();
    iterator_ = store_->GetIterator(KeyRange(from.GetRange(), end.GetRange()));
  }

  ConsistentKeyStoreBase* store_;
  std::unique_ptr<KeyStoreIterator> iterator_;
  std::shared_ptr<ConsistentWriteBatchBase> batch_;
};

FullSyncUpdater::FullSyncUpdater(const Params& params)
    : Logger("FullSyncUpdater"),
      store_(params.store),
      stats_(params.stats),
      nodeId_(params.nodeId),
      progress_(params.progress),
      limit_(params.limit) {
  ORVIK_LOG_DEBUG(*this, "Created full sync updater, progress == " << progress_ << " (nodeId: " << nodeId_ << ").");
}

Version FullSyncUpdater::Apply(const Params& params, RawKeyStoreIterator* theirKeys, const VersionVector& updateTime,
                               KeyValuePairs* deleted) {
  FullSyncUpdater updater(params);
  return updater.HandleUpdates(theirKeys, updateTime, deleted);
}

bool FullSyncUpdater::WithinLimit(const Version& version) const {
  return limit_.GetCounterOf(version.GetNodeId()) >= version.GetCounter();
}

template <typename Iterator>
void FullSyncUpdater::SkipKeysAfterLimit(Iterator& iterator, const char* name, bool isIndex) {
  while (iterator.IsValid()) {
    // GetRecordVersion reads their (unchecked) keys safely.
    const Version version = isIndex ? iterator.Key().Get(1).GetVersion() : GetRecordVersion(iterator.Key());
    if (WithinLimit(version)) {
      return;
    }
    ORVIK_LOG_TRACE(*this, "Skipping " << name << ": " << iterator.Key().ToString()
                                       << " (after the limit, nodeId: " << nodeId_ << ")");
    iterator.MoveNext();
  }
}

template <typename Iterator>
void FullSyncUpdater::SkipKey(Iterator& iterator, const char* name, bool isIndex) {
  ORVIK_LOG_TRACE(*this, "Skipping " << name << ": " << iterator.Key().ToString() << " (nodeId: " << nodeId_ << ")");
  iterator.MoveNext();
  SkipKeysAfterLimit(iterator, name, isIndex);
}

void FullSyncUpdater::DeleteLocalKey(OurKeys& ours, KeyValuePairs* deleted) {
  const ConstTuple key = ours.Key();
  ORVIK_LOG_TRACE(*this, "Deleting key: " << key.ToString() << " (nodeId: " << nodeId_ << ").");
  if (!WithinLimit(key.Get(1).GetVersion())) {
    ORVIK_THROW(InternalErrorException("Trying to delete a local key during full sync after the limit!"));
  }
  ours.DeleteCurrent(deleted);
  ++stats_->deletedKeys;
  SkipKeysAfterLimit(ours, "our key", true);
}

void FullSyncUpdater::DeleteKeysWhile(OurKeys& ours, KeyValuePairs* deleted,
                                      const std::function<bool(const Version&)>& predicate, bool continueOnFalse) {
  while (ours.IsValid()) {
    const Version version = ours.Key().Get(1).GetVersion();
    if (predicate(version)) {
      DeleteLocalKey(ours, deleted);
    } else if (!continueOnFalse) {
      return;
    } else {
      ours.MoveNext();
    }
  }
}

namespace {

// Their records through the same three calls as OurKeys.
class TheirKeys {
 public:
  explicit TheirKeys(RawKeyStoreIterator* iterator) : iterator_(iterator) {}
  bool IsValid() const { return iterator_ != nullptr && iterator_->IsValid(); }
  ConstTuple Key() const { return iterator_->GetKey(); }
  void MoveNext() { iterator_->MoveNext(); }

 private:
  RawKeyStoreIterator* iterator_;
};

}  // namespace

Version FullSyncUpdater::HandleUpdates(RawKeyStoreIterator* theirKeys, const VersionVector& updateTime,
                                       KeyValuePairs* deleted) {
  ORVIK_LOG_DEBUG(*this, "Applying full sync updates: updateTime == " << updateTime);
  Tuple from;
  from.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index)))
      .Append(TupleElement(progress_))
      .Append(TupleElement::Min());
  OurKeys ours(store_, from);
  TheirKeys theirs(theirKeys);
  SkipKeysAfterLimit(ours, "our key", true);
  SkipKeysAfterLimit(theirs, "their key", false);
  Version lastSeen;
  while (theirs.IsValid() && ours.IsValid()) {
    // Their keys come from the hub: checked before they are walked.
    ValidateDataRecord(theirs.Key(), MemRange());
    const Tuple theirIndex = IndexForm(theirs.Key());
    const Version theirVersion = theirIndex.Get(1).GetVersion();
    lastSeen = theirVersion;
    if (!WithinLimit(theirVersion)) {
      ORVIK_THROW(InternalErrorException("Full sync tries to process key after the limit!"));
    }
    const ConstTuple ourIndex = ours.Key();
    ORVIK_LOG_TRACE(*this, "Analyzing: our key == " << ourIndex.ToString() << "; their key == " << theirIndex);
    const Version ourVersion = ourIndex.Get(1).GetVersion();
    bool skipTheirs = false;
    if (theirVersion.GetNodeId() != ourVersion.GetNodeId()) {
      skipTheirs = theirVersion.GetNodeId() < ourVersion.GetNodeId();
    } else if (theirVersion.GetCounter() != ourVersion.GetCounter()) {
      skipTheirs = theirVersion.GetCounter() < ourVersion.GetCounter();
    } else {
      skipTheirs = ConstTuple::Compare(ConstTuple(theirIndex.Get(2)), ConstTuple(ourIndex.Get(2)), true) < 0;
    }
    if (skipTheirs) {
      SkipKey(theirs, "their key", false);
      ++stats_->locallyUpdatedKeys;
    } else if (ConstTuple::Compare(theirIndex, ourIndex, true) == 0) {
      ORVIK_LOG_TRACE(*this, "Skipping both (equal) keys...");
      SkipKey(ours, "our key", true);
      SkipKey(theirs, "their key", false);
      ++stats_->matchingKeys;
    } else {
      DeleteLocalKey(ours, deleted);
    }
  }
  DeleteKeysWhile(
      ours, deleted, [&](const Version& version) { return version == lastSeen; }, false);
  if (updateTime == limit_) {
    DeleteKeysWhile(
        ours, deleted, [&](const Version& version) { return WithinLimit(version); }, true);
  }
  return ours.Finish();
}

}  // namespace V3
