// The data cache keeps everything it knows about its pages as records of one
// ordered key store. Its components must change those records together with
// their in-memory totals or not at all, so none writes to the store directly:
// they write through TransactionKeyStore, which holds every change in memory
// until the cache transaction commits them in one write batch (or drops
// them), and whose reads and iterations merge the held changes with the store
// beneath, so that a component reads its own uncommitted writes.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <utility>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/KeyComparator.h"
#include "KeyStore/Common/ForwardingKeyStore.h"
#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/Common/TerminatingKeyStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"

/// Makes the store beneath a cache's key store, following the resource
/// policy (Recreate starts from an empty store).
using KeyStoreFunction = std::function<std::shared_ptr<KeyStore>(PersistentKeyStore::ResourcePolicy)>;

/// Owns the store beneath a cache's key store and can replace it by a fresh
/// one. The store is wrapped so that its failures obey the cache's
/// termination policy once one is set. Owner actor only.
class ResettableKeyStore {
 public:
  /// Calls the function once with ResourcePolicy::Keep; its exception leaves
  /// the constructor.
  explicit ResettableKeyStore(KeyStoreFunction storeFunction);
  virtual ~ResettableKeyStore();

  ResettableKeyStore(const ResettableKeyStore&) = delete;
  ResettableKeyStore& operator=(const ResettableKeyStore&) = delete;

  /// Called after the store beneath was replaced; this base does nothing.
  virtual void Reset() {}
  /// Called before the store beneath is released, so that nothing still
  /// refers to it; this base does nothing.
  virtual void ReleaseViews() {}

  /// Keeps the policy (not owned) and hands it to the current wrapper.
  void SetTerminationPolicy(TerminationPolicy* policy);

  /// Releases the current store first (an LMDB database must be closed before
  /// its directory may be removed), makes a new one with the policy, wraps it
  /// and calls Reset. When the function throws, no store is installed and
  /// the key store may not be used until a later call succeeds.
  void RecreateStore(PersistentKeyStore::ResourcePolicy policy);

  /// The wrapped store beneath; null only after a failed RecreateStore.
  const std::shared_ptr<TerminatingKeyStore>& GetStore() const { return store_; }

 private:
  KeyStoreFunction storeFunction_;
  TerminationPolicy* terminationPolicy_ = nullptr;

 protected:
  std::shared_ptr<TerminatingKeyStore> store_;
};

namespace BlockStore {
class CacheTransaction;
}  // namespace BlockStore

/// The batch of a TransactionKeyStore: a MemWriteBatch in the key store's
/// order that replays its entries into a store.
class TransactionKeyStoreWriteBatch : public MemWriteBatch {
 public:
  using MemWriteBatch::MemWriteBatch;

  /// Puts and deletes every entry into the store in key order. An exception
  /// ends the replay; the entries applied before it stay applied.
  void ApplyAll(KeyStore* store);
};

/// The key store of the cache's book-keeping. Owner actor only: no locks.
/// Iterators refer to the change map: they must not outlive the key store
/// nor be used after Reset or RecreateStore; changes made meanwhile keep them
/// well defined (a deletion only marks the key). Flush, the statistics, the
/// counters and the key size limit are the store beneath's; a flush leaves
/// the held changes held.
class TransactionKeyStore : public ForwardingKeyStore<TransactionKeyStore>, public ResettableKeyStore {
 public:
  /// Orders keys with the comparator of the store beneath.
  class KeyLess {
   public:
    using is_transparent = void;

    explicit KeyLess(std::shared_ptr<KeyComparator> comparator) : comparator_(std::move(comparator)) {}

    bool operator()(MemRange a, MemRange b) const { return comparator_->Compare(a, b) < 0; }

   private:
    std::shared_ptr<KeyComparator> comparator_;
  };

  /// A held change per key: a private copy of the value, or nothing for a
  /// deletion (the key is deleted in the transaction whether or not the
  /// store beneath holds it). The nodes and the copies of keys and values
  /// live in the store's arena until the changes are dropped: a write of
  /// many pages holds thousands of changes, and each would cost two or
  /// three allocations and as many frees otherwise. A replaced value's
  /// bytes stay until then too.
  using ChangeMap = std::pmr::map<MemRange, std::optional<MemRange>, KeyLess>;

  explicit TransactionKeyStore(KeyStoreFunction storeFunction);
  ~TransactionKeyStore() override;

  /// A held change answers (a deleted key throws std::out_of_range "Key not
  /// found."); any other key the store beneath. A snapshot handle throws
  /// NotImplementedException.
  MemRange Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const override;
  bool Exists(MemRange key, const SnapshotHandle* snapshot) const override;
  /// The shortcut of the store beneath, in the view of the read scope, for
  /// a key without a held change; nothing outside a read scope (each read
  /// would end its own view, and the bytes with it) or for a held change
  /// (the merged walk decides). The snapshot argument must be null.
  std::optional<MemRange> FindInPlace(MemRange key, const SnapshotHandle* snapshot) const override;
  /// Holds a copy; an empty key throws std::invalid_argument "Key cannot be
  /// empty." and changes nothing.
  void Put(MemRange key, MemRange value) override;
  /// Holds a deletion marker; an empty key does nothing.
  void Delete(MemRange key) override;
  /// A TransactionKeyStoreWriteBatch in this store's order.
  std::shared_ptr<WriteBatch> CreateWriteBatch() override;
  /// Adds the batch's entries to the held changes; nothing reaches the store
  /// beneath. Another kind of batch throws std::bad_cast.
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override;
  /// Merged iterations; the snapshot argument is not used.
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) override;
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range,
                                                              const SnapshotHandle* snapshot) override;
  /// Not offered: NotImplementedException "This operation is not implemented.".
  std::unique_ptr<SnapshotHandle> CreateSnapshot() override;
  /// Not offered.
  void ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) override;
  std::shared_ptr<KeyComparator> GetComparator() override;
  /// Not offered.
  void DeleteAll() override;
  /// Not offered.
  void Backup(const boost::filesystem::path& destination) override;
  /// Does nothing.
  void Quiesce() override;
  /// Not offered.
  void Reconfigure(const Config::SettingList& settings) override;

  /// Takes the comparator of the new store beneath and drops every held
  /// change; the pending batch stays.
  void Reset() override;
  /// Ends the shared view of the store beneath (see ReadScope).
  void ReleaseViews() override;

  /// While one lives, the reads of the store beneath (Get, Exists and the
  /// iterations) share one view of it, taken at the first of them: over
  /// LMDB, one read transaction for the many look-ups of a request instead
  /// of one each. A commit of the held changes ends the view, so that the
  /// next read takes a new one and sees what was committed, and so does a
  /// replacement of the store beneath; the view never outlives the last
  /// scope. Scopes nest; owner actor only, like the store.
  class ReadScope {
   public:
    explicit ReadScope(TransactionKeyStore& store) : ReadScope(&store) {}
    /// No store (a cache without a page index of its own) makes a scope
    /// that does nothing.
    explicit ReadScope(TransactionKeyStore* store);
    ~ReadScope();

    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    TransactionKeyStore* store_;
  };

 private:
  friend class BlockStore::CacheTransaction;
  friend class ForwardingKeyStore<TransactionKeyStore>;

  KeyStore& ForwardTarget() const { return *store_; }
  // The change of `key`, made a deletion marker when it is new: one search
  // of the map, where a find and an insert would cost two, and mostly none
  // (see Finger).
  ChangeMap::iterator HeldChange(MemRange key);
  // Where the key goes, as the map's lower bound of it and whether that is
  // the key's own change, when that is just after the change `at`, checked
  // with at most two comparisons; nothing when it is elsewhere.
  struct Place {
    ChangeMap::iterator at;
    bool held;
  };
  std::optional<Place> PlaceAfter(ChangeMap::iterator at, MemRange key);
  // Drops every held change (and the fingers into them) and gives the
  // arena's memory back.
  void ClearChanges();
  // A copy of the bytes in the arena; nothing is allocated for none.
  MemRange Keep(MemRange bytes);
  // The view reads of the store beneath use: the shared one while a read
  // scope lives (taken now when there is none), else none (each read its own).
  const SnapshotHandle* View() const;

  // A write of many pages places its records family by family in runs of
  // ascending keys, the families interleaved, and a record that moves (a
  // dirty page's order records, from its old time to its new one) makes two
  // runs of one family alternate: each new key belongs right after one of
  // the last two placed of its group (the key's first bytes, which hold its
  // family's text), so fingers on those save the search. The group is only
  // a hint: every place it gives is checked.
  static constexpr size_t kGroupBytes = 4;
  static constexpr size_t kFingers = 8;
  struct Finger {
    std::array<char, kGroupBytes> group{};
    size_t groupSize = 0;
    // The last change placed of the group, and the one before (the map's
    // end while there is none).
    std::array<ChangeMap::iterator, 2> at;
  };

  std::shared_ptr<KeyComparator> comparator_;
  // Where the held changes live; declared before them, so that it outlives
  // them. A transaction of a few pages fits in the first block.
  std::array<std::byte, 4096> arenaStart_;
  std::pmr::monotonic_buffer_resource arena_{arenaStart_.data(), arenaStart_.size()};
  ChangeMap changes_;
  // Fingers into changes_ (map iterators stay valid until the map is
  // cleared, which drops them too), replaced in turn.
  std::array<Finger, kFingers> fingers_;
  size_t fingerCount_ = 0;
  size_t nextFinger_ = 0;
  // The read scopes alive, and the view of the store beneath they share.
  uint32_t readScopes_ = 0;
  mutable std::unique_ptr<SnapshotHandle> view_;
};
