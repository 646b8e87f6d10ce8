/*
 * Keeps invalidation records until their work is done and decides when the next pass over them
 * runs. AddInvalidation writes a record in a cache transaction and asks the scheduler for a pass;
 * the pass runs the processor, which takes records through GetNextInvalidation and reports back
 * through RemoveInvalidation or OnInvalidationFailed. nextId_ and retryPending_ are shared by
 * these calls: they end a pass after a failure and choose the delay of the next one. Start must
 * come first, since without a processor a pass returns at once.
 */
#include "BlockStore/DataCache/CacheInvalidator.h"

#include <utility>

#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "BlockStore/DataCache/CacheHelpers.h"
#include "BlockStore/DataCache/InvalidationRequest.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"

namespace BlockStore {

CacheInvalidator::CacheInvalidator(InvalidationScheduler* scheduler, std::weak_ptr<CacheBase> cache,
                                   InvalidationPersistenceBase* persistence, uint32_t backendGetLimit)
    : scheduler_(scheduler),
      cache_(std::move(cache)),
      persistence_(persistence),
      backendGetLimit_(backendGetLimit) {}

CacheInvalidator::~CacheInvalidator() = default;

void CacheInvalidator::Start() {
  factory_ = MakeInvalidationRequestFactory(cache_);
  processor_ = std::make_shared<InvalidationProcessor>(factory_.get(), this, backendGetLimit_);
  Schedule(0);
}

void CacheInvalidator::Stop() {
  if (processor_ == nullptr) {
    return;
  }
  // The local reference keeps the processor alive while its Stop parks. The factory goes last,
  // because the processor was given a raw pointer to it.
  const std::shared_ptr<InvalidationProcessor> processor = processor_;
  processor->Stop();
  processor_.reset();
  factory_.reset();
}

void CacheInvalidator::SetBackendGetLimit(uint32_t limit) {
  if (limit == backendGetLimit_) {
    return;
  }
  // At limit 0 the next pass may be two seconds away, so leaving 0 does not wait for that delay.
  if (backendGetLimit_ == 0) {
    Schedule(0);
  }
  backendGetLimit_ = limit;
  if (processor_ != nullptr) {
    processor_->SetLimit(limit);
  }
}

void CacheInvalidator::AddInvalidation(const FileId& fileId) {
  const std::shared_ptr<CacheBase> cache = LockCache();
  TransactionScope scope(cache->GetTransaction());
  static_cast<void>(persistence_->Persist(fileId));
  Schedule(0);
  scope.Commit();
}

void CacheInvalidator::ProcessPersistedInvalidations() {
  const std::shared_ptr<InvalidationProcessor> processor = processor_;
  if (processor == nullptr || processor->IsProcessing()) {
    return;
  }
  // Never read again: it keeps this object alive while the pass parks, so that the check of
  // processor_ and clearRetry still have a valid object.
  const std::shared_ptr<CacheInvalidator> self = weak_from_this().lock();
  ScopedAction clearRetry([this] { retryPending_ = false; });
  processor->ProcessInvalidations();
  if (processor_ != processor) {
    // Stopped meanwhile: the next open schedules its own passes.
    return;
  }
  if (persistence_->GetCount() > 0) {
    // After a failure retryPending_ is still set here, since clearRetry runs only when the method
    // is left.
    Schedule(backendGetLimit_ != 0 && !retryPending_ ? 0 : kRetryDelayMilliseconds);
  }
}

void CacheInvalidator::AwaitPendingInvalidations(const std::vector<FileId>& fileIds) {
  if (persistence_->GetCount() == 0 || processor_ == nullptr) {
    return;
  }
  std::vector<FutureMessageRef> futures;
  for (const FileId& fileId : fileIds) {
    const std::optional<PersistedInvalidation> queued = persistence_->Find(fileId);
    if (!queued) {
      continue;
    }
    if (FutureMessageRef future = processor_->GetInvalidationFuture(*queued)) {
      futures.push_back(std::move(future));
    }
  }
  if (futures.empty()) {
    return;
  }
  Schedule(0);
  // From here on only the futures are touched: the engine may close and
  // drop this invalidator while the call is parked.
  AwaitAllFutures(*CurrentActor(), futures.begin(), futures.end());
  std::exception_ptr first;
  for (const FutureMessageRef& future : futures) {
    future->SetConsumed();
    // The loop goes on after the first failure so that each future is marked consumed.
    if (first == nullptr && future->HasException()) {
      first = future->GetException();
    }
  }
  if (first != nullptr) {
    std::rethrow_exception(first);
  }
}

void CacheInvalidator::RemoveInvalidation(const PersistedInvalidation& invalidation) {
  const std::shared_ptr<CacheBase> cache = LockCache();
  TransactionScope scope(cache->GetTransaction());
  persistence_->Remove(invalidation);
  scope.Commit();
}

void CacheInvalidator::OnInvalidationFailed(const PersistedInvalidation& /*invalidation*/) {
  retryPending_ = true;
  // The failed record was not removed, so a search from 0 finds it again. Until the pass ends,
  // retryPending_ makes GetNextInvalidation hand out nothing.
  nextId_ = 0;
}

std::optional<PersistedInvalidation> CacheInvalidator::GetNextInvalidation() {
  if (retryPending_) {
    return std::nullopt;
  }
  std::optional<PersistedInvalidation> next = persistence_->GetNext(nextId_);
  if (next) {
    // Moves past the record just handed out, so that the same pass does not issue it twice: after
    // id 7 the search goes on from 8.
    nextId_ = next->id + 1;
  }
  return next;
}

void CacheInvalidator::Schedule(uint64_t delayMilliseconds) {
  if (scheduler_ != nullptr) {
    scheduler_->ScheduleInvalidation(delayMilliseconds);
  }
}

std::shared_ptr<CacheBase> CacheInvalidator::LockCache() const {
  std::shared_ptr<CacheBase> cache = cache_.lock();
  if (cache == nullptr) {
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  return cache;
}

}  // namespace BlockStore
