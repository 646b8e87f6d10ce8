// The gates every creation of an external file passes (the kelsum's format
// and the administrator's switch), the test whether a file is external, and
// the schedule of external files: keys (18, 20, due time in seconds, file)
// with empty values in the kelsum's tuple store, sorted by due time, 0
// meaning due at once. Free functions without state.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstTuple.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "FileSystem/ExternalFiles/DataStoresManager.h"
#include "KeyStore/Common/IteratorBase.h"

class FileLayoutManagerBase;
class TupleKeyStore;
class TupleWriteBatch;

namespace ExternalFilesUtils {

/// InvalidStateException "External files feature is not enabled" unless the
/// value is Enabled.
void ValidateExternalFilesEnabled(Config::OptionalBoolean enabled);
/// KelsumVersionException "External files are not supported in kelsum
/// versions < V9" for an older kelsum of the process-wide context (which
/// throws itself while the version is unknown).
void ValidateExternalFilesSupported();
/// The external flag of the file's layout at the snapshot.
bool IsExternalFile(const FileLayoutManagerBase& layouts, const FileId& file, uint32_t snapshotId);

/// Adds the entry to an open batch.
void PutScheduleEntry(const FileId& file, int64_t dueSeconds, TupleWriteBatch& batch);
/// Each of these writes one batch of its own and commits it.
void AddScheduleEntry(TupleKeyStore& store, const FileId& file, int64_t dueSeconds);
void RemoveScheduleEntry(TupleKeyStore& store, const FileId& file, int64_t dueSeconds);
/// Moves the entry to the clock's time plus the delay; an entry whose due
/// time stays the same stays.
void RescheduleEntry(TupleKeyStore& store, const FileId& file, int64_t oldDueSeconds, int64_t delaySeconds,
                     const ExternalFilesClock& clock = {});
/// The entries due up to the clock's time plus the horizon, inclusive, in
/// key order.
std::unique_ptr<IteratorBase<ConstTuple>> ListDueScheduleEntries(const TupleKeyStore& store, int64_t horizonSeconds,
                                                                 const ExternalFilesClock& clock = {});

}  // namespace ExternalFilesUtils
