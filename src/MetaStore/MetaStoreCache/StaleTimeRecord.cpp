/*
 * Mirrors one stored record in an optional: Load reads it through the accessor, while Set and
 * Clear each send a one-entry update set through the updater, prepare first and commit second.
 */
#include "MetaStore/MetaStoreCache/StaleTimeRecord.h"

#include <memory>

#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"

StaleTimeRecord::StaleTimeRecord(MetaStoreUpdater* updater, StageAccessor* accessor)
    : updater_(updater), accessor_(accessor) {}

void StaleTimeRecord::Load() {
  StageQuery query(BoxedRange::FromKey(CacheIndexKeys::StaleTimeKey()), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  std::unique_ptr<StageIterator> record = accessor_->GetIterator(query);
  record->MoveFirst();
  // An entry can come back marked as deleted and then counts as not stored; staleTime_ keeps its
  // value.
  if (record->IsValid() && !record->GetValue().IsDeleted()) {
    staleTime_ = CacheIndexKeys::StaleTimeOfValue(record->GetValue());
  }
}

void StaleTimeRecord::Set(uint64_t cacheTime) {
  MetaStoreUpdates set;
  set.AddPut(CacheIndexKeys::StaleTimeKey(), CacheIndexKeys::StaleTimeValue(cacheTime));
  updater_->PrepareUpdates({&set});
  updater_->CommitUpdates({&set});
  staleTime_ = cacheTime;
}

void StaleTimeRecord::Clear() {
  // Goes by the memory copy, so Load has to run first for a record of an earlier run to be
  // deleted.
  if (!staleTime_) {
    return;
  }
  MetaStoreUpdates set;
  set.AddDelete(CacheIndexKeys::StaleTimeKey());
  updater_->PrepareUpdates({&set});
  updater_->CommitUpdates({&set});
  staleTime_.reset();
}
