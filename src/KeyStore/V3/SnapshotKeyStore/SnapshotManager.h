// The base of the V3 format's snapshot managers: the in-memory list of a
// kelsum's snapshots, the lookups the snapshot reads need, and the removal
// of a snapshot's stored keys. Not an actor: the V3 snapshot key store owns
// it and calls it on its own actor, one call at a time; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/ConstTuple.h"
#include "ConfigManager/Configurable.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"

namespace V3 {

class ConsistentKeyStoreBase;
class ConsistentWriteBatchBase;

class SnapshotManager : public SnapshotManagerBase, public SnapshotObservable, public Config::ConfigObserver {
 public:
  /// Called for each stored key of a snapshot, with the batch that is about
  /// to delete it.
  using OnKey = std::function<void(ConsistentWriteBatchBase& batch, const ConstTuple& key, const ConstTuple& value)>;
  using AfterBatch = std::function<void()>;

  /// `deleteBatchSize`: the entry count at which DeleteSnapshotRange
  /// commits a batch.
  explicit SnapshotManager(uint32_t deleteBatchSize) : deleteBatchSize_(deleteBatchSize) {}
  ~SnapshotManager() override = default;

  /// Prepares the manager once the key store below is open.
  virtual void Open() = 0;
  virtual void Close() {}
  virtual void CheckSnapshots() = 0;
  /// One synchronised change of a snapshot record.
  virtual void OnRemoteSnapshotUpdate(uint8_t operation, const ConstTuple& key, const ConstTuple& value,
                                      const ConstTuple& previous) = 0;
  virtual void RemoveStaleSnapshots() = 0;

  void OnConfigChanged(const Config::SettingList& /*settings*/) override {}

  /// The ids of all records in list order, whatever their state.
  std::vector<uint32_t> GetSnapshotIds() const;
  /// The snapshot and every newer one, oldest first; empty for an id not in
  /// the list.
  std::vector<uint32_t> GetSnapshotChain(uint32_t snapshotId) const;
  /// The snapshot's version, whatever its state. Throws
  /// SnapshotDoesNotExistException "Snapshot does not exist" for an id not
  /// in the list.
  VersionVector GetSnapshotVersion(uint32_t snapshotId) const;

  uint32_t GetDeleteBatchSize() const { return deleteBatchSize_; }

 protected:
  /// Removes every stored key of the snapshot, (3, snapshotId, ...), and its
  /// entry in the versioned store's index, in batches of at most
  /// deleteBatchSize + 1 entries: a key and its index entry always share a
  /// batch. The iterator is opened anew after each commit. `onKey` runs
  /// before each key is deleted, `afterBatch` after each commit (at least
  /// once: the last batch is committed even when empty). Failures propagate;
  /// committed batches stay committed, the open one is dropped.
  void DeleteSnapshotRange(ConsistentKeyStoreBase& store, uint32_t snapshotId, const OnKey& onKey,
                           const AfterBatch& afterBatch);

  /// Kept in ascending id order by the subclass, which alone changes it.
  SnapshotList snapshots_;

 private:
  uint32_t deleteBatchSize_;
};

}  // namespace V3
