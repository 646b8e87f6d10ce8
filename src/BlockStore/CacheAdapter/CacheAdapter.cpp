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

namespace {

constexpr const char* kTarget = "DataCache";
constexpr uint64_t kMiB = 1048576;
/// The file store's invalidation goes ahead of normal traffic.
constexpr MessagePriority kInvalidatePriority = 5;
/// A resize requested without delay goes ahead of normal traffic.
constexpr MessagePriority kResizePriority = 5;
/// A read for a remote cache: bypasses this cache.
constexpr uint32_t kRemoteCacheDest = GetRequest::kReaderOption;
constexpr unsigned int kWholeFileEnd = 0xFFFFFFFFu;

std::string FullName(const std::string& name) { return Config::FullSettingName(kTarget, name); }

void RemoveMetadataAttributes(std::vector<Block>* blocks) {
  for (Block& block : *blocks) {
    block.RemoveMetadataAttribute();
  }
}

bool IsSamePath(const std::string& a, const std::string& b) {
  return boost::filesystem::path(a).lexically_normal() == boost::filesystem::path(b).lexically_normal();
}

bool IsDirectory(const boost::filesystem::path& path) {
  boost::system::error_code error;
  return boost::filesystem::is_directory(path, error);
}

/// The message and status key of each resize status.
const std::pair<std::string, std::string>& ResizeStatusTexts(CacheResizeStatus status) {
  static const std::pair<std::string, std::string> kTexts[] = {
      {"", ""},
      {"Shrinking cache down to configured size...", "Cache.Size.Shrinking"},
      {"Cannot shrink cache due to 'pinned' data or disconnected cloud backend.", "Cache.Size.RetryShrink"},
      {"Compacting cache down to configured size...", "Cache.Size.Compact"},
      {"Not enough disk space to expand the cache.", "Cache.Size.NoSpace"},
  };
  const auto index = static_cast<size_t>(status);
  return index < std::size(kTexts) ? kTexts[index] : kTexts[0];
}

Config::ConfigApplyStatus MakeApplyStatus(const std::pair<std::string, std::string>& texts, bool restartNeeded) {
  Config::ConfigApplyStatus status;
  if (!texts.first.empty()) {
    status.failed = true;
    status.errorMessage = texts.first;
    status.errorCode = texts.second;
  }
  status.restartNeeded = restartNeeded;
  return status;
}

}  // namespace

CacheAdapter::CacheAdapter(CacheAdapterParams params)
    : logger_(kTarget),
      configManager_(std::move(params.configManager)),
      nextStore_(std::move(params.nextStore)),
      scheduler_(std::move(params.scheduler)),
      settingOverrides_(std::move(params.settingOverrides)),
      factory_(std::move(params.factory)),
      resetPolicy_(params.resetPolicy),
      requireCacheDirExists_(params.requireCacheDirExists),
      gate_(std::make_unique<CacheOperationGate>(this)),
      invalidationBarrier_(this) {}

CacheAdapter::~CacheAdapter() = default;

ActorRef CacheAdapter::Self() const { return GetSelf().lock(); }

// ---- Life cycle -----------------------------------------------------------------------

void CacheAdapter::OnStart() {
  CallableActor::OnStart();
  tracer_ = &EventTracerManager::Instance().GetTracer("cache");
  Config::SettingList fetched;
  if (configManager_ != nullptr) {
    fetched = AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterActor,
                        GetHost()->GetName());
  }
  for (Config::Setting& setting : fetched) {
    for (const Config::Setting& override : settingOverrides_) {
      if (override.GetFullName() == setting.GetFullName()) {
        setting = override;
      }
    }
  }
  settings_ = CacheSettings();
  settings_.pageSize = BlockBuffer::RawBufferSize();
  for (const Config::Setting& setting : fetched) {
    if (setting.target == kTarget && setting.name == "Persistence") {
      settings_.inMemory = setting.GetStringValue() == "memory";
    }
  }
  ApplySettings(fetched);
}

void CacheAdapter::OnStop() {
  try {
    DisableCache(FlushPolicy::NoFlush);
  } catch (...) {
    ORVIK_LOG_ERROR(logger_, CurrentExceptionToString("Failed to disable the cache at stop: ",
                                                      ExceptionDetails::Level::Detailed));
  }
  gate_.reset();
  if (nextStore_ != nullptr) {
    try {
      AwaitCall(*this, GetCurrentPriority(), nextStore_, &InvalidationSource::SetInvalidationObserver,
                ActorRefWeak());
    } catch (...) {
      ORVIK_LOG_WARNING(logger_, CurrentExceptionToString("The stage below kept the cache's name: ",
                                                          ExceptionDetails::Level::Original));
    }
  }
  cache_.reset();
  fileNodeManager_.reset();
  CallableActor::OnStop();
}

void CacheAdapter::CreateCache() {
  if (settings_.pageCount == 0) {
    ORVIK_THROW(InvalidArgumentException("Cache size cannot be set to zero."));
  }
  cache_.reset();
  // The engine takes its weak self-reference from the shared pointer.
  cache_ = std::shared_ptr<Cache>(factory_->Create(nextStore_, settings_, tracer_, this));
}

bool CacheAdapter::OpenCache(CacheResetPolicy policy) {
  CacheHelpers helpers;
  helpers.deferredUpdateHelper = this;
  helpers.upgradeHelper = this;
  helpers.fileNodeUpdater = this;
  helpers.resizeHelper = this;
  helpers.invalidationScheduler = this;
  return cache_->Open(settings_, helpers, policy == CacheResetPolicy::Reset);
}

bool CacheAdapter::RecycleCache() {
  ORVIK_LOG_ERROR(logger_, "Failed to enable the cache.");
  cache_->NotifyWrite("Cache could not be recovered and needs to be recycled.");
  // Files that neither opened nor recovered would fail a fresh engine the
  // same way: the recycled cache starts empty, and what it held comes again
  // from the object store, all but the writes of dirty pages not yet
  // uploaded, which are named here while the old index can still be read.
  ORVIK_LOG_WARNING(logger_,
                    "The data cache could not be recovered and is reset: every block comes again from the "
                    "object store. Dirty pages not yet uploaded, lost with it: "
                        << cache_->DescribeDirtyPagesLostToReset() << ".");
  CreateCache();
  if (!OpenCache(CacheResetPolicy::Reset)) {
    return false;
  }
  // What the file nodes took from the lost dirty pages is gone with them.
  ClearLocalMetadata();
  return true;
}

// ---- Block path -------------------------------------------------------------------------

std::vector<Block> CacheAdapter::Get(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  // Passed as the read is taken from the mailbox, before anything awaits: the
  // order of the passes is the order in which the actor serves block reads.
  ORVIK_DEBUG_POINT("Cache.CacheAdapter.Get");
  if ((request->flags & kRemoteCacheDest) != 0) {
    if ((request->flags & GetRequest::kPin) != 0) {
      ORVIK_THROW(AssertionFailedException("Cannot use REMOTE_CACHE_DEST with PIN_BLOCKS"));
    }
    std::vector<Block> blocks = AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Get, request);
    RemoveMetadataAttributes(&blocks);
    if ((request->flags & GetRequest::kFetchOnly) != 0) {
      return {};
    }
    return blocks;
  }
  if (IsCacheEnabled()) {
    // An invalidation of this file that is already queued completes first.
    std::shared_ptr<Cache> cache = cache_;
    cache->AwaitPendingInvalidations({request->id.objectId});
  }
  CacheOperationGuard guard(gate_->Lock());
  if (!IsCacheEnabled()) {
    if ((request->flags & GetRequest::kFetchOnly) != 0) {
      return {};
    }
    std::vector<Block> blocks = AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Get, request);
    RemoveMetadataAttributes(&blocks);
    return blocks;
  }
  std::shared_ptr<Cache> cache = cache_;
  const FileId fileId = request->id.objectId;
  const uint32_t startGeneration = RegisterActiveGet(request);
  std::vector<Block> blocks;
  try {
    blocks = cache->Retrieve(request);
  } catch (...) {
    CompleteActiveGet(fileId, startGeneration, false);
    throw;
  }
  // The engine counts there the blocks it fetched from the stage below.
  CompleteActiveGet(fileId, startGeneration, request->cacheBlocks == 0);
  return blocks;
}

uint32_t CacheAdapter::RegisterActiveGet(const GetRequest* request) {
  ActiveGet& entry = activeGets_[request->id.objectId];
  ++entry.activeCount;
  return entry.generation;
}

void CacheAdapter::CompleteActiveGet(const FileId& fileId, uint32_t startGeneration, bool skip) {
  const auto found = activeGets_.find(fileId);
  if (found == activeGets_.end()) {
    return;
  }
  const uint32_t generation = found->second.generation;
  if (--found->second.activeCount == 0) {
    activeGets_.erase(found);
  }
  if (generation == startGeneration || skip || !IsCacheEnabled()) {
    return;
  }
  try {
    ORVIK_LOG_DEBUG(logger_, "Scheduling an invalidation for " << fileId << " after Get completion");
    cache_->AddInvalidation(fileId);
  } catch (...) {
    ORVIK_LOG_FATAL(logger_, "Failed to schedule an invalidation for "
                                 << fileId << ": "
                                 << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
  }
}

void CacheAdapter::BumpGeneration(const FileId& fileId) {
  const auto found = activeGets_.find(fileId);
  if (found != activeGets_.end()) {
    ++found->second.generation;
  }
}

FileMetadataOperation CacheAdapter::ReadMetadataOperation(const PutRequest* request) {
  FileMetadataOperation operation;
  if (!request->blocks.back().GetMetadataAttribute(&operation)) {
    ORVIK_THROW(InvalidArgumentException("No metadata update in the put request"));
  }
  return operation;
}

void CacheAdapter::Put(PutRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  CacheOperationGuard guard(gate_->Lock());
  ValidatePutBlocks(request);
  const FileMetadataOperation operation = ReadMetadataOperation(request);
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->Update(request);
    return;
  }
  RemoveMetadataAttributes(&request->blocks);
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Put, request);
  UpdateGlobalMetadata(request->id.objectId, operation);
}

void CacheAdapter::Truncate(TruncateRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  CacheOperationGuard guard(gate_->Lock());
  ValidateTruncateBlocks(request);
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->Truncate(request);
    return;
  }
  RemoveMetadataAttributes(&request->blocks);
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Truncate, request);
}

void CacheAdapter::Delete(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->InvalidateRange(id, BlockInterval{0, kWholeFileEnd}, CacheBase::InvalidationStrategy::RemoveAll);
  }
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Delete, id);
}

void CacheAdapter::FlushAll() {
  ORVIK_PROFILE_FUNCTION();
  FlushAllImpl(false);
}

void CacheAdapter::FlushAllImpl(bool force) {
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    if (force || !cache->IsPersistent()) {
      cache->FlushAll();
    }
  }
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::FlushAll);
}

void CacheAdapter::Flush(const VecINodeIds& ids) {
  ORVIK_PROFILE_FUNCTION();
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->Flush(ids);
  }
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Flush, ids);
}

// ---- File-node relays ---------------------------------------------------------------------

void CacheAdapter::ClearLocalMetadata() {
  if (fileNodeManager_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), fileNodeManager_, &FileStore::FileNodeManagerBase::ClearLocalMetadata);
  }
}

void CacheAdapter::UpdateLocalMetadata(const FileId& objectId, const FileMetadataOperation& operation) {
  if (fileNodeManager_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), fileNodeManager_, &FileStore::FileNodeManagerBase::UpdateLocalMetadata,
              objectId, operation);
  }
}

void CacheAdapter::UpdateGlobalMetadata(const FileId& objectId, const FileMetadataOperation& operation) {
  if (fileNodeManager_ == nullptr) {
    return;
  }
  try {
    AwaitCall(*this, GetCurrentPriority(), fileNodeManager_, &FileStore::FileNodeManagerBase::UpdateGlobalMetadata,
              objectId, operation);
  } catch (const InvalidKeyException&) {
    static_cast<void>(
        MakeQueryCall(*this, GetCurrentPriority(), Self(), &MetadataCleanup::CleanupMetadata, objectId, operation));
    throw;
  }
}

void CacheAdapter::CleanupMetadata(FileId fileId, FileMetadataOperation operation) {
  if (fileNodeManager_ == nullptr) {
    return;
  }
  const bool exists =
      AwaitCall(*this, GetCurrentPriority(), fileNodeManager_, &FileStore::FileNodeManagerBase::GetFileMetadata,
                fileId, static_cast<FileMetadata*>(nullptr));
  if (exists) {
    return;
  }
  ORVIK_LOG_WARNING(logger_, "Put tried to do update global metadata with "
                                 << operation << " but the file " << fileId
                                 << " does not exist! Deleting in blockstore.");
  static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), Self(), &BlockStoreBase::Delete, fileId));
}

// ---- Invalidation ---------------------------------------------------------------------------

void CacheAdapter::InvalidateRange(const FileId& id, Interval<unsigned int> interval, bool rangeOnly) {
  if (!IsCacheEnabled()) {
    return;
  }
  // Invalidations that arrive while the actor starts or stops are dropped.
  if (GetHost()->GetState() != ActorState::RUNNING) {
    return;
  }
  std::shared_ptr<Cache> cache = cache_;
  cache->CountInvalidateRequest();
  // A read of the file in progress applies it again when it ends.
  BumpGeneration(id);
  const uint64_t ticket = invalidationBarrier_.Enter();
  ScopedAction release([this, ticket] { invalidationBarrier_.Release(ticket); });
  std::shared_ptr<Future<void>> fileStore;
  if (fileNodeManager_ != nullptr) {
    fileStore = MakeQueryCall(*this, kInvalidatePriority, fileNodeManager_,
                              &FileStore::FileNodeManagerBase::InvalidateCache, VecINodeIds{id});
  }
  if (rangeOnly) {
    cache->InvalidateRange(id, interval, CacheBase::InvalidationStrategy::RemoveAll);
  } else {
    cache->AddInvalidation(id);
  }
  if (fileStore != nullptr) {
    fileStore->Get(*this);
  }
  OnFileInvalidated(id);
}

void CacheAdapter::AwaitInvalidations() {
  if (GetCurrentPriority() != 0) {
    AwaitCall(*this, 0, Self(), &CacheInvalidationControl::AwaitInvalidations);
    return;
  }
  invalidationBarrier_.Await();
}

void CacheAdapter::AwaitFileInvalidations(std::vector<FileId> fileIds) {
  if (GetCurrentPriority() != 0) {
    AwaitCall(*this, 0, Self(), &CacheInvalidationControl::AwaitFileInvalidations, fileIds);
    return;
  }
  invalidationBarrier_.Await();
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->AwaitPendingInvalidations(fileIds);
  }
}

std::list<BlockInterval> CacheAdapter::GetInvalidationIntervals(const FileId& fileId) {
  if (!IsCacheEnabled()) {
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  std::shared_ptr<Cache> cache = cache_;
  return InvalidationIntervalsRequest::AwaitGet(cache.get(), fileId);
}

void CacheAdapter::ScheduleInvalidation(uint64_t delayMilliseconds) {
  if (!IsCacheEnabled() || invalidationScheduled_) {
    return;
  }
  invalidationScheduled_ = true;
  static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(delayMilliseconds), Self(),
                                     &CacheInvalidationControl::ProcessPersistedInvalidations));
}

void CacheAdapter::ProcessPersistedInvalidations() {
  invalidationScheduled_ = false;
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->ProcessPersistedInvalidations();
  }
}

// ---- Deferred and periodic work ------------------------------------------------------------

void CacheAdapter::ScheduleProcessUpdates(uint64_t delayMilliseconds, std::shared_ptr<CacheUpdater> updater) {
  static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(delayMilliseconds), Self(),
                                     &DeferredUpdateHelper::ProcessUpdates, std::move(updater)));
}

void CacheAdapter::ProcessUpdates(std::shared_ptr<CacheUpdater> updater) {
  if (updater != nullptr) {
    updater->ProcessUpdates();
  }
}

void CacheAdapter::PeriodicCall() {
  if (periodicCall_ != nullptr) {
    periodicCall_->PeriodicCall();
  }
}

// ---- Observer relays ----------------------------------------------------------------------

void CacheAdapter::OnFileDirty(const FileId& objectId) {
  if (ActorRef observer = observer_.lock()) {
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), observer, &CacheObserver::OnFileDirty, objectId));
  }
}

void CacheAdapter::OnFileClean(const FileId& objectId) {
  if (ActorRef observer = observer_.lock()) {
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), observer, &CacheObserver::OnFileClean, objectId));
  }
}

void CacheAdapter::OnFileInvalidated(const FileId& objectId) {
  if (ActorRef observer = observer_.lock()) {
    static_cast<void>(
        MakeQueryCall(*this, GetCurrentPriority(), observer, &CacheObserver::OnFileInvalidated, objectId));
  }
}

void CacheAdapter::RepinAll() {
  if (ActorRef observer = observer_.lock()) {
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), observer, &CacheObserver::RepinAll));
  }
}

// ---- Control --------------------------------------------------------------------------------

void CacheAdapter::StartCache(ActorRef fileNodeManager, ActorRefWeak observer) {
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
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &InvalidationSource::SetInvalidationObserver, GetSelf());
}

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
    if (!RecycleCache()) {
      ORVIK_LOG_FATAL(logger_, "Cache could not be recovered, nor recycled!");
      return;
    }
  }
  HandleCacheRelocation();
  SyncCacheId();
  enabled_ = true;
  ORVIK_LOG_NOTICE(logger_, "Cache enabled.");
  LogCacheSizes();
  LogDiskSpace();
  SubscribeToScheduler();
  NotifyStateObservers(true);
  if (settings_.pageIndexFlushInterval > 0) {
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
  if (policy == FlushPolicy::Flush) {
    cache_->FlushAll();
  }
  periodicCall_.reset();
  if (cache_->IsOpened()) {
    cache_->Close();
  }
  enabled_ = false;
  ORVIK_LOG_WARNING(logger_, "Cache disabled.");
  UnsubscribeFromScheduler();
  NotifyStateObservers(false);
}

void CacheAdapter::SyncCacheId() {
  const std::string id = cache_->GetStatus().cacheId;
  if (id == settings_.id || configManager_ == nullptr) {
    return;
  }
  WriteLocalSetting(Config::Setting(FullName("Id"), id));
}

void CacheAdapter::SubscribeToScheduler() {
  if (scheduler_ == nullptr || dynamic_cast<LocalActorRef*>(scheduler_.get()) == nullptr) {
    return;
  }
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
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->DropCache();
  }
}

PruneResult CacheAdapter::PruneCache() {
  if (!IsCacheEnabled()) {
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  std::shared_ptr<Cache> cache = cache_;
  return cache->PruneCache();
}

void CacheAdapter::SetBackendPutLimit(uint32_t limit) {
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    cache_->SetBackendPutLimit(limit);
  }
}

void CacheAdapter::SetBackendGetLimit(uint32_t limit) {
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    cache_->SetBackendGetLimit(limit);
  }
}

void CacheAdapter::EnableBackendWrites() {
  if (!IsCacheEnabled()) {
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
      statusHandlers_.erase(it);
      return;
    }
  }
}

std::set<FileId> CacheAdapter::GetDirtyObjects() {
  std::set<FileId> objects;
  if (IsCacheEnabled()) {
    cache_->GetMapper().TraverseDirtyObjects(
        [&objects](const PageDescriptor& page) { objects.insert(page.objectId); });
  }
  return objects;
}

void CacheAdapter::Unpin(FileId fileId) {
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->Unpin(fileId);
  }
}

void CacheAdapter::UnpinAll() {
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->UnpinAll();
  }
}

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

uint64_t CacheAdapter::GetPinnedPages(ExtendedObjectId objectId) {
  if (!enabled_ || cache_ == nullptr) {
    return 0;
  }
  return cache_->GetPinnedPages(objectId);
}

// ---- Settings, sizing and location ---------------------------------------------------------

void CacheAdapter::ApplySettings(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.target != kTarget) {
      continue;
    }
    const std::string& name = setting.name;
    if (name == "Enabled") {
      settings_.enabled = setting.GetBool();
    } else if (name == "UploadDelay") {
      settings_.uploadDelay = setting.GetUInt32();
    } else if (name == "ScheduleUploadInterval") {
      settings_.scheduleUploadInterval = setting.GetUInt32();
    } else if (name == "PageIndexFlushInterval") {
      settings_.pageIndexFlushInterval = setting.GetUInt32();
    } else if (name == "RetryResizeInterval") {
      settings_.retryResizeInterval = setting.GetUInt32();
    } else if (name == "Size") {
      SetConfiguredSize(uint64_t{setting.GetUInt32()} * kMiB);
    } else if (name == "Capacity") {
      SetConfiguredSize(setting.GetUInt64());
    } else if (name == "Location") {
      settings_.location = setting.GetStringValue();
      locationStatus_ = {};
    } else if (name == "LocationEffective") {
      settings_.locationEffective = setting.GetStringValue();
    } else if (name == "Id") {
      settings_.id = setting.GetStringValue();
    }
  }
}

void CacheAdapter::SetConfiguredSize(uint64_t bytes) {
  settings_.configuredSize = std::max(bytes, 4 * settings_.pageSize);
  settings_.pageCount = settings_.configuredSize / settings_.pageSize;
  if (IsCacheEnabled()) {
    ScheduleResizeAfter(0);
  }
  ORVIK_LOG_INFO(logger_, "Reconfigured cache size to " << FormatSizeWithUnit(settings_.configuredSize) << " with "
                                                        << settings_.pageCount << " pages.");
}

Config::EffectiveConfigMap CacheAdapter::GetSettings() {
  Config::EffectiveConfigMap map;
  if (IsCacheEnabled()) {
    const uint64_t size = cache_->GetSize();
    Config::AddSettingEntry(map, kTarget, "Size",
                            TupleElement(boost::numeric_cast<uint32_t>((size + kMiB - 1) / kMiB)), std::nullopt);
    Config::AddSettingEntry(map, kTarget, "Capacity", TupleElement(size), std::nullopt);
  } else {
    Config::GetSettingEntry(map, kTarget, "Size");
    Config::GetSettingEntry(map, kTarget, "Capacity");
  }
  Config::AddSettingEntry(map, kTarget, "Location", TupleElement(settings_.locationEffective), std::nullopt);
  Config::AddSettingEntry(map, kTarget, "Id", TupleElement(settings_.id), std::nullopt);
  return map;
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> CacheAdapter::GetExtraSettings() {
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> statuses;
  if (cache_ != nullptr && cache_->GetLastResizeStatus() != CacheResizeStatus::None) {
    statuses.emplace_back(FullName("Size"),
                          MakeApplyStatus(ResizeStatusTexts(cache_->GetLastResizeStatus()), false));
  }
  if (IsRelocationPending()) {
    statuses.emplace_back(FullName("Location"), MakeApplyStatus(locationStatus_, true));
  }
  return statuses;
}

void CacheAdapter::ScheduleResize(bool /*reclaim*/) { ScheduleResizeAfter(0); }

void CacheAdapter::ScheduleResizeAfter(uint64_t delayMilliseconds) {
  if (resizePending_) {
    return;
  }
  resizePending_ = true;
  if (delayMilliseconds == 0) {
    static_cast<void>(MakeQueryCall(*this, kResizePriority, Self(), &CacheControl::ApplyConfiguredSize));
  } else {
    static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(delayMilliseconds), Self(),
                                       &CacheControl::ApplyConfiguredSize));
  }
}

void CacheAdapter::ApplyConfiguredSize() {
  resizePending_ = false;
  if (cache_ == nullptr) {
    return;
  }
  std::shared_ptr<Cache> cache = cache_;
  const CacheResizeStatus status = cache->ApplyConfiguredSize();
  if (status == CacheResizeStatus::Compact) {
    cache->ContinueContraction();
  } else if (status == CacheResizeStatus::RetryShrink || status == CacheResizeStatus::NoSpace) {
    ScheduleResizeAfter(settings_.retryResizeInterval);
  }
}

void CacheAdapter::OnReclaimFinished(bool unpinned) {
  if (unpinned) {
    RepinAll();
  }
}

bool CacheAdapter::IsResizeNeeded(uint64_t initializedPages, uint64_t storePages, uint64_t* newPageCount) {
  const uint64_t pageSize = settings_.pageSize;
  const uint64_t target = std::min(storePages + kGrowthReserve / pageSize, settings_.pageCount);
  bool expand = cache_ != nullptr && cache_->IsUnderPagePressure();
  if (!expand) {
    expand = storePages * pageSize < initializedPages * pageSize + kGrowthReserve;
  }
  if (expand && newPageCount != nullptr) {
    *newPageCount = target;
  }
  return expand;
}

bool CacheAdapter::GetDiskSpace(uint64_t* freeBytes, uint64_t* totalBytes) {
  boost::system::error_code error;
  const boost::filesystem::space_info space = boost::filesystem::space(factory_->GetCacheDirectory(), error);
  if (error) {
    ORVIK_LOG_WARNING(logger_, "Cannot get disk space information! Reason: " << error.message());
    return false;
  }
  *freeBytes = space.available;
  *totalBytes = space.capacity;
  return true;
}

void CacheAdapter::LogDiskSpace() {
  uint64_t available = 0;
  uint64_t total = 0;
  if (!settings_.inMemory && GetDiskSpace(&available, &total)) {
    ORVIK_LOG_NOTICE(
        logger_, "Available disk space: " << FormatSizeWithUnit(available) << " / " << FormatSizeWithUnit(total));
  }
}

void CacheAdapter::LogCacheSizes() {
  ORVIK_LOG_NOTICE(logger_, "Configured size: "
                                << FormatSizeWithUnit(settings_.configuredSize)
                                << ", running with effective size: " << FormatSizeWithUnit(cache_->GetSize())
                                << " and with size on disk: " << FormatSizeWithUnit(cache_->GetInitializedSize()));
}

void CacheAdapter::ApplyUpgradedSize(CacheVersion oldVersion, uint64_t capacityBytes) {
  if (configManager_ == nullptr) {
    return;
  }
  Config::Setting current;
  static_cast<void>(AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::GetSetting,
                              std::string(kTarget), std::string("Size"),
                              ConfigManagerBase::GetSettingScope::Effective, &current));
  const uint32_t sizeMiB = boost::numeric_cast<uint32_t>((capacityBytes + kMiB - 1) / kMiB);
  if (!current.IsEmpty() && current.GetUInt32() == sizeMiB) {
    return;
  }
  ORVIK_LOG_NOTICE(logger_, "When upgrading, the size of the cache with version "
                                << oldVersion << " (" << FormatSizeWithUnit(capacityBytes)
                                << ") will be configured as local DataCache.Size setting .");
  WriteLocalSetting(Config::Setting(FullName("Size"), sizeMiB));
}

void CacheAdapter::WriteLocalSetting(const Config::Setting& setting) {
  AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::SetLocalConfig,
            Config::SettingList{setting});
}

bool CacheAdapter::IsRelocationPending() const {
  return !IsSamePath(settings_.location, settings_.locationEffective);
}

bool CacheAdapter::ValidateLocation(const std::string& location) {
  if (location.empty()) {
    return true;
  }
  if (!IsDirectory(location)) {
    locationStatus_ = {"The user specified cache location " + location +
                           " does not exist. Specify an existing location and try again.",
                       "Cache.Location.NotFound"};
    ORVIK_LOG_WARNING(logger_, locationStatus_.first);
    return false;
  }
  if (!IsWritableDirectory(location)) {
    locationStatus_ = {"The user specified cache location is not writable.", "Cache.Location.ReadOnly"};
    ORVIK_LOG_WARNING(logger_, locationStatus_.first);
    return false;
  }
  return true;
}

void CacheAdapter::HandleCacheLocation() {
  if (resetPolicy_ == CacheResetPolicy::ResetLocation) {
    ResetLocationSettings();
    return;
  }
  if (!ValidateLocation(settings_.locationEffective)) {
    ORVIK_THROW(CacheLocationUnreachableException(
        "The cache location " + settings_.locationEffective +
        " does not exist or has no write permissions. If you are using an external drive for your Orvik cache, make "
        "sure it is connected and try again."));
  }
  if (settings_.locationEffective.empty() || IsRelocationPending() || !requireCacheDirExists_) {
    return;
  }
  const boost::filesystem::path directory = factory_->ResolveCacheDirectory(settings_.locationEffective);
  if (!IsDirectory(directory)) {
    const std::string message = "Missing cache dir at location: " + directory.string();
    ORVIK_LOG_WARNING(logger_, message);
    ORVIK_THROW(CacheDirMissingException(message));
  }
}

void CacheAdapter::ResetLocationSettings() {
  if (configManager_ == nullptr) {
    return;
  }
  AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::DeleteLocalConfig,
            std::vector<std::string>{FullName("Location")});
  if (!ValidateLocation(settings_.locationEffective)) {
    AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::DeleteLocalConfig,
              std::vector<std::string>{FullName("LocationEffective")});
  }
}

void CacheAdapter::HandleCacheRelocation() {
  if (configManager_ == nullptr || !IsRelocationPending()) {
    return;
  }
  if (cache_->GetMapper().GetDirtyBytes() != 0) {
    locationStatus_ = {"Cannot change cache location with dirty data.", "Cache.Location.DirtyData"};
    ORVIK_LOG_NOTICE(logger_, locationStatus_.first);
    return;
  }
  if (!ValidateLocation(settings_.location)) {
    return;
  }
  ORVIK_LOG_NOTICE(logger_, "Performing cache relocation");
  const boost::filesystem::path newDirectory = factory_->ResolveCacheDirectory(settings_.location);
  const boost::filesystem::path oldDirectory = factory_->GetCacheDirectory();
  if (newDirectory.lexically_normal() == oldDirectory.lexically_normal()) {
    WriteLocalSetting(Config::Setting(FullName("LocationEffective"), settings_.location));
    settings_.locationEffective = settings_.location;
    ORVIK_LOG_DEBUG(logger_, "Setting the default cache location explicitly");
    return;
  }
  if (!PrepareNewLocation(newDirectory)) {
    return;
  }
  // The old engine lets go of its files before the new one is made.
  cache_->Close();
  bool moved = false;
  try {
    factory_->SetLocation(settings_.location);
    CreateCache();
    moved = true;
  } catch (...) {
    ORVIK_LOG_WARNING(logger_, CurrentExceptionToString("Cannot move the cache, it stays where it was: ",
                                                        ExceptionDetails::Level::Detailed));
  }
  if (!moved) {
    // Outside the handler: opening awaits, and a call must not park while it
    // handles an exception.
    factory_->SetLocation(settings_.locationEffective);
    CreateCache();
    OpenCache(CacheResetPolicy::Keep);
    return;
  }
  // Whatever follows, the actor ends with an open engine.
  OpenCache(CacheResetPolicy::Keep);
  WriteLocalSetting(Config::Setting(FullName("LocationEffective"), settings_.location));
  settings_.locationEffective = settings_.location;
  boost::system::error_code error;
  boost::filesystem::remove_all(oldDirectory, error);
  if (error) {
    ORVIK_LOG_WARNING(logger_, "Error while removing old cache folder: " << error.message());
  }
}

bool CacheAdapter::PrepareNewLocation(const boost::filesystem::path& directory) {
  boost::system::error_code error;
  if (!boost::filesystem::exists(directory, error) || error) {
    return true;
  }
  boost::filesystem::remove_all(directory, error);
  if (error) {
    locationStatus_ = {"Unable to clean up and use the new cache location.\nProblem deleting folder " +
                           directory.string() + "\nSystem error: " + error.message(),
                       "Cache.Location.Occupied"};
    ORVIK_LOG_WARNING(logger_, locationStatus_.first);
    return false;
  }
  ORVIK_LOG_NOTICE(logger_, "Cleaned up old cache from " << directory);
  return true;
}

// ---- Creation ---------------------------------------------------------------------------------

namespace {

std::unique_ptr<Actor> MakeAdapter(ActorRef nextStore, ActorRef scheduler, ActorRef configManager,
                                   Config::SettingList overrides, std::unique_ptr<CacheFactoryBase> factory,
                                   CacheResetPolicy resetPolicy, bool requireCacheDirExists) {
  CacheAdapterParams params;
  params.nextStore = std::move(nextStore);
  params.scheduler = std::move(scheduler);
  params.configManager = std::move(configManager);
  params.settingOverrides = std::move(overrides);
  params.factory = std::move(factory);
  params.resetPolicy = resetPolicy;
  params.requireCacheDirExists = requireCacheDirExists;
  return std::make_unique<CacheAdapter>(std::move(params));
}

}  // namespace

std::unique_ptr<Actor> CreateCacheAdapter(ActorRef nextStore, ActorRef scheduler, ActorRef configManager,
                                          const ClientDirectory& clientDirectory,
                                          const KeyStoreFatalErrorHandler& fatalErrorHandler,
                                          CacheResetPolicy resetPolicy, bool requireCacheDirExists) {
  return MakeAdapter(std::move(nextStore), std::move(scheduler), std::move(configManager), {},
                     std::make_unique<CacheFactory>(clientDirectory, fatalErrorHandler, std::string()), resetPolicy,
                     requireCacheDirExists);
}

std::unique_ptr<Actor> CreateMemoryCacheAdapter(ActorRef nextStore, ActorRef scheduler, ActorRef configManager,
                                                uint32_t sizeMiB) {
  Config::SettingList overrides{Config::Setting(FullName("Persistence"), std::string("memory"))};
  if (sizeMiB != 0) {
    overrides.emplace_back(FullName("Size"), sizeMiB);
  }
  return MakeAdapter(std::move(nextStore), std::move(scheduler), std::move(configManager), std::move(overrides),
                     std::make_unique<CacheFactory>(ClientDirectory(), KeyStoreFatalErrorHandler(), std::string()),
                     CacheResetPolicy::Reset, false);
}

std::unique_ptr<Actor> CreateDelayedInvalidatesCacheAdapter(ActorRef nextStore, ActorRef scheduler,
                                                            ActorRef configManager, CacheResetPolicy resetPolicy,
                                                            const ClientDirectory& clientDirectory) {
  return MakeAdapter(std::move(nextStore), std::move(scheduler), std::move(configManager), {},
                     MakeDelayedInvalidatesCacheFactory(clientDirectory, std::string()), resetPolicy, false);
}

}  // namespace BlockStore
