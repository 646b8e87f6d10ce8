// The records that every snapshot manager speaks: one snapshot, its state,
// the statistics, and the entry that observers receive. Plain values copied
// between actors; nothing in them is shared or locked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Kelsum/VersionVector.h"
#include "MetaStore/Interface/SnapshotManager.h"

/// The values of SnapshotInfo::state. Readers treat every value other than
/// ACTIVE as "not available".
enum class SnapshotState : uint8_t {
  ACTIVE = 1,
  /// Deletion started but not finished; SnapshotCleanup finishes it.
  DELETING = 2,
  /// Only seen in change notifications: the record is gone.
  DELETED = 3,
};

/// One snapshot. Default-constructed, every field is zero or empty.
class SnapshotInfo {
 public:
  /// Unique within the kelsum; later snapshots have higher ids.
  uint32_t id = 0;
  /// A SnapshotState value; kept as the raw byte because records from the
  /// hub may carry values this build does not know.
  uint8_t state = 0;
  std::string label;
  /// The metadata versions the snapshot covers, one per node.
  VersionVector version;
  /// Nanoseconds since the Unix epoch, from the system clock.
  uint64_t creationTime = 0;
  /// Nil for a snapshot made with CreateSnapshot, else the schedule's id.
  boost::uuids::uuid scheduleId{};

  bool IsActive() const { return state == static_cast<uint8_t>(SnapshotState::ACTIVE); }
  bool IsScheduled() const { return !scheduleId.is_nil(); }

  bool operator==(const SnapshotInfo& other) const = default;
};

/// The result of GetSnapshotStats.
class SnapshotStats {
 public:
  /// Every record the manager holds, whatever its state.
  uint64_t snapshotCount = 0;

  bool operator==(const SnapshotStats& other) const = default;
};

struct SnapshotObservable::SnapshotEntry {
  SnapshotInfo info;
  /// True when all metadata of the snapshot is present on the reporting
  /// side.
  bool synced = false;

  /// Whether an observer keeps the snapshot: only an ACTIVE record counts,
  /// whatever `synced` says.
  bool IsAvailable() const { return info.IsActive(); }

  bool operator==(const SnapshotEntry& other) const = default;
};
