// Deciding, for one update fetched from the hub, whether it is applied,
// ignored because the stored value is as new or newer, or conflicts with a
// local change the hub has not received yet; and the texts that describe
// resolved conflicts.
#pragma once

#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreSynchronizer.h"

class Logger;
class MetaStoreDirtyData;

/// The client synchroniser's pair of times: the hub time it has applied, and
/// its own sync time as the hub recorded it (this node's id, the newest of
/// its modification times that the hub has applied).
struct ClientSyncTimes {
  Version hubTimeLocal;
  Version ourTimeRemote;
};

/// Compares an incoming value with the stored one (the update's previous
/// value) by their sync times (sTime, element 1) and modification times
/// (mTime, element 2). Reads `ourTimeRemote` at each comparison, so it
/// always sees the synchroniser's newest value. The times are not owned and
/// must outlive the detector. One actor's turn at a time.
class ClientConflictDetector {
 public:
  explicit ClientConflictDetector(const ClientSyncTimes* times) noexcept : times_(times) {}

  /// Apply without a stored value, for SnapPhys and SnapView keys and for a
  /// stored value without mTime; Conflict for a stored value never
  /// synchronised; between two values of this node the larger mTime counter
  /// wins (equal: Ignore); otherwise Ignore unless the incoming sTime is
  /// newer, then Conflict only when this node wrote the stored value after
  /// the hub last recorded this node's time. `storedModTime`, when given,
  /// receives the stored mTime (nil when there is none). A key of any other
  /// index throws AssertionFailedException "DetectConflict got an unexpected
  /// key: " and the key's text.
  MetaStoreSynchronizer::UpdateKeyComparison DetectConflict(const MetaStoreUpdate& update,
                                                            Version* storedModTime) const;

 private:
  const ClientSyncTimes* times_;
};

/// Filters the updates of one fetched key range before they are committed.
/// The set must be prepared (previous values filled in). Not owning.
class ApplyRangeRequest {
 public:
  ApplyRangeRequest(const Logger& logger, const MetaStoreDirtyData& dirtyData,
                    const ClientConflictDetector& detector) noexcept
      : logger_(&logger), dirtyData_(&dirtyData), detector_(&detector) {}

  /// Removes every update that is not to be applied: a deletion of a dirty
  /// stored value, and every put the detector does not answer Apply for.
  /// A deletion of a key with no stored value has nothing to protect and
  /// stays. Returns whether any update conflicted. A detector failure leaves
  /// the updates not yet visited in the set.
  bool FilterRangeUpdates(MetaStoreUpdates* updates) const;

 private:
  const Logger* logger_;
  const MetaStoreDirtyData* dirtyData_;
  const ClientConflictDetector* detector_;
};

/// The key's text, "{", the value's text, "}".
std::string FormatConflictKeyValue(const ConstBoxedKey& key, const ConstBoxedValue& value);
/// "Our Keys", a line per pair of ours, "Their Keys", a line per pair of
/// theirs.
std::vector<std::string> DescribeConflictTransactions(const std::vector<BoxedKeyValue>& ours,
                                                      const std::vector<BoxedKeyValue>& theirs);
/// Appends "Resolution" and a line per App update of the resolution sets,
/// in set order and key order within each set.
void DescribeConflictResolution(const std::vector<MetaStoreUpdates>& resolution, std::vector<std::string>* lines);
/// Sends the lines as the telemetry record "Conflict" (the current UTC time,
/// then one string per line) to the actor "TelemetryClient" of the current
/// actor's system, without waiting; nothing when there is no such actor.
/// Only inside a resumable actor's call: InternalErrorException otherwise.
void SendConflictReport(const std::vector<std::string>& lines);
