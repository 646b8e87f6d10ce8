#include "BlockStore/CacheStore/CacheTransaction.h"

#include <algorithm>
#include <utility>

#include "BlockStore/CacheStore/TransactionKeyStore.h"

namespace BlockStore {

void NotifyingCacheTransaction::Begin() {
  active_ = true;
  DoBegin();
  for (CacheTransactionListener* listener : listeners_) {
    listener->OnBegin();
  }
}

void NotifyingCacheTransaction::Commit() {
  active_ = false;
  DoCommit();
  for (CacheTransactionListener* listener : listeners_) {
    listener->OnCommit();
  }
}

void NotifyingCacheTransaction::Rollback() {
  active_ = false;
  DoRollback();
  for (CacheTransactionListener* listener : listeners_) {
    listener->OnRollback();
  }
}

void NotifyingCacheTransaction::AddListener(CacheTransactionListener* listener) {
  listeners_.push_back(listener);
  if (active_) {
    listener->OnBegin();
  }
}

void NotifyingCacheTransaction::RemoveListener(CacheTransactionListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void NotifyingCacheTransaction::ClearListeners() { listeners_.clear(); }

CacheTransaction::CacheTransaction(std::shared_ptr<TransactionKeyStore> keyStore) : keyStore_(std::move(keyStore)) {}

CacheTransaction::~CacheTransaction() = default;

void CacheTransaction::DoBegin() { keyStore_->pendingBatch_ = keyStore_->GetStore()->CreateWriteBatch(); }

void CacheTransaction::DoCommit() {
  // A commit without a begin still writes the held changes, in a batch of
  // its own.
  if (keyStore_->pendingBatch_ == nullptr) {
    keyStore_->pendingBatch_ = keyStore_->GetStore()->CreateWriteBatch();
  }
  WriteBatch& batch = *keyStore_->pendingBatch_;
  for (const auto& [key, value] : keyStore_->changes_) {
    if (value.has_value()) {
      batch.Put(key.GetRange(), value->GetRange());
    } else {
      batch.Delete(key.GetRange());
    }
  }
  // The shared view of a read scope would not show what is committed now.
  keyStore_->ReleaseViews();
  keyStore_->GetStore()->CommitWrites(keyStore_->pendingBatch_);
  keyStore_->ClearChanges();
  keyStore_->pendingBatch_.reset();
}

void CacheTransaction::DoRollback() {
  keyStore_->ClearChanges();
  keyStore_->pendingBatch_.reset();
}

template class TransactionalCounter<long>;
template class TransactionalCounter<unsigned long>;

}  // namespace BlockStore
