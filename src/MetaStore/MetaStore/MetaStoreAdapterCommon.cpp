#include "MetaStore/MetaStore/MetaStoreAdapterCommon.h"

#include <optional>
#include <utility>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/ConstTuple.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/RawStageIterator.h"

namespace {

// The store range of a boxed range: the bytes of its two boxed keys.
KeyRange ToKeyRange(const BoxedRange& range) {
  return KeyRange(range.GetBegin().GetBoxedTuple().GetRange(), range.GetEnd().GetBoxedTuple().GetRange());
}

}  // namespace

MetaStoreAdapterCommon::MetaStoreAdapterCommon(const Logger& parent, std::shared_ptr<KeyStore> keyStore,
                                               int stageFlag)
    : MetaStoreStage(parent, "Adapter", stageFlag), keyStore_(std::move(keyStore)) {}

std::unique_ptr<StageIterator> MetaStoreAdapterCommon::GetIterator(const StageQuery& query) {
  return std::make_unique<RawStageIterator>(keyStore_->GetIterator(ToKeyRange(query.range), nullptr));
}

std::unique_ptr<StageReverseIterator> MetaStoreAdapterCommon::GetReverseIterator(const StageQuery& query) {
  return std::make_unique<RawStageReverseIterator>(keyStore_->GetReverseIterator(ToKeyRange(query.range), nullptr));
}

std::optional<BoxedValue> MetaStoreAdapterCommon::FindValue(const ConstBoxedKey& key) {
  MutableBuffer value;
  const std::optional<MemRange> stored = keyStore_->Lookup(key.GetBoxedTuple().GetRange(), &value, nullptr);
  if (!stored) {
    return std::nullopt;
  }
  return BoxedValue::FromConstBoxedValue(ConstBoxedValue::ParseStored(ConstTuple(*stored)));
}

void MetaStoreAdapterCommon::Flush() { keyStore_->Flush(); }

void MetaStoreAdapterCommon::PrepareUpdatesCommon(const std::vector<MetaStoreUpdates*>& updates,
                                                  const SnapshotHandle* snapshot) {
  ORVIK_PROFILE_FUNCTION();
  for (MetaStoreUpdates* set : updates) {
    if (set->GetOrigin() == MetaStoreUpdates::UpdateOrigin::RemoteData) {
      PrepareRangeUpdates(set, snapshot);
    } else {
      PrepareRandomUpdates(set, snapshot);
    }
  }
}

void MetaStoreAdapterCommon::PrepareRandomUpdates(MetaStoreUpdates* updates, const SnapshotHandle* snapshot) {
  ORVIK_PROFILE_FUNCTION();
  // Most keys of a local commit are new: each is one direct search of the
  // snapshot, a miss as cheap as a hit.
  MutableBuffer value;
  for (MetaStoreUpdate& update : *updates) {
    SetStoredPrevious(update, snapshot, value);
    ORVIK_LOG_TRACE(*this, "PrepareUpdates[" << static_cast<const void*>(updates) << "|" << updates->GetOrigin()
                                             << "] for " << update);
  }
}

void MetaStoreAdapterCommon::SetStoredPrevious(MetaStoreUpdate& update, const SnapshotHandle* snapshot,
                                               MutableBuffer& buffer) {
  // What the snapshot holds and nothing else: the stages below fold the
  // previous value into the checksum as the value the commit replaces. A set
  // prepared again (a pulled transaction after a strategy was awaited) may
  // carry the value of a key that left the store meanwhile.
  const MemRange key = update.GetKey().GetBoxedTuple().GetRange();
  if (const std::optional<MemRange> stored = keyStore_->Lookup(key, &buffer, snapshot)) {
    update.SetPreviousValue(BoxedValue::FromTuple(ConstTuple(*stored)));
  } else {
    update.SetPreviousValue(std::nullopt);
  }
}

void MetaStoreAdapterCommon::KeepEntry(MetaStoreUpdate& update, const BoxedRange& range,
                                       const SnapshotHandle* snapshot, MutableBuffer& buffer) {
  // Inside the range the walk met every stored key: this one is not stored.
  if (!(update.GetKey() < range.GetBegin()) && !(range.GetEnd() < update.GetKey())) {
    update.SetPreviousValue(std::nullopt);
    return;
  }
  SetStoredPrevious(update, snapshot, buffer);
}

void MetaStoreAdapterCommon::PrepareRangeUpdates(MetaStoreUpdates* updates, const SnapshotHandle* snapshot) {
  ORVIK_PROFILE_FUNCTION();
  if (!updates->GetRange()) {
    ORVIK_THROW(InvalidArgumentException("No range in updates"));
  }
  RawStageIterator stored(keyStore_->GetIterator(ToKeyRange(*updates->GetRange()), snapshot));
  MutableBuffer value;
  MetaStoreUpdates additions;
  const void* address = updates;
  auto addDelete = [&]() {
    MetaStoreUpdate& added =
        additions.AddDelete(BoxedKey(stored.GetKey()), BoxedValue::FromConstBoxedValue(stored.GetValue()));
    ORVIK_LOG_TRACE(*this, "PrepareRangeUpdates[" << address << "] add " << added);
  };
  auto entry = updates->begin();
  while (stored.IsValid() && entry != updates->end()) {
    const int order = ConstBoxedKey::Compare(stored.GetKey(), entry->GetKey());
    if (order < 0) {
      addDelete();
      stored.MoveNext();
    } else if (order > 0) {
      KeepEntry(*entry, *updates->GetRange(), snapshot, value);
      ORVIK_LOG_TRACE(*this, "PrepareRangeUpdates[" << address << "] keep " << *entry);
      ++entry;
    } else {
      entry->SetPreviousValue(BoxedValue::FromConstBoxedValue(stored.GetValue()));
      ORVIK_LOG_TRACE(*this, "PrepareRangeUpdates[" << address << "] update " << *entry);
      stored.MoveNext();
      ++entry;
    }
  }
  for (; stored.IsValid(); stored.MoveNext()) {
    addDelete();
  }
  for (; entry != updates->end(); ++entry) {
    KeepEntry(*entry, *updates->GetRange(), snapshot, value);
    ORVIK_LOG_TRACE(*this, "PrepareRangeUpdates[" << address << "] keep " << *entry);
  }
  updates->MergeFrom(additions);
}

void MetaStoreAdapterCommon::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  std::shared_ptr<WriteBatch> batch = keyStore_->CreateWriteBatch();
  for (MetaStoreUpdates* set : updates) {
    PrepareWriteBatch(set, batch.get());
  }
  keyStore_->CommitWrites(std::move(batch));
}

void MetaStoreAdapterCommon::PrepareWriteBatch(MetaStoreUpdates* updates, WriteBatch* batch) {
  ORVIK_PROFILE_FUNCTION();
  for (const MetaStoreUpdate& update : *updates) {
    Count(update);
    ORVIK_LOG_TRACE(
        *this, "Commiting[" << static_cast<const void*>(updates) << "|" << updates->GetOrigin() << "] " << update);
    const MemRange key = update.GetKey().GetBoxedTuple().GetRange();
    if (update.IsPut()) {
      batch->Put(key, update.GetValue().GetBoxedTuple().GetRange());
    } else {
      batch->Delete(key);
    }
  }
}

void MetaStoreAdapterCommon::Count(const MetaStoreUpdate& update) {
  if (update.GetKey().GetIndexId() != BoxedIndex::App) {
    ++(update.IsPut() ? counters_.internalPuts : counters_.internalDeletes);
  } else if (!update.IsPut()) {
    ++counters_.appDeletes;
  } else {
    const std::optional<uint8_t> state = update.GetValue().GetFourthElementByte();
    if (!state || *state == 0) {
      ++counters_.appLiveKeys;
    } else if (update.GetPreviousValue()) {
      ++counters_.appDeletedKeys;
    } else {
      ++counters_.appNonProductiveDeletes;
    }
  }
}
