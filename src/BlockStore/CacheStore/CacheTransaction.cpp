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

// The batch is made at the commit, and only when there is something to
// write: most transactions of cached reads hold no change.
void CacheTransaction::DoBegin() {}

void CacheTransaction::DoCommit() {
  std::shared_ptr<WriteBatch> batch;
  if (!keyStore_->changes_.empty()) {
    batch = keyStore_->GetStore()->CreateWriteBatch();
    for (const auto& [key, value] : keyStore_->changes_) {
      if (value.has_value()) {
        batch->Put(key, *value);
      } else {
        batch->Delete(key);
      }
    }
  }
  // The shared view of a read scope would not show what is committed now.
  keyStore_->ReleaseViews();
  if (batch != nullptr) {
    keyStore_->GetStore()->CommitWrites(batch);
  }
  keyStore_->ClearChanges();
}

void CacheTransaction::DoRollback() { keyStore_->ClearChanges(); }

template class TransactionalCounter<long>;
template class TransactionalCounter<unsigned long>;

}  // namespace BlockStore
