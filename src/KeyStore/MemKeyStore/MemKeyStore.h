// The key store that keeps everything in process memory, in a layered KeyMap,
// for stores that need not survive the process: in-memory tuple stores, the
// in-memory client and the memory variant of the data cache's page index.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Utils/SpinLock.h"
#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/MemKeyStore/KeyMap.h"

class MemKeyStore;

/// A frozen layer of one MemKeyStore. Destroying the handle (which is what
/// ReleaseSnapshot amounts to) lets the store fold the layer back when no one
/// else uses it. Must not outlive its store.
class MemSnapshotHandle : public SnapshotHandle {
 public:
  ~MemSnapshotHandle() override;

 private:
  friend class MemKeyStore;
  MemSnapshotHandle(MemKeyStore* store, std::shared_ptr<KeyMap> layer) : store_(store), layer_(std::move(layer)) {}

  MemKeyStore* store_;
  std::shared_ptr<KeyMap> layer_;
};

/// A batch of a MemKeyStore (or of a store derived from it). Owns copies of
/// every key and value put into it; committing shares those buffers with the
/// store's map, and the batch keeps its entries and counters afterwards, so
/// committing it again applies them again. Not synchronised.
class MemWriteBatch : public WriteBatch {
 public:
  explicit MemWriteBatch(std::shared_ptr<KeyComparator> comparator);
  ~MemWriteBatch() override;

  void Put(MemRange key, MemRange value) override;
  void Delete(MemRange key) override;
  void Visit(const Visitor& visitor) override;
  size_t GetSize() override;

  const WriteBatchCounters& GetBatchCounters() const { return counters_; }

 protected:
  struct Entry {
    KeyStoreOperation operation;
    KeyMap::BufferPtr value;  // null for a delete
  };
  using EntryMap = std::map<KeyMap::StoredKey, Entry, KeyMap::KeyLess>;

  // The entry of the key, created (with a copy of the key) when missing.
  Entry& FindOrCreate(MemRange key);

  // Set in the constructor, then read-only; keeps the predicate's comparator
  // alive.
  std::shared_ptr<KeyComparator> comparator_;
  EntryMap entries_;
  WriteBatchCounters counters_;

 private:
  friend class MemKeyStore;
};

/// The in-memory store. Any number of threads may call it at once: one spin
/// lock serialises every operation on the layer chain (reads, writes,
/// commits, snapshot and iterator creation, each iterator step and the
/// release of handles and iterators). Snapshots and iterators cost a
/// constant amount of work to create. Handles and iterators must be gone
/// before the store is destroyed.
class MemKeyStore : public KeyStore {
 public:
  explicit MemKeyStore(std::shared_ptr<KeyComparator> comparator);
  ~MemKeyStore() override;

  MemKeyStore(const MemKeyStore&) = delete;
  MemKeyStore& operator=(const MemKeyStore&) = delete;

  /// A missing key (also an empty one) throws std::out_of_range
  /// "Key not found.".
  MemRange Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const override;
  bool Exists(MemRange key, const SnapshotHandle* snapshot) const override;
  /// An empty key throws std::invalid_argument "Key cannot be empty.".
  void Put(MemRange key, MemRange value) override;
  void Delete(MemRange key) override;
  std::shared_ptr<WriteBatch> CreateWriteBatch() override;
  /// Takes a MemWriteBatch (or a derived batch); another kind throws
  /// std::bad_cast, a batch holding an empty key std::invalid_argument "Key
  /// cannot be empty."; either way nothing is applied.
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override;
  /// Without a snapshot the iterator reads a frozen view of the state at
  /// creation. A reverse iterator with an empty end starts on the greatest
  /// key.
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) override;
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range,
                                                              const SnapshotHandle* snapshot) override;
  std::unique_ptr<SnapshotHandle> CreateSnapshot() override;
  KeyStoreSummaryStats GetStats() override;
  void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) override;
  void Flush() override;
  std::shared_ptr<KeyComparator> GetComparator() override;
  KeyStoreStats GetCounters() override;
  /// Existing snapshots and iterators keep their views.
  void DeleteAll() override;
  /// Throws NotImplementedException "This operation is not implemented.".
  void Backup(const boost::filesystem::path& destination) override;
  void Quiesce() override;
  void Reconfigure(const Config::SettingList& settings) override;

  /// The live layer, for inspection in tests.
  const std::shared_ptr<KeyMap>& GetLiveMapForTest() const { return liveMap_; }

 private:
  friend class MemSnapshotHandle;
  friend class MemIteratorCursor;

  // The layer a read uses: the snapshot's, or the live layer. Under lock_.
  const std::shared_ptr<KeyMap>& GetMap(const SnapshotHandle* snapshot) const REQUIRES(lock_);
  // CreateSnapshot with lock_ already held.
  std::unique_ptr<SnapshotHandle> CreateSnapshotUnsafe() REQUIRES(lock_);
  // Gives back one holder's reference to a frozen layer, folding the layer
  // into its child when only the child still links to it.
  void ReleaseLayerReference(std::shared_ptr<KeyMap> layer) noexcept;

  // Set in the constructor, then read-only.
  std::shared_ptr<KeyComparator> comparator_;
  // The pointer and the whole chain below it.
  std::shared_ptr<KeyMap> liveMap_ GUARDED_BY(lock_);
  std::atomic<uint64_t> openSnapshots_{0};
  KeyStoreStats stats_ GUARDED_BY(lock_);
  mutable SpinLock lock_;
};
