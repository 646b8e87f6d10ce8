// The persistent adapter: the bottom stage of every metadata-store chain and
// the only one that touches the persistent key store. Each entry is stored
// under its encoded boxed key tuple, byte for byte, with its encoded boxed
// value tuple as the value; all indices share the store's one key space.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KeyStore/Common/KeyStore.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"

/// What the adapter wrote, entry by entry, since it was built. Only ever
/// incremented. "App" is index 1; every other index is internal.
struct MetaStoreAdapterCounters {
  uint64_t internalPuts = 0;
  uint64_t internalDeletes = 0;
  /// App puts whose value's deletion state is 0 or not set.
  uint64_t appLiveKeys = 0;
  /// App puts of a deletion state other than 0 that replace a value.
  uint64_t appDeletedKeys = 0;
  /// App puts of a deletion state other than 0 with nothing to replace.
  uint64_t appNonProductiveDeletes = 0;
  uint64_t appDeletes = 0;
};

/// The adapter's counters, for the store's performance record.
class MetaStoreAdapterPerformance {
 public:
  virtual ~MetaStoreAdapterPerformance() = default;
  virtual MetaStoreAdapterCounters GetPerformance() = 0;
};

/// The key-store work of the adapter, apart from the snapshot of the
/// prepare pass (MetaStoreAdapter). Nothing is written while preparing: the
/// update sets alone change, reading one consistent snapshot. A commit
/// turns every set of the call into one key-store write batch, so it lands
/// whole or not at all; a failure while filling the batch drops it
/// uncommitted (counters already raised stay raised).
///
/// Threading: no lock and plain counters; the store's actor makes one call
/// at a time. Iterators read the live store and see what the key store's
/// iterators see of later commits.
class MetaStoreAdapterCommon : public MetaStoreStage,
                               public StageAccessor,
                               public MetaStoreUpdater,
                               public MetaStoreAdapterPerformance {
 public:
  /// The stage "Adapter" under the parent's logger, over a store its owner
  /// opens and closes.
  MetaStoreAdapterCommon(const Logger& parent, std::shared_ptr<KeyStore> keyStore, int stageFlag);

  /// Iterators over the stored keys of the query's range (its other fields
  /// are ignored), reading the live store.
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  /// One direct search of the store's current state.
  std::optional<BoxedValue> FindValue(const ConstBoxedKey& key) override;
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override;

  /// One write batch for all sets, in vector order (a key in two sets is
  /// written twice, the later set winning), handed to the store.
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void Flush() override;
  MetaStoreAdapterCounters GetPerformance() override { return counters_; }

  /// Prepares each set in vector order against the snapshot: a "RemoteData"
  /// set by range, every other origin entry by entry.
  void PrepareUpdatesCommon(const std::vector<MetaStoreUpdates*>& updates, const SnapshotHandle* snapshot);
  /// Gives every entry the stored value of its key as its previous value,
  /// and none where the key is not stored, whatever it had before.
  void PrepareRandomUpdates(MetaStoreUpdates* updates, const SnapshotHandle* snapshot);
  /// The set holds the whole new content of its range: every entry gets the
  /// stored value of its key as previous value (none where it is not
  /// stored; entries outside the range are looked up on their own), and
  /// every stored key of the range that the set lacks gains a delete
  /// (default value, stored value as previous). Throws
  /// InvalidArgumentException "No range in updates" for a set without range.
  void PrepareRangeUpdates(MetaStoreUpdates* updates, const SnapshotHandle* snapshot);
  /// Counts each entry of the set and writes it into the batch: a put as
  /// the key and value tuples' bytes, anything else as a delete of the key.
  void PrepareWriteBatch(MetaStoreUpdates* updates, WriteBatch* batch);

 protected:
  KeyStore& GetKeyStore() const noexcept { return *keyStore_; }

 private:
  void Count(const MetaStoreUpdate& update);
  // The entry's previous value becomes what the snapshot holds of its key.
  void SetStoredPrevious(MetaStoreUpdate& update, const SnapshotHandle* snapshot, MutableBuffer& buffer);
  // An entry of a range set that no stored key of the range matched.
  void KeepEntry(MetaStoreUpdate& update, const BoxedRange& range, const SnapshotHandle* snapshot,
                 MutableBuffer& buffer);

  std::shared_ptr<KeyStore> keyStore_;
  MetaStoreAdapterCounters counters_;
};
