// The read side of LMDBStore: lookups, snapshots and iterators.
#include "KeyStore/LMDBStore/LMDBReadTransaction.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <lmdb.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBReturnCode.h"
#include "KeyStore/LMDBStore/LMDBStore.h"

// ---- LMDBReadTransaction -----------------------------------------------------

LMDBReadTransaction::LMDBReadTransaction(const LMDBStore* store, uint64_t generation, MDB_txn* transaction)
    : store_(store), storeGeneration_(&store->generation_), generation_(generation), transaction_(transaction) {
  {
    SpinLockGuard guard(store_->transactionsLock_);
    store_->LinkTransaction(this);
  }
  store_->openReadTransactions_.fetch_add(1);
}

LMDBReadTransaction::~LMDBReadTransaction() {
  {
    SpinLockGuard guard(store_->transactionsLock_);
    store_->UnlinkTransaction(this);
    if (transaction_ != nullptr) {
      store_->EndReadTransaction(transaction_, generation_);
    }
  }
  store_->openReadTransactions_.fetch_sub(1);
}

void LMDBReadTransaction::ThrowInvalid() {
  ORVIK_THROW(InvalidIteratorException("The iterator is no longer valid."));
}

// ---- LMDBSnapshotHandle ------------------------------------------------------

LMDBSnapshotHandle::LMDBSnapshotHandle(LMDBStore* store, std::shared_ptr<LMDBReadTransaction> transaction)
    : store_(store), transaction_(std::move(transaction)) {
  store_->openSnapshots_.fetch_add(1);
}

LMDBSnapshotHandle::~LMDBSnapshotHandle() { store_->openSnapshots_.fetch_sub(1); }

// ---- Iterators ---------------------------------------------------------------

// The cursor shared by both directions: a cursor in one read transaction,
// positioned by LMDB; the bounds are checked by IsValid only.
class LMDBCursor {
 public:
  LMDBCursor(const LMDBStore& store, std::shared_ptr<LMDBReadTransaction> transaction, const KeyRange& range)
      : transaction_(std::move(transaction)),
        storeGeneration_(transaction_->StoreGeneration()),
        generation_(transaction_->Generation()),
        start_(range.start),
        end_(range.end),
        comparator_(store.comparator_),
        bytewise_(DefaultKeyComparator::IsExactly(*comparator_)),
        fatalErrorHandler_(store.fatalErrorHandler_) {
    EnsureIsValid();
    ProcessLMDBReturnCode<IoException>(mdb_cursor_open(transaction_->Handle(), store.database_, &cursor_),
                                       fatalErrorHandler_);
  }

  ~LMDBCursor() {
    // Before the transaction is let go; a cursor of a read-only transaction
    // may be closed after the transaction ended.
    if (cursor_ != nullptr) {
      mdb_cursor_close(cursor_);
    }
  }

  LMDBCursor(const LMDBCursor&) = delete;
  LMDBCursor& operator=(const LMDBCursor&) = delete;

  void ResetForward() {
    EnsureIsValid();
    if (start_.IsEmpty()) {
      Position(MDB_FIRST);
      return;
    }
    key_ = ToValue(start_.GetRange());
    Position(MDB_SET_RANGE);
  }

  void ResetReverse() {
    EnsureIsValid();
    if (end_.IsEmpty()) {
      Position(MDB_LAST);
      return;
    }
    MDB_val end = ToValue(end_.GetRange());
    key_ = end;
    const int result = mdb_cursor_get(cursor_, &key_, &value_, MDB_SET_RANGE);
    if (result == 0) {
      if (mdb_cmp(transaction_->Handle(), mdb_cursor_dbi(cursor_), &key_, &end) <= 0) {
        valid_ = true;
        return;
      }
      Position(MDB_PREV);
    } else if (result == MDB_NOTFOUND) {
      // Every key is below the end.
      Position(MDB_LAST);
    } else {
      valid_ = false;
      ProcessLMDBReturnCode<IoException>(result, fatalErrorHandler_);
    }
  }

  void Step(MDB_cursor_op operation) {
    EnsureIsValid();
    Position(operation);
  }

  bool IsValidForward() const {
    EnsureIsValid();
    return valid_ && (end_.IsEmpty() || Compare(Current(), end_.GetRange()) <= 0);
  }

  bool IsValidReverse() const {
    EnsureIsValid();
    return valid_ && (start_.IsEmpty() || Compare(Current(), start_.GetRange()) >= 0);
  }

  MemRange Key() const {
    EnsureIsValid();
    return Current();
  }

  MemRange Value() const {
    EnsureIsValid();
    return MemRange(value_.mv_data, value_.mv_size);
  }

 private:
  static MDB_val ToValue(MemRange range) { return MDB_val{range.Size(), range.Data()}; }

  MemRange Current() const { return MemRange(key_.mv_data, key_.mv_size); }

  int Compare(MemRange a, MemRange b) const {
    return bytewise_ ? DefaultKeyComparator::CompareBytes(a, b) : comparator_->Compare(a, b);
  }

  void Position(MDB_cursor_op operation) {
    const int result = mdb_cursor_get(cursor_, &key_, &value_, operation);
    if (result == 0) {
      valid_ = true;
    } else {
      valid_ = false;
      if (result != MDB_NOTFOUND) {
        ProcessLMDBReturnCode<IoException>(result, fatalErrorHandler_);
      }
    }
  }

  // Every operation checks the transaction first; the check is repeated
  // here so that a step costs one load for it.
  void EnsureIsValid() const {
    if (storeGeneration_->load(std::memory_order_acquire) != generation_) [[unlikely]] {
      LMDBReadTransaction::ThrowInvalid();
    }
  }

  std::shared_ptr<LMDBReadTransaction> transaction_;
  const std::atomic<uint64_t>* storeGeneration_;
  uint64_t generation_;
  MDB_cursor* cursor_ = nullptr;
  MDB_val key_{0, nullptr};
  MDB_val value_{0, nullptr};
  bool valid_ = false;
  MutableBuffer start_;
  MutableBuffer end_;
  std::shared_ptr<KeyComparator> comparator_;
  bool bytewise_;
  const KeyStoreFatalErrorHandler& fatalErrorHandler_;
};

namespace {

// Either direction's iterator over one cursor; `Base` is the interface of
// that direction.
template <typename Base, bool kForward>
class LMDBCursorIterator : public Base {
 public:
  LMDBCursorIterator(const LMDBStore& store, std::shared_ptr<LMDBReadTransaction> transaction, const KeyRange& range)
      : cursor_(store, std::move(transaction), range) {}

  void Reset() override {
    if constexpr (kForward) {
      cursor_.ResetForward();
    } else {
      cursor_.ResetReverse();
    }
  }
  void MoveNext() override { cursor_.Step(kForward ? MDB_NEXT : MDB_PREV); }
  bool IsValid() override { return kForward ? cursor_.IsValidForward() : cursor_.IsValidReverse(); }
  bool StatusFlag() override { return false; }
  MemRange Key() override { return cursor_.Key(); }
  MemRange Value() override { return cursor_.Value(); }

 private:
  LMDBCursor cursor_;
};

using LMDBIterator = LMDBCursorIterator<KeyStoreIterator, true>;
using LMDBReverseIterator = LMDBCursorIterator<KeyStoreReverseIterator, false>;

uint64_t MicrosecondsSince(std::chrono::steady_clock::time_point started) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

// ---- LMDBStore reads ---------------------------------------------------------

std::shared_ptr<LMDBReadTransaction> LMDBStore::MakeTransaction() const {
  ThrowIfClosed();
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  MDB_txn* transaction = BeginReadTransaction(generation);
  try {
    return std::make_shared<LMDBReadTransaction>(this, generation, transaction);
  } catch (...) {
    mdb_txn_abort(transaction);
    throw;
  }
}

void LMDBStore::LinkTransaction(LMDBReadTransaction* transaction) const {
  transaction->previous_ = nullptr;
  transaction->next_ = transactions_;
  if (transactions_ != nullptr) {
    transactions_->previous_ = transaction;
  }
  transactions_ = transaction;
}

void LMDBStore::UnlinkTransaction(LMDBReadTransaction* transaction) const {
  // A spare snapshot's transaction ends out of the list.
  if (transaction->previous_ == nullptr && transactions_ != transaction) {
    return;
  }
  if (transaction->previous_ != nullptr) {
    transaction->previous_->next_ = transaction->next_;
  } else {
    transactions_ = transaction->next_;
  }
  if (transaction->next_ != nullptr) {
    transaction->next_->previous_ = transaction->previous_;
  }
  transaction->previous_ = nullptr;
  transaction->next_ = nullptr;
}

MDB_txn* LMDBStore::BeginReadTransaction(uint64_t generation) const {
  MDB_txn* spare = nullptr;
  {
    SpinLockGuard guard(transactionsLock_);
    spare = std::exchange(spareTransaction_, nullptr);
    if (spare != nullptr && spareGeneration_ != generation) {
      mdb_txn_abort(std::exchange(spare, nullptr));
    }
  }
  // A spare that cannot be renewed is dropped; the begin then reports what
  // fails, as it would have without a spare.
  if (spare != nullptr) {
    if (mdb_txn_renew(spare) == 0) {
      return spare;
    }
    mdb_txn_abort(spare);
  }
  MDB_txn* transaction = nullptr;
  ProcessLMDBReturnCode<IoException>(mdb_txn_begin(environment_, nullptr, MDB_RDONLY, &transaction),
                                     fatalErrorHandler_);
  return transaction;
}

void LMDBStore::EndReadTransaction(MDB_txn* transaction, uint64_t generation) const {
  if (spareTransaction_ == nullptr && generation == generation_.load(std::memory_order_acquire)) {
    mdb_txn_reset(transaction);
    spareTransaction_ = transaction;
    spareGeneration_ = generation;
    return;
  }
  mdb_txn_abort(transaction);
}

std::shared_ptr<LMDBReadTransaction> LMDBStore::TransactionOf(const SnapshotHandle* snapshot) const {
  if (snapshot != nullptr) {
    return static_cast<const LMDBSnapshotHandle*>(snapshot)->Transaction();
  }
  return MakeTransaction();
}

bool LMDBStore::Find(MemRange key, MDB_val* value, const SnapshotHandle* snapshot,
                     std::shared_ptr<LMDBReadTransaction>* transaction) const {
  if (key.Size() > maxKeySize_) {
    ORVIK_THROW(std::invalid_argument("Key size is too large."), key.Size(), maxKeySize_);
  }
  if (key.Size() == 0) {
    ORVIK_THROW(std::invalid_argument("Key cannot be empty"));
  }
  *transaction = TransactionOf(snapshot);
  (*transaction)->EnsureIsValid();
  MDB_val keyValue{key.Size(), key.Data()};
  const int result = mdb_get((*transaction)->Handle(), database_, &keyValue, value);
  if (result == MDB_NOTFOUND) {
    return false;
  }
  ProcessLMDBReturnCode<IoException>(result, fatalErrorHandler_);
  return true;
}

MemRange LMDBStore::Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const {
  ORVIK_PROFILE_FUNCTION();
  std::shared_ptr<LMDBReadTransaction> transaction;
  MDB_val value;
  if (!Find(key, &value, snapshot, &transaction)) {
    ORVIK_THROW(std::out_of_range("Key not found"));
  }
  // Copied while the transaction still holds the bytes.
  return CopyInto(MemRange(value.mv_data, value.mv_size), buffer);
}

std::optional<MemRange> LMDBStore::Lookup(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) {
  ORVIK_PROFILE_FUNCTION();
  if (key.Size() == 0 || key.Size() > maxKeySize_) {
    return KeyStore::Lookup(key, buffer, snapshot);
  }
  {
    SpinLockGuard guard(statsLock_);
    ++stats_.finds;
  }
  std::shared_ptr<LMDBReadTransaction> transaction;
  MDB_val value;
  if (!Find(key, &value, snapshot, &transaction)) {
    return std::nullopt;
  }
  return CopyInto(MemRange(value.mv_data, value.mv_size), buffer);
}

std::optional<MemRange> LMDBStore::FindInPlace(MemRange key, const SnapshotHandle* snapshot) const {
  ORVIK_PROFILE_FUNCTION();
  // Only a snapshot's transaction outlives the call, and with it the bytes.
  if (snapshot == nullptr || key.Size() == 0 || key.Size() > maxKeySize_) {
    return std::nullopt;
  }
  const LMDBReadTransaction& transaction = *static_cast<const LMDBSnapshotHandle*>(snapshot)->Transaction();
  if (transaction.StoreGeneration()->load(std::memory_order_acquire) != transaction.Generation()) {
    return std::nullopt;
  }
  MDB_val keyValue{key.Size(), key.Data()};
  MDB_val value;
  if (mdb_get(transaction.Handle(), database_, &keyValue, &value) != 0) {
    return std::nullopt;
  }
  return MemRange(value.mv_data, value.mv_size);
}

bool LMDBStore::Exists(MemRange key, const SnapshotHandle* snapshot) const {
  ORVIK_PROFILE_FUNCTION();
  {
    SpinLockGuard guard(statsLock_);
    ++stats_.finds;
  }
  std::shared_ptr<LMDBReadTransaction> transaction;
  MDB_val value;
  return Find(key, &value, snapshot, &transaction);
}

void LMDBStore::AddIteratorTime(uint64_t microseconds) {
  SpinLockGuard guard(statsLock_);
  ++stats_.getIterators;
  stats_.totalGetIteratorTime += microseconds;
}

template <typename Iterator>
std::unique_ptr<Iterator> LMDBStore::GetIteratorInternal(const KeyRange& range, const SnapshotHandle* snapshot) {
  const auto started = std::chrono::steady_clock::now();
  const ScopedAction timing([this, started] { AddIteratorTime(MicrosecondsSince(started)); });
  auto iterator = std::make_unique<Iterator>(*this, TransactionOf(snapshot), range);
  iterator->Reset();
  return iterator;
}

std::unique_ptr<KeyStoreIterator> LMDBStore::GetIterator(const KeyRange& range, const SnapshotHandle* snapshot) {
  ORVIK_PROFILE_FUNCTION();
  return GetIteratorInternal<LMDBIterator>(range, snapshot);
}

std::unique_ptr<KeyStoreReverseIterator> LMDBStore::GetReverseIterator(const KeyRange& range,
                                                                       const SnapshotHandle* snapshot) {
  ORVIK_PROFILE_FUNCTION();
  return GetIteratorInternal<LMDBReverseIterator>(range, snapshot);
}

std::unique_ptr<SnapshotHandle> LMDBStore::CreateSnapshot() {
  ORVIK_PROFILE_FUNCTION();
  if (std::unique_ptr<LMDBSnapshotHandle> renewed = RenewSpareSnapshot()) {
    return renewed;
  }
  return std::make_unique<LMDBSnapshotHandle>(this, MakeTransaction());
}

std::unique_ptr<LMDBSnapshotHandle> LMDBStore::RenewSpareSnapshot() {
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  std::unique_ptr<LMDBSnapshotHandle> spare;
  MDB_txn* transaction = nullptr;
  {
    SpinLockGuard guard(transactionsLock_);
    if (spareSnapshot_ == nullptr) {
      return nullptr;
    }
    spare = std::move(spareSnapshot_);
    LMDBReadTransaction& held = *spare->Transaction();
    transaction = held.transaction_;
    if (held.generation_ != generation) {
      held.transaction_ = nullptr;
    }
  }
  LMDBReadTransaction& held = *spare->Transaction();
  // Out of the list and of the spare's slot, nothing else reaches the
  // transaction while it is renewed, as for the spare transaction. The
  // renewal reads the newest commit, as a begin does: the view is not the
  // one the snapshot had when it was released.
  if (held.transaction_ == nullptr || mdb_txn_renew(transaction) != 0) {
    mdb_txn_abort(transaction);
    {
      SpinLockGuard guard(transactionsLock_);
      held.transaction_ = nullptr;
    }
    DropSpareSnapshot(std::move(spare));
    return nullptr;
  }
  {
    SpinLockGuard guard(transactionsLock_);
    LinkTransaction(&held);
  }
  openReadTransactions_.fetch_add(1);
  openSnapshots_.fetch_add(1);
  return spare;
}

void LMDBStore::DropSpareSnapshot(std::unique_ptr<LMDBSnapshotHandle> spare) {
  if (spare == nullptr) {
    return;
  }
  openReadTransactions_.fetch_add(1);
  openSnapshots_.fetch_add(1);
  spare.reset();
}

void LMDBStore::ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) {
  ORVIK_PROFILE_FUNCTION();
  auto* snapshot = static_cast<LMDBSnapshotHandle*>(handle.get());
  // Kept as the spare only when the handle holds the last reference to its
  // transaction (no iterator or look-up of it is left, nor can one begin:
  // the handle is this call's). The fence pairs with the release of the
  // holders that let go of it before, so their reads are over.
  if (snapshot != nullptr && snapshot->Transaction().use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    LMDBReadTransaction& held = *snapshot->Transaction();
    bool kept = false;
    {
      SpinLockGuard guard(transactionsLock_);
      if (spareSnapshot_ == nullptr && held.transaction_ != nullptr &&
          held.generation_ == generation_.load(std::memory_order_acquire)) {
        UnlinkTransaction(&held);
        mdb_txn_reset(held.transaction_);
        spareSnapshot_.reset(static_cast<LMDBSnapshotHandle*>(handle.release()));
        kept = true;
      }
    }
    if (kept) {
      openReadTransactions_.fetch_sub(1);
      openSnapshots_.fetch_sub(1);
      return;
    }
  }
  // The handle's destructor counts the release; the transaction ends with
  // its last holder.
  handle.reset();
}
