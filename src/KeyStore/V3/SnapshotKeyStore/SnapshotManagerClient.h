// The V3 snapshot manager of a client: creation, deletion and listing go to
// the hub's snapshot service; the list itself is loaded from that service
// when the manager opens and then follows the synchronised changes of the
// snapshot records. It tells observers when a snapshot appears, changes,
// goes, or becomes fully synced (ACTIVE and covered by the local store's
// sync time), keeps snapshot data read-only on this client, and removes the
// stored keys of a snapshot whose record the hub deleted.
//
// Threads: none and no locks. Every operation runs on the actor of the
// owning snapshot key store, one at a time; the calls to the snapshot
// service suspend that actor while they wait, so other calls of the store
// (checks, changes of the list) may run in between. The periodic check is a
// delayed message to that actor, so it needs no timer of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotManager.h"

namespace V3 {

class VersionedKeyStore;

class SnapshotManagerClient : public SnapshotManager, public Logger {
 public:
  /// How often the owning actor re-examines which snapshots are synced.
  static constexpr int64_t kCheckIntervalMs = 5000;

  /// `snapshotService`: the actor serving SnapshotManagerBase for the hub
  /// (the snapshot proxy). `keyStore`: the versioned store below the owning
  /// snapshot key store; it outlives this manager. `isSnapshotKey`: true
  /// for a user key that snapshots cover. `checkIntervalMs`: the period of
  /// the synced check (tests shorten it). Performs no I/O.
  SnapshotManagerClient(ActorRef snapshotService, VersionedKeyStore* keyStore,
                        std::function<bool(const ConstTuple&)> isSnapshotKey, uint32_t deleteBatchSize,
                        int64_t checkIntervalMs = kCheckIntervalMs);
  ~SnapshotManagerClient() override;

  /// Each awaits the snapshot service and returns its list as it comes; the
  /// manager's own list is not changed (the change arrives later through
  /// synchronisation). The service's failure is rethrown. Only inside a
  /// call of a resumable actor.
  SnapshotList CreateSnapshot(const std::string& label) override;
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  /// Not served: NotImplementedException "This operation is not
  /// implemented.".
  SnapshotList CreateScheduledSnapshot(const std::string& label, const boost::uuids::uuid& scheduleId) override;
  SnapshotStats GetSnapshotStats() const override;

  /// Once, when the owning store has started its versioned store: refuses
  /// local writes of snapshot keys ("Snapshots are read-only."), arms the
  /// removal of a deleted snapshot's keys, loads the list from the
  /// snapshot service and schedules the first check. A failure of the
  /// service leaves Open (the handlers stay registered, no check is armed).
  void Open() override;
  /// Reports every pending snapshot that has become synced, then schedules
  /// the next check, also when the report threw.
  void CheckSnapshots() override;
  /// Operation 1: the record was written; 2: it was removed (decoded from
  /// the previous value, reported as DELETED). Anything else is ignored.
  /// A record that does not decode throws; the list is then unchanged.
  void OnRemoteSnapshotUpdate(uint8_t operation, const ConstTuple& key, const ConstTuple& value,
                              const ConstTuple& previous) override;
  /// The hub finishes deletions; nothing to do here.
  void RemoveStaleSnapshots() override {}

  /// Adds the handler unless an equal one is registered; returns the ACTIVE
  /// snapshots with their synced flags (after reporting newly synced ones).
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<Handler> handler) override;
  /// Removes the first equal handler; nothing when there is none.
  void DeregisterSnapshotHandler(std::shared_ptr<Handler> handler) override;

  /// The ids not yet reported as fully synced.
  const std::set<uint32_t>& GetPendingSnapshots() const { return pendingSnapshots_; }

 private:
  bool IsSnapshotSynced(const SnapshotInfo& info, const VersionVector& syncTime) const;
  void LoadSnapshotList();
  void ScheduleCheck();
  void UpdateSyncedSnapshots();
  void ReportSnapshot(const SnapshotInfo& info, bool synced);
  void AddOrUpdateSnapshot(const SnapshotInfo& info);
  void RemoveSnapshot(const SnapshotInfo& info);
  void DeleteSnapshotKeys(uint32_t snapshotId);

  std::set<uint32_t> pendingSnapshots_;
  ActorRef snapshotService_;
  VersionedKeyStore* keyStore_;
  std::function<bool(const ConstTuple&)> isSnapshotKey_;
  std::deque<std::shared_ptr<Handler>> observers_;
  int64_t checkIntervalMs_;
};

}  // namespace V3
