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
      mdb_txn_abort(transaction_);
    }
  }
  store_->openReadTransactions_.fetch_sub(1);
}

void LMDBReadTransaction::ThrowInvalid() {
  ORVIK_THROW(InvalidIteratorException("The iterator is no longer valid."));
}

// ---- LMDBSnapshotHandle ------------------------------------------------------

// Only this file counts views, on every snapshot's way in and out.
inline void LMDBSnapshotHandle::SetCounted(bool counted) {
  if (counted == counted_) {
    return;
  }
  if (counted) {
    store_->openSnapshots_.fetch_add(1);
  } else {
    store_->openSnapshots_.fetch_sub(1);
  }
  counted_ = counted;
}

LMDBSnapshotHandle::LMDBSnapshotHandle(const LMDBStore* store, std::shared_ptr<LMDBReadTransaction> transaction,
                                       bool counted)
    : store_(store), transaction_(std::move(transaction)) {
  SetCounted(counted);
}

LMDBSnapshotHandle::~LMDBSnapshotHandle() { SetCounted(false); }

// ---- Iterators ---------------------------------------------------------------

// The cursor shared by both directions: a cursor in one read transaction,
// positioned by LMDB; the bounds are checked by IsValid only. Without the
// caller's snapshot the transaction is a view of the cursor's own, given
// back to the store when the cursor ends.
class LMDBCursor {
 public:
  LMDBCursor(const LMDBStore& store, std::shared_ptr<LMDBReadTransaction> transaction,
             std::unique_ptr<LMDBSnapshotHandle> own, const KeyRange& range)
      : store_(store),
        own_(std::move(own)),
        transaction_(std::move(transaction)),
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
    if (own_ != nullptr) {
      transaction_.reset();
      store_.GiveBack(std::move(own_));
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

  const LMDBStore& store_;
  std::unique_ptr<LMDBSnapshotHandle> own_;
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
  LMDBCursorIterator(const LMDBStore& store, std::shared_ptr<LMDBReadTransaction> transaction,
                     std::unique_ptr<LMDBSnapshotHandle> own, const KeyRange& range)
      : cursor_(store, std::move(transaction), std::move(own), range) {}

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

// The read transaction of one read: the caller's snapshot's, or a view of the
// read's own, given back to the store when the read ends.
class LMDBStore::ReadView {
 public:
  ReadView(const LMDBStore& store, const SnapshotHandle* snapshot) : store_(store) {
    if (snapshot != nullptr) {
      transaction_ = static_cast<const LMDBSnapshotHandle*>(snapshot)->Transaction().get();
    } else {
      own_ = store.TakeView(false);
      transaction_ = own_->Transaction().get();
    }
  }
  ~ReadView() {
    if (own_ != nullptr) {
      store_.GiveBack(std::move(own_));
    }
  }

  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;

  const LMDBReadTransaction& Transaction() const { return *transaction_; }

 private:
  const LMDBStore& store_;
  std::unique_ptr<LMDBSnapshotHandle> own_;
  const LMDBReadTransaction* transaction_ = nullptr;
};

std::shared_ptr<LMDBReadTransaction> LMDBStore::MakeTransaction() const {
  ThrowIfClosed();
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  MDB_txn* transaction = nullptr;
  ProcessLMDBReturnCode<IoException>(mdb_txn_begin(environment_, nullptr, MDB_RDONLY, &transaction),
                                     fatalErrorHandler_);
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
  // The spare's transaction ends out of the list.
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

std::unique_ptr<LMDBSnapshotHandle> LMDBStore::TakeView(bool snapshot) const {
  // A closed store has no spare: closing drops it.
  std::unique_ptr<LMDBSnapshotHandle> view = RenewSpare();
  if (view == nullptr) {
    view = std::make_unique<LMDBSnapshotHandle>(this, MakeTransaction(), false);
  }
  view->SetCounted(snapshot);
  return view;
}

std::unique_ptr<LMDBSnapshotHandle> LMDBStore::RenewSpare() const {
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  std::unique_ptr<LMDBSnapshotHandle> spare;
  MDB_txn* transaction = nullptr;
  {
    SpinLockGuard guard(transactionsLock_);
    if (spare_ == nullptr) {
      return nullptr;
    }
    spare = std::move(spare_);
    LMDBReadTransaction& held = *spare->Transaction();
    transaction = held.transaction_;
    if (held.generation_ != generation) {
      held.transaction_ = nullptr;
    }
  }
  LMDBReadTransaction& held = *spare->Transaction();
  // Out of the list and of the spare's slot, nothing else reaches the
  // transaction while it is renewed. The renewal reads the newest commit, as
  // a begin does: the view is not the one it had when it was given back.
  if (held.transaction_ == nullptr || mdb_txn_renew(transaction) != 0) {
    mdb_txn_abort(transaction);
    {
      SpinLockGuard guard(transactionsLock_);
      held.transaction_ = nullptr;
    }
    DropSpare(std::move(spare));
    return nullptr;
  }
  {
    SpinLockGuard guard(transactionsLock_);
    LinkTransaction(&held);
  }
  openReadTransactions_.fetch_add(1);
  return spare;
}

void LMDBStore::GiveBack(std::unique_ptr<LMDBSnapshotHandle> view) const {
  // Kept as the spare only when the view holds the last reference to its
  // transaction (no iterator or look-up of it is left, nor can one begin:
  // the view is this call's). The fence pairs with the release of the
  // holders that let go of it before, so their reads are over.
  view->SetCounted(false);
  if (view->store_ == this && view->Transaction().use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    LMDBReadTransaction& held = *view->Transaction();
    bool kept = false;
    {
      SpinLockGuard guard(transactionsLock_);
      if (spare_ == nullptr && held.transaction_ != nullptr &&
          held.generation_ == generation_.load(std::memory_order_acquire)) {
        UnlinkTransaction(&held);
        mdb_txn_reset(held.transaction_);
        spare_ = std::move(view);
        kept = true;
      }
    }
    if (kept) {
      openReadTransactions_.fetch_sub(1);
      return;
    }
  }
  // The transaction ends with its last holder.
  view.reset();
}

void LMDBStore::DropSpare(std::unique_ptr<LMDBSnapshotHandle> spare) const {
  if (spare == nullptr) {
    return;
  }
  openReadTransactions_.fetch_add(1);
  spare.reset();
}

void LMDBStore::CheckKey(MemRange key) const {
  if (key.Size() > maxKeySize_) {
    ORVIK_THROW(std::invalid_argument("Key size is too large."), key.Size(), maxKeySize_);
  }
  if (key.Size() == 0) {
    ORVIK_THROW(std::invalid_argument("Key cannot be empty"));
  }
}

bool LMDBStore::Find(MemRange key, MDB_val* value, const LMDBReadTransaction& transaction) const {
  transaction.EnsureIsValid();
  MDB_val keyValue{key.Size(), key.Data()};
  const int result = mdb_get(transaction.Handle(), database_, &keyValue, value);
  if (result == MDB_NOTFOUND) {
    return false;
  }
  ProcessLMDBReturnCode<IoException>(result, fatalErrorHandler_);
  return true;
}

MemRange LMDBStore::Get(MemRange key, MutableBufferBase* buffer, const SnapshotHandle* snapshot) const {
  ORVIK_PROFILE_FUNCTION();
  CheckKey(key);
  const ReadView view(*this, snapshot);
  MDB_val value;
  if (!Find(key, &value, view.Transaction())) {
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
  const ReadView view(*this, snapshot);
  MDB_val value;
  if (!Find(key, &value, view.Transaction())) {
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
  CheckKey(key);
  const ReadView view(*this, snapshot);
  MDB_val value;
  return Find(key, &value, view.Transaction());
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
  std::unique_ptr<LMDBSnapshotHandle> own;
  std::shared_ptr<LMDBReadTransaction> transaction;
  if (snapshot != nullptr) {
    transaction = static_cast<const LMDBSnapshotHandle*>(snapshot)->Transaction();
  } else {
    own = TakeView(false);
    transaction = own->Transaction();
  }
  auto iterator = std::make_unique<Iterator>(*this, std::move(transaction), std::move(own), range);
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
  return TakeView(true);
}

void LMDBStore::ReleaseSnapshot(std::unique_ptr<SnapshotHandle> handle) {
  ORVIK_PROFILE_FUNCTION();
  if (handle != nullptr) {
    GiveBack(std::unique_ptr<LMDBSnapshotHandle>(static_cast<LMDBSnapshotHandle*>(handle.release())));
  }
}
