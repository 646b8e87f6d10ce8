// The read side of the LMDB store: every read runs in an LMDB read-only
// transaction. A snapshot is a read transaction kept alive; an iterator owns
// a cursor in one; a lookup without snapshot uses one of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KeyStore/Common/KeyStore.h"

struct MDB_txn;
class LMDBStore;

/// One LMDB read-only transaction, shared (always through std::shared_ptr)
/// by a snapshot and the iterators and lookups that use it; the last holder
/// ends it. It belongs to the generation of its store in which it was begun
/// and is refused once the store's map was replaced or its environment
/// closed. The store must outlive it.
class LMDBReadTransaction {
 public:
  /// Takes over a begun transaction and registers it with the store.
  LMDBReadTransaction(const LMDBStore* store, uint64_t generation, MDB_txn* transaction);
  /// Ends the transaction unless the store already ended it.
  ~LMDBReadTransaction();

  LMDBReadTransaction(const LMDBReadTransaction&) = delete;
  LMDBReadTransaction& operator=(const LMDBReadTransaction&) = delete;

  /// Throws InvalidIteratorException "The iterator is no longer valid." when
  /// the store's generation moved on since the transaction began. Called
  /// before every step of an iterator, so the check stays inline.
  void EnsureIsValid() const {
    if (storeGeneration_->load(std::memory_order_acquire) != generation_) [[unlikely]] {
      ThrowInvalid();
    }
  }

  MDB_txn* Handle() const { return transaction_; }

  /// What EnsureIsValid compares, for holders that check on every step.
  const std::atomic<uint64_t>* StoreGeneration() const { return storeGeneration_; }
  uint64_t Generation() const { return generation_; }
  [[noreturn]] static void ThrowInvalid();

 private:
  friend class LMDBStore;

  const LMDBStore* store_;
  const std::atomic<uint64_t>* storeGeneration_;
  uint64_t generation_;
  // Cleared by the store when it closes its environment. Guarded by the
  // store's transactionsLock_, as are the links.
  MDB_txn* transaction_;
  LMDBReadTransaction* previous_ = nullptr;
  LMDBReadTransaction* next_ = nullptr;
};

/// A view of an LMDB store: a read transaction kept alive. Handed out, it is
/// a snapshot, counted open; the store also reads through views of its own
/// where the caller gives no snapshot, and those are not counted.
class LMDBSnapshotHandle : public SnapshotHandle {
 public:
  LMDBSnapshotHandle(const LMDBStore* store, std::shared_ptr<LMDBReadTransaction> transaction, bool counted);
  ~LMDBSnapshotHandle() override;

  LMDBSnapshotHandle(const LMDBSnapshotHandle&) = delete;
  LMDBSnapshotHandle& operator=(const LMDBSnapshotHandle&) = delete;

  const std::shared_ptr<LMDBReadTransaction>& Transaction() const { return transaction_; }

 private:
  friend class LMDBStore;

  // Counts the view as a snapshot or stops counting it.
  void SetCounted(bool counted);

  const LMDBStore* store_;
  std::shared_ptr<LMDBReadTransaction> transaction_;
  bool counted_ = false;
};
