// The write batch of the database-backed key stores: puts and deletes are
// gathered in memory, one entry per key in the store's key order, and
// applied in one database write transaction by Commit. The database form
// (LMDBWriteBatch) supplies the five transaction steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>

#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/KeyComparator.h"
#include "KeyStore/Common/KeyRuns.h"
#include "KeyStore/Common/KeyStore.h"

/// A batch is used by one thread at a time. It is empty when created; a
/// successful Commit empties it, a failed Commit keeps every entry (so the
/// same batch can be committed again) and leaves no transaction open. The
/// batch keeps a reference to its store's fatal-error handler: the store must
/// outlive it.
class DbWriteBatch : public WriteBatch {
 public:
  DbWriteBatch(uint32_t maxKeySize, const KeyStoreFatalErrorHandler& fatalErrorHandler,
               std::shared_ptr<KeyComparator> comparator);
  ~DbWriteBatch() override;

  DbWriteBatch(const DbWriteBatch&) = delete;
  DbWriteBatch& operator=(const DbWriteBatch&) = delete;

  /// Records copies of key and value; the key is checked only at Commit.
  void Put(MemRange key, MemRange value) override;
  void Delete(MemRange key) override;
  void Visit(const Visitor& visitor) override;
  size_t GetSize() override;

  /// Applies every entry in key order in one transaction. A rejected key, a
  /// database error (a full map included) or a debug-point action aborts the
  /// transaction, counts one abort, clears the put and delete counts and
  /// propagates; the entries stay. On success the batch is empty.
  virtual void Commit();

  /// An empty key throws std::invalid_argument "Key cannot be empty!", a key
  /// longer than the maximum key size "Key size is too large!".
  void ValidateKey(MemRange key) const;

  /// The counters not yet handed to the store; only aborts, commits,
  /// deletes, puts and totalCommitTime change.
  const WriteBatchCounters& GetBatchCounters() const { return counters_; }
  /// Hands the counters to the store and starts them again from zero, so a
  /// batch that is filled and committed again is not counted twice.
  WriteBatchCounters DrainCounters();

  // ---- For a batch layered over this one that keeps a note per key (the
  // consistent store keeps each key's previous value): one look-up serves
  // both, and the notes come back in key order with the entries.

  /// One entry of the batch.
  struct Entry {
    MemRange Value() const { return MemRange(bytes, size); }

    KeyStoreOperation operation = KeyStoreOperation::Put;
    char* bytes = nullptr;  // the value, in the arena
    size_t size = 0;        // 0 for a delete
    size_t capacity = 0;    // bytes a later put of the key may reuse
    // Kept for a batch layered over this one; null until it sets it.
    const void* note = nullptr;
  };

  // Key order of the store's comparator, inline for the default byte order.
  class Order {
   public:
    explicit Order(const KeyComparator* comparator);
    int operator()(MemRange a, MemRange b) const;

   private:
    const KeyComparator* comparator_;  // kept alive by the batch
    bool bytewise_;
  };

  /// Where Locate found the key (`held`) or would put it.
  using Spot = KeyRuns<Entry, Order>::Place;

  /// Looks the key up for WriteAt.
  Spot Locate(MemRange key);
  /// Puts (or deletes, with an empty value) the key at the spot Locate gave,
  /// with no write in between, and returns its entry; the entry's note is
  /// kept when the batch already held the key. Throws before changing
  /// anything.
  Entry& WriteAt(const Spot& spot, MemRange key, KeyStoreOperation operation, MemRange value);
  /// Visit with each entry's note.
  using NotedVisitor = std::function<void(KeyStoreOperation, MemRange key, MemRange value, const void* note)>;
  void VisitNoted(const NotedVisitor& visitor) const;
  /// VisitNoted with the visitor called directly: for passes over every
  /// entry of a large batch.
  template <typename Visit>
  void ForEachNoted(Visit&& visit) const {
    entries_.ForEach([&](const Entries::Slot& slot) {
      visit(slot.payload.operation, slot.key, slot.payload.Value(), slot.payload.note);
    });
  }

 protected:
  /// Applies the entries inside the open transaction.
  void ApplyAll();

  virtual void BeginTransaction() = 0;
  virtual void CommitTransaction() = 0;
  virtual void AbortTransaction() = 0;
  virtual void PutEntry(MemRange key, MemRange value) = 0;
  virtual void DeleteEntry(MemRange key) = 0;

  void SetMaxKeySize(uint32_t maxKeySize) { maxKeySize_ = maxKeySize; }
  const KeyStoreFatalErrorHandler& FatalErrorHandler() const { return fatalErrorHandler_; }

 private:
  using Entries = KeyRuns<Entry, Order>;

  char* Copy(MemRange bytes);

  uint32_t maxKeySize_;
  const KeyStoreFatalErrorHandler& fatalErrorHandler_;
  std::shared_ptr<KeyComparator> comparator_;
  // Keys and values of the entries until the next successful commit: one
  // growing arena instead of three heap blocks per entry. A value replaced
  // by a longer one leaves its bytes there until then.
  std::pmr::monotonic_buffer_resource arena_;
  Entries entries_;
  WriteBatchCounters counters_;
};
