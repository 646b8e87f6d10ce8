/*
 * Guards the creation of external files and keeps their schedule in a tuple store. An entry's due
 * time and file are both part of its key, so moving an entry means writing a new key and deleting
 * the old one. Times are whole seconds from the caller's clock, or from the system clock when none
 * is given.
 */
#include "FileSystem/ExternalFiles/ExternalFilesUtils.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/FileLayoutManager.h"

namespace ExternalFilesUtils {

namespace {

// The clock counts nanoseconds and the division drops the fraction: 1,999,999,999 gives 1.
int64_t NowSeconds(const ExternalFilesClock& clock) { return (clock ? clock() : SystemClockNow()) / 1000000000; }

}  // namespace

void ValidateExternalFilesEnabled(Config::OptionalBoolean enabled) {
  if (enabled != Config::OptionalBoolean::Enabled) {
    ORVIK_THROW(InvalidStateException("External files feature is not enabled"));
  }
}

void ValidateExternalFilesSupported() {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V9) {
    ORVIK_THROW(KelsumVersionException("External files are not supported in kelsum versions < V9"));
  }
}

bool IsExternalFile(const FileLayoutManagerBase& layouts, const FileId& file, uint32_t snapshotId) {
  return layouts.GetLayoutInfo(file, snapshotId).externalMetadata.kind != 0;
}

void PutScheduleEntry(const FileId& file, int64_t dueSeconds, TupleWriteBatch& batch) {
  const Tuple key = ExternalFileRecords::ScheduleKey(dueSeconds, file);
  batch.RegisterCacheRange(TupleRange(key.GetRange(), key.GetRange()));
  batch.Put(key, Tuple());
}

void AddScheduleEntry(TupleKeyStore& store, const FileId& file, int64_t dueSeconds) {
  auto batch = store.CreateWriteBatch();
  PutScheduleEntry(file, dueSeconds, *batch);
  store.Commit(batch);
}

void RemoveScheduleEntry(TupleKeyStore& store, const FileId& file, int64_t dueSeconds) {
  auto batch = store.CreateWriteBatch();
  // The due time must be the one the entry was written with: another one builds another key, and
  // the entry would stay.
  batch->Delete(ExternalFileRecords::ScheduleKey(dueSeconds, file));
  store.Commit(batch);
}

void RescheduleEntry(TupleKeyStore& store, const FileId& file, int64_t oldDueSeconds, int64_t delaySeconds,
                     const ExternalFilesClock& clock) {
  // At second 1000 a delay of 300 gives 1300; if the old due time is 1300 too, nothing is written.
  const int64_t due = NowSeconds(clock) + delaySeconds;
  // A batch keeps one entry per key: a delete of the key just put would
  // take the entry away.
  if (due == oldDueSeconds) {
    return;
  }
  auto batch = store.CreateWriteBatch();
  // Put and delete share a batch, so one commit carries the whole move.
  PutScheduleEntry(file, due, *batch);
  batch->Delete(ExternalFileRecords::ScheduleKey(oldDueSeconds, file));
  store.Commit(batch);
}

std::unique_ptr<IteratorBase<ConstTuple>> ListDueScheduleEntries(const TupleKeyStore& store, int64_t horizonSeconds,
                                                                 const ExternalFilesClock& clock) {
  // At second 1000 a horizon of 60 reaches up to 1060.
  return ExternalFileRecords::Scan(store,
                                   ExternalFileRecords::ScheduleRangeUpTo(NowSeconds(clock) + horizonSeconds));
}

}  // namespace ExternalFilesUtils
