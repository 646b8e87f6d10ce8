// The snapshot stage of the hub's metadata store, which holds the
// authoritative data. On top of the shared stage it creates, lists, counts
// and deletes snapshots; keeps them readable by copy-on-write (the first
// change of an App key after the newest snapshot stores the key's previous
// value as a copy of that snapshot, in the same commit); folds a deleted
// snapshot's copies into the next older one, or deletes them when it was the
// oldest; answers reads of a snapshot through a view generator over
// SnapshotIterator; and finishes deletions that a stop interrupted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "KeyStore/Common/SnapshotDeleteCoordinator.h"
#include "KeyStore/Common/SnapshotValidator.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/SnapshotKeyListener.h"
#include "MetaStore/MetaStore/StageConfigObserver.h"
#include "MetaStore/MetaStoreSnapshot/MetaStoreSnapshot.h"

/// Life cycle: built with its configuration, then ConnectStages, Open (which
/// registers the snapshot view with the pipeline's view stage, once),
/// LoadSnapshots (until then every snapshot operation throws
/// InvalidStateException "Snapshots are not opened!"), SetUp at any time,
/// Close (which empties the list; a new Open reads it again).
///
/// The pipeline must hold a SyncTimeProvider stage (creation records its
/// sync time as the snapshot's version; InternalErrorException without one)
/// and a view stage (InternalErrorException at Open without one).
///
/// Record states: created ACTIVE; DELETING (stored) from the start of its
/// deletion; removed from the store and the list at the end, observers then
/// receiving it as DELETED. A record left DELETING by a stop is finished by
/// RemoveStaleSnapshots. A DELETING record is never the newest snapshot, so
/// no new copies go to it.
///
/// Threading: the metadata store's actor, one call at a time, no locks.
/// Deleting a snapshot yields the actor between batches; a second deletion
/// meanwhile is refused ("Snapshot deletion in progress"), commits meanwhile
/// copy into the newest snapshot, which is never the one being deleted.
class ServerSnapshot : public MetaStoreSnapshot,
                       public StageConfigObserver,
                       public SnapshotManagerBase,
                       public SnapshotInternals,
                       public SnapshotCleanup,
                       public SnapshotObserver,
                       public MetaStoreSetupControl {
 public:
  ServerSnapshot(const Logger& parent, std::unique_ptr<SnapshotConfigBase> config, const Params& params,
                 int stageFlag);
  ~ServerSnapshot() override;

  void ConnectStages() override;
  void Open() override;
  void Close() override;

  /// Copies, then commits below: the copies travel in the same sets as the
  /// changes that caused them.
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;

  /// Trims the label (white space at both ends), checks it and whether
  /// snapshots are enabled ("Snapshots are disabled"), stores the record
  /// under the next id with the current sync time as its version, sends the
  /// telemetry event "SnapshotGenerated" ("trigger": "Manual" or
  /// "Automatic"), tells the observers and returns the list.
  SnapshotList CreateSnapshot(const std::string& label) override;
  SnapshotList CreateScheduledSnapshot(const std::string& label, const boost::uuids::uuid& scheduleId) override;
  /// Throws SnapshotDoesNotExistException "Snapshot does not exist" for an
  /// unknown id, AuthorizationException "Snapshot is protected" for the
  /// migration's snapshot, SnapshotException "Snapshot deletion in progress"
  /// while another deletion runs. Returns the list afterwards.
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  /// Records in state DELETING count too.
  SnapshotStats GetSnapshotStats() const override;

  /// Finishes every deletion left in state DELETING; a failure is logged
  /// and the next one is tried.
  void RemoveStaleSnapshots() override;

  /// The stored copies of the query's snapshot (every listed snapshot when
  /// it has none) whose live keys lie in the query's plain range, as (plain
  /// key, plain value), grouped by snapshot in list order, keys ascending
  /// within one. All of it is copied before returning.
  std::unique_ptr<IteratorBase<ConstTuple>> GetPhysicalSnapshotIterator(const KeyRangeQuery& query) const override;

  /// Takes "Snapshots"/"Enabled" and "FsMigration"/"Snapshot" when listed,
  /// then hands the list to the next observer below.
  void Reconfigure(const Config::SettingList& settings) override;
  /// ACTIVE: the record joins or replaces its namesake; DELETED: it leaves;
  /// any other state changes nothing. No key work either way.
  void OnSnapshotChanged(SnapshotEntry entry) override;
  /// Makes the listener of the parameters' factory, when given, the one told
  /// of dropped copies.
  void SetUp(const MetaStoreSetupParams& params) override;

  const SnapshotValidator& GetValidator() const noexcept { return snapshotValidator_; }

 protected:
  /// The creation time of new records: nanoseconds since the Unix epoch.
  virtual uint64_t GetCurrentTime();

 private:
  SnapshotList DoCreateSnapshot(const std::string& label, const boost::uuids::uuid& scheduleId);
  void DoDeleteSnapshot(SnapshotList::iterator position);
  void MarkDeleting(uint32_t id);
  void AbsorbSnapshot(const SnapshotInfo& from, const SnapshotInfo& to);
  void DoDeleteSnapshotKeys(const SnapshotInfo& record);
  void ReportDroppedSnapshotKey(const BoxedKeyValue& copy);
  void AfterBatch();
  void EnsureSnapshotsOpened() const;
  /// The last record not being deleted; null when there is none.
  const SnapshotInfo* GetLatestSnapshot() const;
  void SnapshotUpdates(const std::vector<MetaStoreUpdates*>& updates);
  bool ShouldCopyLiveValue(const SnapshotInfo& latest, const ConstBoxedKey& key, const ConstBoxedValue& previous);
  bool ShouldSnapshotKey(const ConstBoxedKey& key, const ConstBoxedValue& value);
  void SendCreationTelemetry(const boost::uuids::uuid& scheduleId);
  void RegisterSnapshotView();

  StageConfigObserver* stageConfigObserver_ = nullptr;
  std::unique_ptr<SnapshotKeyListener> snapshotKeyListener_;
  bool viewRegistered_ = false;
  SnapshotValidator snapshotValidator_;
  SnapshotDeleteCoordinator deleteCoordinator_;
};
