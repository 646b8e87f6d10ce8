// The hub's times: its own sync time, the counter of every sTime the hub
// stamps on committed metadata, and the sync time each client node reported.
// All of them live in SyncTimeServer records (index 42), one per node.
#pragma once

#include <cstdint>

#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"
#include "MetaStore/Common/BoxedKeyValue.h"

class MetaStoreUpdater;
class StageAccessor;

/// The own time is persisted ahead of use, a reservation step at a time:
/// after Open the stored own time is the loaded one plus the step, advances
/// hand out the following counters without writing, and only the advance
/// that reaches the stored value writes the next reservation. So a restart
/// after a crash resumes above every time handed out before; after a clean
/// Close it resumes exactly where it stopped. Between Open and Close the
/// own time never decreases.
///
/// Read-only mode: Open and Close write nothing, GetOurTime reads the store
/// on every call, AdvanceOurTime and PersistTime throw
/// AssertionFailedException. A node without a record reads as 0 (warned).
///
/// Errors of the stages below leave the call; a failed reservation keeps the
/// old reserved value, so the next advance tries again.
///
/// Threading: runs on the hub's metadata-store actor only; no locks.
class NodeTimes {
 public:
  /// The hub's reservation step.
  static constexpr uint64_t kHubReservationStep = 10000;

  NodeTimes(const Logger& logger, NodeId ourNode, bool readOnly, uint64_t reservationStep);

  /// The record key of a node: index 42, inner key the 4-byte node id.
  static BoxedKey MakeKey(NodeId node);
  /// The record value: the time counter as an 8-byte integer.
  static BoxedValue MakeValue(uint64_t time);

  /// None of the pointers is owned. `lowerUpdater` prepares every record
  /// write and commits the own record; `commitUpdater` commits the client
  /// nodes' records (the hub passes the top of its pipeline).
  void Open(StageAccessor* accessor, MetaStoreUpdater* lowerUpdater, MetaStoreUpdater* commitUpdater);
  /// Persists the exact own time (unless read-only) and drops the
  /// references.
  void Close();

  /// One more counter for a committed update set.
  void AdvanceOurTime();
  Version GetOurTime() const;
  /// The own time for our node, the stored time of any other.
  Version GetTime(NodeId node) const;
  /// Records a client's reported sync time (its counter) under its node.
  void UpdateSyncTime(const Version& time);

  void PersistTime(NodeId node, uint64_t time, MetaStoreUpdater* updater);
  /// The stored counter, or 0.
  uint64_t LoadTime(NodeId node) const;

  uint64_t GetReservedTime() const noexcept { return reservedTime_; }

 private:
  void ReserveTime();
  void PersistOurTime(uint64_t time);

  Logger logger_;
  NodeId ourNode_;
  uint64_t reservationStep_;
  bool readOnly_;
  uint64_t ourTime_ = 0;
  uint64_t reservedTime_ = 0;
  StageAccessor* accessor_ = nullptr;
  MetaStoreUpdater* lowerUpdater_ = nullptr;
  MetaStoreUpdater* commitUpdater_ = nullptr;
};
