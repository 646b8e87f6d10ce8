// Snapshots of a metadata store: making, listing and deleting them, reading
// their physical keys, and hearing when one becomes readable. The server's
// snapshot stage and the key-store snapshot manager serve the same
// interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"

namespace boost::uuids {
struct uuid;
}

template <typename... Args>
class EventHandlerBase;

class SnapshotInfo;
class SnapshotStats;
/// The snapshots of a store.
using SnapshotList = std::vector<SnapshotInfo>;

class SnapshotManagerBase {
 public:
  virtual ~SnapshotManagerBase() = default;
  /// Each returns the snapshots as they are afterwards.
  virtual SnapshotList CreateSnapshot(const std::string& name) = 0;
  /// On behalf of the schedule `scheduleId`.
  virtual SnapshotList CreateScheduledSnapshot(const std::string& name, const boost::uuids::uuid& scheduleId) = 0;
  virtual SnapshotList DeleteSnapshot(uint32_t id) = 0;
  virtual SnapshotList ListSnapshots() = 0;
  virtual SnapshotStats GetSnapshotStats() const = 0;
};

class SnapshotCleanup {
 public:
  virtual ~SnapshotCleanup() = default;
  /// Finishes or removes the snapshots left in a deleting state.
  virtual void RemoveStaleSnapshots() = 0;
};

class SnapshotInternals {
 public:
  virtual ~SnapshotInternals() = default;
  /// The physical snapshot keys of the query's range.
  virtual std::unique_ptr<IteratorBase<ConstTuple>> GetPhysicalSnapshotIterator(
      const KeyRangeQuery& query) const = 0;
};

class SnapshotObservable {
 public:
  /// One snapshot as its observers see it.
  struct SnapshotEntry;
  using Handler = EventHandlerBase<SnapshotEntry>;

  virtual ~SnapshotObservable() = default;
  /// Subscribes `handler` to snapshot changes; returns the current entries
  /// it accepts.
  virtual std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<Handler> handler) = 0;
  virtual void DeregisterSnapshotHandler(std::shared_ptr<Handler> handler) = 0;
};

class SnapshotObserver {
 public:
  virtual ~SnapshotObserver() = default;
  /// The snapshot became readable or stopped being readable.
  virtual void OnSnapshotChanged(SnapshotObservable::SnapshotEntry entry) = 0;
};
