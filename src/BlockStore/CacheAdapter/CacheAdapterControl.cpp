// The data cache actor's control: the cache's start, its information and
// performance, enabling and disabling, the scheduler's windows, flushes,
// drops and pruning, the backend's limits and writes, state observers, the
// dirty objects and the pins.
#include "BlockStore/CacheAdapter/CacheAdapter.h"

#include <exception>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/system/error_code.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorState.h"
#include "Actors/LocalActorRef.h"
#include "BlockStore/CacheAdapter/Internal/CacheAdapterInternal.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/CacheUpdater.h"
#include "BlockStore/DataCache/InvalidationIntervalsRequest.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "Metadata/FileNodeManager.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"

namespace BlockStore {

using CacheAdapterInternal::FullName;
using CacheAdapterInternal::kTarget;

// ---- Control --------------------------------------------------------------------------------

void CacheAdapter::StartCache(ActorRef fileNodeManager, ActorRefWeak observer) {
  // The order matters: the location is checked first, so an unreachable one throws before an
  // engine is made, and the factory must know the location before CreateCache uses it. With the
  // cache switched off in the settings the engine is still created, which lets a later EnableCache
  // open it.
  fileNodeManager_ = std::move(fileNodeManager);
  observer_ = std::move(observer);
  HandleCacheLocation();
  if (!settings_.inMemory) {
    factory_->SetLocation(settings_.locationEffective);
  }
  if (resetPolicy_ == CacheResetPolicy::Reset) {
    ORVIK_LOG_WARNING(logger_, "Resetting Kelsum Cache on start.");
  }
  CreateCache();
  if (settings_.enabled) {
    EnableCache(resetPolicy_);
  }
  // Registered last, after the engine exists, and also when the cache stays disabled.
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &InvalidationSource::SetInvalidationObserver, GetSelf());
}

// A disabled cache answers with a default-constructed CacheInfo, not an error. Otherwise the
// engine fills the status and the actor overwrites the enabled flag with its own.
CacheInfo CacheAdapter::GetCacheInfo() {
  if (!IsCacheEnabled()) {
    return CacheInfo();
  }
  CacheInfo info = cache_->GetStatus();
  info.enabled = enabled_;
  return info;
}

CachePerformance CacheAdapter::GetCachePerformance() {
  if (!IsCacheEnabled()) {
    return CachePerformance();
  }
  return cache_->GetStatistics();
}

// Opens the engine made by CreateCache and, failing that, tries to recycle it. Calling it twice is
// harmless, as the second call only logs. When opening and recycling both fail, it returns without
// an exception, enabled_ stays as it was and no observer is told, so a caller has to query the
// state.
void CacheAdapter::EnableCache(CacheResetPolicy policy) {
  if (IsCacheEnabled()) {
    ORVIK_LOG_INFO(logger_, "Cache already enabled.");
    return;
  }
  if (cache_ == nullptr) {
    // Before StartCache there is no engine to open.
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  const CacheTransitionScope transition = gate_->BeginTransition();
  if (!OpenCache(policy)) {
    ORVIK_LOG_WARNING(logger_, "Cache could not be recovered! Trying to recycle...");
    if (!RecycleCache(policy)) {
      ORVIK_LOG_FATAL(logger_, "Cache could not be recovered, nor recycled!");
      return;
    }
  }
  // Done after the open, because the dirty byte count comes from the opened engine, and before
  // enabled_ is set, because a move replaces cache_ with another engine.
  if (!HandleCacheRelocation()) {
    ORVIK_LOG_FATAL(logger_, "The cache could not be opened again after a failed move: it stays disabled.");
    return;
  }
  // Reads the id from the engine that finally runs, be it recovered, recycled or moved.
  SyncCacheId();
  enabled_ = true;
  ORVIK_LOG_NOTICE(logger_, "Cache enabled.");
  LogCacheSizes();
  LogDiskSpace();
  // Subscribing can bring in the scheduler's windows while the gate still refuses calls. The limit
  // setters keep those values, and ApplySchedulerWindows then hands them to the engine, so these
  // two calls must stay in this order.
  SubscribeToScheduler();
  ApplySchedulerWindows();
  NotifyStateObservers(true);
  if (settings_.pageIndexFlushInterval > 0) {
    // The lambda holds its own shared pointer to this engine, so the helper keeps the engine alive
    // until DisableCache resets it.
    periodicCall_ = std::make_unique<PeriodicCallHelper>(settings_.pageIndexFlushInterval,
                                                         [cache = cache_] { cache->FlushPageIndex(); });
    periodicCall_->PeriodicCall();
  }
}

void CacheAdapter::DisableCache(FlushPolicy policy) {
  if (!IsCacheEnabled()) {
    return;
  }
  const CacheTransitionScope transition = gate_->BeginTransition();
  // The flush needs an open engine, so it precedes the close. If it throws, nothing below has run:
  // the periodic flush goes on and enabled_ is still true.
  if (policy == FlushPolicy::Flush) {
    cache_->FlushAll();
  }
  // Stopped before the close, so that the timer does not start a page index flush on a closed
  // engine.
  periodicCall_.reset();
  if (cache_->IsOpened()) {
    cache_->Close();
  }
  enabled_ = false;
  ORVIK_LOG_WARNING(logger_, "Cache disabled.");
  UnsubscribeFromScheduler();
  // Observers hear of the change last, when enabled_ is already false and the scheduler handlers
  // are gone.
  NotifyStateObservers(false);
}

// Writes the engine's id to the local configuration when it differs from the configured one. An
// unchanged id costs no write, and without a configuration manager there is nowhere to keep it.
void CacheAdapter::SyncCacheId() {
  const std::string id = cache_->GetStatus().cacheId;
  if (id == settings_.id || configManager_ == nullptr) {
    return;
  }
  WriteLocalSetting(Config::Setting(FullName("Id"), id));
}

void CacheAdapter::SubscribeToScheduler() {
  // The handlers are registered only with a scheduler that is a local actor; for another kind of
  // reference, or none, the cache runs without scheduler windows. UnsubscribeFromScheduler repeats
  // the same test so that both sides match.
  if (scheduler_ == nullptr || dynamic_cast<LocalActorRef*>(scheduler_.get()) == nullptr) {
    return;
  }
  // Kept in a member because the removal passes the same handler object again. The handler routes
  // the window to this actor as a SetBackendPutLimit call.
  putLimitHandler_ =
      std::make_shared<ActorEventHandler<CacheControl, unsigned int>>(Self(), &CacheControl::SetBackendPutLimit);
  AwaitCall(*this, GetCurrentPriority(), scheduler_, &StoreSchedulerEventSource::AddUploadWindowHandler,
            putLimitHandler_);
  getLimitHandler_ =
      std::make_shared<ActorEventHandler<CacheControl, unsigned int>>(Self(), &CacheControl::SetBackendGetLimit);
  AwaitCall(*this, GetCurrentPriority(), scheduler_, &StoreSchedulerEventSource::AddDownloadWindowHandler,
            getLimitHandler_);
}

void CacheAdapter::UnsubscribeFromScheduler() {
  if (scheduler_ == nullptr || dynamic_cast<LocalActorRef*>(scheduler_.get()) == nullptr) {
    return;
  }
  if (putLimitHandler_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), scheduler_, &StoreSchedulerEventSource::RemoveUploadWindowHandler,
              putLimitHandler_);
  }
  if (getLimitHandler_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), scheduler_, &StoreSchedulerEventSource::RemoveDownloadWindowHandler,
              getLimitHandler_);
  }
  // Dropped after the removal calls, which still need them. The next enable makes new handlers.
  putLimitHandler_.reset();
  getLimitHandler_.reset();
}

void CacheAdapter::NotifyStateObservers(bool enabled) {
  // A copy: a handler may have the actor change the queue.
  const std::deque<std::shared_ptr<EventHandlerBase<bool>>> handlers = statusHandlers_;
  for (const std::shared_ptr<EventHandlerBase<bool>>& handler : handlers) {
    handler->Handle(enabled);
  }
}

void CacheAdapter::FlushCache() { FlushAllImpl(true); }

void CacheAdapter::DropCache() {
  // Inside the gate, as every change of the page index: a disable saves the
  // index's totals once the calls inside have left.
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    // The local copy keeps the engine alive for the whole call, even if cache_ is replaced
    // meanwhile.
    std::shared_ptr<Cache> cache = cache_;
    cache->DropCache();
  }
}

PruneResult CacheAdapter::PruneCache() {
  CacheOperationGuard guard(gate_->Lock());
  if (!IsCacheEnabled()) {
    // A prune owes its caller a result, so a disabled cache throws here, whereas DropCache quietly
    // does nothing.
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  std::shared_ptr<Cache> cache = cache_;
  return cache->PruneCache();
}

void CacheAdapter::SetBackendPutLimit(uint32_t limit) {
  // Kept even when the gate refuses the call: the scheduler tells its window
  // once as the cache subscribes, and an enable subscribes while it holds
  // the gate closed.
  schedulerPutLimit_ = limit;
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    cache_->SetBackendPutLimit(limit);
  }
}

void CacheAdapter::SetBackendGetLimit(uint32_t limit) {
  // Stored ahead of the lock for the same reason as the put limit. A window of 8 that arrives
  // during an enable is kept here and reaches the engine through ApplySchedulerWindows.
  schedulerGetLimit_ = limit;
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    cache_->SetBackendGetLimit(limit);
  }
}

// Expects cache_ to be set, as EnableCache ensures. An empty optional means no window was ever
// told, which leaves the engine's own limit alone, while a told value of 0 is passed on. The
// values outlive a disable and apply again at the next enable.
void CacheAdapter::ApplySchedulerWindows() {
  if (schedulerPutLimit_.has_value()) {
    cache_->SetBackendPutLimit(*schedulerPutLimit_);
  }
  if (schedulerGetLimit_.has_value()) {
    cache_->SetBackendGetLimit(*schedulerGetLimit_);
  }
}

void CacheAdapter::EnableBackendWrites() {
  if (!IsCacheEnabled()) {
    // Enabling writes on a disabled cache is an error, but stopping them there is a plain return,
    // since the wanted state already holds.
    ORVIK_THROW(InvalidStateException("Cannot enable backend writes on disabled cache."));
  }
  ORVIK_LOG_NOTICE(logger_, "Starting backend writes.");
  cache_->EnableBackendWrites(settings_);
}

void CacheAdapter::DisableBackendWrites() {
  if (!IsCacheEnabled()) {
    return;
  }
  ORVIK_LOG_WARNING(logger_, "Stopping backend writes.");
  std::shared_ptr<Cache> cache = cache_;
  cache->DisableBackendWrites();
}

// Adds a handler once: IsSame decides equality, so a second object for the same target is ignored.
// The handler must not be null. It is not told the present state, only later changes.
void CacheAdapter::AddStateObserver(std::shared_ptr<EventHandlerBase<bool>> handler) {
  for (const std::shared_ptr<EventHandlerBase<bool>>& queued : statusHandlers_) {
    if (handler->IsSame(queued.get())) {
      return;
    }
  }
  statusHandlers_.push_back(std::move(handler));
}

void CacheAdapter::RemoveStateObserver(std::shared_ptr<EventHandlerBase<bool>> handler) {
  for (auto it = statusHandlers_.begin(); it != statusHandlers_.end(); ++it) {
    if (handler->IsSame(it->get())) {
      // Erasing invalidates the iterator, hence the immediate return. One match is enough because
      // AddStateObserver admits no duplicates; an unknown handler is ignored.
      statusHandlers_.erase(it);
      return;
    }
  }
}

// The mapper reports dirty pages, and the set folds them into objects: three dirty pages of two
// files give two ids. A disabled cache yields an empty set, the same answer as one without dirty
// data.
std::set<FileId> CacheAdapter::GetDirtyObjects() {
  std::set<FileId> objects;
  if (IsCacheEnabled()) {
    cache_->GetMapper().TraverseDirtyObjects(
        [&objects](const PageDescriptor& page) { objects.insert(page.objectId); });
  }
  return objects;
}

void CacheAdapter::Unpin(FileId fileId) {
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->Unpin(fileId);
  }
}

void CacheAdapter::UnpinAll() {
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->UnpinAll();
  }
}

// Queues UnpinAll as a call to this actor and lets the observer pin again once it has finished. A
// disabled cache is skipped, and a running UnpinAll makes it throw instead of starting a second
// pass.
void CacheAdapter::ScheduleRepinAll() {
  if (!IsCacheEnabled()) {
    return;
  }
  if (cache_->IsUnpinAllRunning()) {
    ORVIK_THROW(InvalidStateException("UnpinAll is already running"));
  }
  std::shared_ptr<Future<void>> done = MakeQueryCall(*this, GetCurrentPriority(), Self(), &CacheControl::UnpinAll);
  done->Then([self = GetSelf(), this](FutureMessage* future) {
    // Successful or not, the observer pins its entries anew.
    future->SetConsumed();
    if (self.lock() != nullptr) {
      RepinAll();
    }
  });
}

// Zero stands for a disabled or missing engine as well as for an object without pinned pages.
uint64_t CacheAdapter::GetPinnedPages(ExtendedObjectId objectId) {
  if (!enabled_ || cache_ == nullptr) {
    return 0;
  }
  return cache_->GetPinnedPages(objectId);
}

}  // namespace BlockStore
