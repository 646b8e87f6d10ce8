// The snapshot stage of the metadata store: what the server's and the
// client's snapshot stages share. It keeps the list of the kelsum's
// snapshots and their observers, answers reads of a snapshot through the
// snapshot view key space of the stages below, wraps the indexes and stored
// procedures registered through it so that they work in snapshot space, and
// refuses what snapshots cannot support (reverse reads of a snapshot,
// dropping snapshotted keys). Writes pass through unchanged: copying live
// values into snapshots is the server stage's work.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/SnapshotManagerControl.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotConfig.h"

/// Life cycle: built by a subclass with its configuration; ConnectStages
/// finds the stages below (an accessor, an updater, a stored-procedure
/// runner and an upgrade procedure must exist; an index control may be
/// missing); LoadSnapshots (or a subclass's ReadSnapshotList) reads the
/// list. Every call runs on the metadata store's actor, one at a time; the
/// stage holds no lock. DeleteSnapshotKeys yields the actor between batches,
/// so other calls (reads, commits, changes of the list) run in between.
///
/// The list is ordered by the node-0 counter of each snapshot's version (the
/// metadata version it was taken at), oldest first; new records are appended
/// at the end. Lookups by id work on this order too (FindSnapshotById).
class MetaStoreSnapshot : public MetaStoreStage,
                          public MetaStoreUpdater,
                          public SnapshotManagerControl,
                          public SnapshotObservable,
                          public StageAccessor,
                          public StageIndexControl,
                          public StageStoredProc,
                          public StageProcControl,
                          public StageUpgradeProcedure {
 public:
  struct Params {
    /// Updates per committed batch of DeleteSnapshotKeys; 0 means 512.
    uint32_t transformBatchSize = 0;
    /// True for an App key (with its value) whose live values snapshots
    /// keep; empty keeps every App key.
    std::function<bool(const ConstBoxedKey&, const ConstBoxedValue&)> snapshotKeyFilter;
  };

  static constexpr uint32_t kDefaultTransformBatchSize = 512;

  ~MetaStoreSnapshot() override;

  /// Connects the stages below, then finds the neighbours this stage uses.
  void ConnectStages() override;

  /// Live reads (kNoSnapshotId) pass unchanged. A read of snapshot s
  /// becomes a live read of the view range [(62, s, begin), (62, s, end)]
  /// with default settings (no limits, no cursor), whose keys come back
  /// unwrapped.
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  /// Throws NotImplementedException "Reverse iterator not implemented for
  /// snapshots!" (the range text as extra) for a read of a snapshot.
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override;

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void Flush() override;

  /// Registers the index below with both functions wrapped: a snapshot key
  /// (61 or 62) is judged by the live key it wraps, and its index entry is
  /// the live key's entry re-keyed into the same snapshot space, or none
  /// when that entry is not an App key or the snapshot filter refuses it.
  /// Does nothing without an index stage below.
  void RegisterIndex(const StageIndexBuilder& builder) override;
  bool IsIndexRange(const BoxedRange& range) override;

  /// Reads the stored list the first time only.
  void LoadSnapshots() override;

  /// Adds the handler unless an equal one is registered; returns one entry
  /// per record, in list order, synced.
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<Handler> handler) override;
  /// Removes the first equal handler, if any.
  void DeregisterSnapshotHandler(std::shared_ptr<Handler> handler) override;

  /// Runs the procedure below. A local call (origin Store) whose first data
  /// set lies in snapshot space gets every data set back in live keys, copied
  /// so that they outlive the stages' iterators; throws
  /// AssertionFailedException "Client doesn't support physical snapshot
  /// keys" for a copy key in them. A call for a remote client is returned as
  /// it is: the client's own snapshot stage translates it.
  StageProcResult InvokeProc(const ProcParams& params, ProcOrigin origin) override;
  /// Registers the procedure below, run with a SnapshotProcContext around
  /// its context. Throws InvalidStateException "No StageProcControl under
  /// snapshots!" when no stage below takes procedures.
  void RegisterProcedure(const std::string& name, const StageProcDefinition& definition) override;
  /// Throws NotImplementedException "DropKeys for snapshotted keys is not
  /// implemented" when an end of the range is a snapshotted key.
  void DropKeys(const StageQuery& query) override;

  const SnapshotList& GetSnapshots() const noexcept { return snapshots_; }
  bool AreSnapshotsLoaded() const noexcept { return snapshotsLoaded_; }
  uint32_t GetTransformBatchSize() const noexcept { return transformBatchSize_; }

 protected:
  /// Per copy, with the batch that will delete it.
  using OnSnapshotKey = std::function<void(MetaStoreUpdates*, const BoxedKeyValue&)>;

  /// The logger is named after the parent's, "." and "Snapshot".
  MetaStoreSnapshot(const Logger& parent, std::unique_ptr<SnapshotConfigBase> config, const Params& params,
                    int stageFlag);

  /// Replaces the list with the stored one, sorted.
  void ReadSnapshotList();
  void AddSnapshot(const SnapshotInfo& info);
  /// Overwrites the record of the info's id, or appends it when there is
  /// none.
  void UpdateSnapshot(const SnapshotInfo& info);
  /// Erases the record and returns a copy of it in state DELETED.
  SnapshotInfo RemoveSnapshot(SnapshotList::iterator position);
  /// The same by id; a record of all zeros when the id is not listed.
  SnapshotInfo RemoveSnapshot(uint32_t id);
  /// Hands the entry to every handler, in registration order, synchronously.
  void NotifyObservers(SnapshotEntry entry);
  std::vector<uint32_t> GetSnapshotIds() const;
  /// Version(0, the record's node-0 counter). Throws
  /// SnapshotDoesNotExistException "Snapshot does not exist" for an id not
  /// listed.
  Version GetSnapshotVersion(uint32_t id);
  /// The id and the ids of every record after it, in list order (oldest
  /// first); empty for an id not listed.
  std::vector<uint32_t> GetSnapshotChain(uint32_t id);
  /// Deletes every copy (61, id, ...) of the snapshot but copies of index
  /// entries, which the index stage removes with their source: `onKey` runs
  /// for each copy before its delete is added; every transformBatchSize
  /// updates the batch is committed below, `afterBatch` runs and the actor
  /// yields (ResumableActor::AwaitDelay(0)), then the copies are read again
  /// from the start; the rest is committed at the end. Only inside a
  /// resumable actor's call once a batch is committed (InternalErrorException
  /// otherwise). A failure leaves the batches committed so far.
  void DeleteSnapshotKeys(uint32_t id, const OnSnapshotKey& onKey, const std::function<void()>& afterBatch);

  /// Whether snapshots keep the live values of this key: an App key that the
  /// filter (when there is one) accepts.
  bool IsSnapshottedKey(const ConstBoxedKey& key, const ConstBoxedValue& value) const;

  SnapshotConfigBase* GetSnapshotConfig() const noexcept { return snapshotConfig_.get(); }
  /// The next LoadSnapshots reads the list again.
  void ResetSnapshotsLoaded() noexcept { snapshotsLoaded_ = false; }
  SnapshotList& Snapshots() noexcept { return snapshots_; }
  StageAccessor* GetLowerAccessor() const noexcept { return lowerAccessor_; }
  MetaStoreUpdater* GetLowerUpdater() const noexcept { return lowerUpdater_; }
  const std::function<bool(const ConstBoxedKey&, const ConstBoxedValue&)>& GetSnapshotKeyFilter() const noexcept {
    return snapshotKeyFilter_;
  }

 private:
  std::unique_ptr<SnapshotConfigBase> snapshotConfig_;
  StageAccessor* lowerAccessor_ = nullptr;
  MetaStoreUpdater* lowerUpdater_ = nullptr;
  StageIndexControl* lowerIndexControl_ = nullptr;
  StageStoredProc* lowerStoredProc_ = nullptr;
  StageUpgradeProcedure* lowerUpgradeProcedure_ = nullptr;
  uint32_t transformBatchSize_;
  std::function<bool(const ConstBoxedKey&, const ConstBoxedValue&)> snapshotKeyFilter_;
  bool snapshotsLoaded_ = false;
  SnapshotList snapshots_;
  std::deque<std::shared_ptr<Handler>> observers_;
};
