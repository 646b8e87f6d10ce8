/*
 * Sends block requests into the cache engine while it is enabled and straight to the stage below
 * while it is not. Writes, truncations, deletions and flushes first pass the gate, as do reads
 * that do not bypass the cache; then they test the enabled state and copy the engine's shared
 * pointer, which keeps the engine alive across awaits. Invalidations enter a barrier and raise a
 * per-file generation, by which a running read learns on ending that its file was invalidated
 * meanwhile. Deferred work returns as messages the actor sends to itself.
 */
#include "BlockStore/CacheAdapter/CacheAdapter.h"

#include <exception>
#include <optional>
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

namespace {

/// The file store's invalidation goes ahead of normal traffic.
constexpr MessagePriority kInvalidatePriority = 5;
/// A read for a remote cache: bypasses this cache.
constexpr uint32_t kRemoteCacheDest = GetRequest::kReaderOption;
// The largest unsigned value, so that an interval from 0 to it covers a file of any length.
constexpr unsigned int kWholeFileEnd = 0xFFFFFFFFu;

// Used where blocks pass between the callers and the stage below without the engine: the attribute
// is taken off before a write goes down and before a read goes up.
void RemoveMetadataAttributes(std::vector<Block>* blocks) {
  for (Block& block : *blocks) {
    block.RemoveMetadataAttribute();
  }
}

}  // namespace

// Gives the full form of a name, the one in which OnStart matches overrides with fetched settings.
std::string CacheAdapterInternal::FullName(const std::string& name) {
  return Config::FullSettingName(kTarget, name);
}

using CacheAdapterInternal::FullName;
using CacheAdapterInternal::kTarget;

// Stores its parameters and makes the gate, but no engine: cache_ stays empty until CreateCache,
// so IsCacheEnabled is false at first.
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
  // An override works only through a fetched setting of the same full name; one that matches none
  // is ignored.
  for (Config::Setting& setting : fetched) {
    for (const Config::Setting& override : settingOverrides_) {
      if (override.GetFullName() == setting.GetFullName()) {
        setting = override;
      }
    }
  }
  // Starts again from the defaults, so that nothing of an earlier configuration stays in effect.
  settings_ = CacheSettings();
  settings_.pageSize = BlockBuffer::RawBufferSize();
  for (const Config::Setting& setting : fetched) {
    if (setting.target == kTarget && setting.name == "Persistence") {
      // Only the exact text "memory" selects the in-memory store; any other value means a store on
      // disk. This is settled before ApplySettings takes the list.
      settings_.inMemory = setting.GetStringValue() == "memory";
    }
  }
  ApplySettings(fetched);
  // Has to follow the reset of settings_ above, which would wipe the time-out read here.
  ReadIoTimeout();
}

void CacheAdapter::ReadIoTimeout() {
  // A write waiting for pages serves a file-system call, which must end
  // within the file system's input/output time-out; without the setting the
  // default of both stands.
  if (configManager_ == nullptr) {
    return;
  }
  // A failed call and a value that cannot be read as a number end the same way: the default
  // time-out stays and the start goes on.
  try {
    const Config::Setting setting =
        AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::GetTargetSetting,
                  std::string("FileSystem"), std::string("IoTimeout"));
    // Seconds become milliseconds: a setting of 60 gives a wait of 60000 ms.
    settings_.pageWaitTimeout = setting.GetValue().ScalarAsUint64() * 1000;
  } catch (const std::exception& e) {
    ORVIK_LOG_INFO(logger_, "The file system's time-out is not configured here, the cache waits for pages at most "
                                << settings_.pageWaitTimeout << " ms: " << GetOriginalExceptionMessage(e));
  }
}

void CacheAdapter::OnStop() {
  // A failure to disable is logged and goes no further, so that the steps below still run. The
  // gate and the engine are dropped only after the attempt.
  try {
    DisableCache(FlushPolicy::NoFlush);
  } catch (...) {
    ORVIK_LOG_ERROR(logger_, CurrentExceptionToString("Failed to disable the cache at stop: ",
                                                      ExceptionDetails::Level::Detailed));
  }
  gate_.reset();
  if (nextStore_ != nullptr) {
    try {
      // The empty weak reference replaces this actor as the observer of the stage below. A failure
      // there must not keep the engine and the base class from being stopped.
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
  // Tested before the old engine is dropped, so that a refused call leaves it in place.
  if (settings_.pageCount == 0) {
    ORVIK_THROW(InvalidArgumentException("Cache size cannot be set to zero."));
  }
  // The member lets go of the old engine before the factory makes the next one. If the factory
  // throws, cache_ stays empty and IsCacheEnabled answers false.
  cache_.reset();
  // The engine takes its weak self-reference from the shared pointer.
  cache_ = std::shared_ptr<Cache>(factory_->Create(nextStore_, settings_, tracer_, this));
}

// Opens the engine that CreateCache left in cache_, with this actor as all five helpers. It does
// not set enabled_, so block calls keep going below until the caller does.
bool CacheAdapter::OpenCache(CacheResetPolicy policy) {
  CacheHelpers helpers;
  helpers.deferredUpdateHelper = this;
  helpers.upgradeHelper = this;
  helpers.fileNodeUpdater = this;
  helpers.resizeHelper = this;
  helpers.invalidationScheduler = this;
  return cache_->Open(settings_, helpers, policy == CacheResetPolicy::Reset);
}

// Runs after a first open has failed. It tries once more with the same policy on a new engine, and
// resets the files only when they are known to hold no dirty page. On true, cache_ holds an open
// engine; on false it holds one that is not open and must not be enabled.
bool CacheAdapter::RecycleCache(CacheResetPolicy policy) {
  ORVIK_LOG_ERROR(logger_, "Failed to enable the cache.");
  // Goes to the engine that failed, so it has to come before CreateCache replaces it.
  cache_->NotifyWrite("Cache could not be recovered and needs to be recycled.");
  CreateCache();
  if (OpenCache(policy)) {
    return true;
  }
  // Files that neither opened nor recovered twice are damaged for good. A
  // reset makes the cache serve again, every block coming again from the
  // object store; but dirty pages hold acknowledged writes the object store
  // has not seen, so files that hold any, or cannot be read to tell, are
  // kept as they are and the cache stays disabled: a later open, with the
  // damage mended, uploads them.
  if (!cache_->HoldsNoDirtyPages()) {
    ORVIK_LOG_ERROR(logger_,
                    "The data cache's files hold writes not yet uploaded, or cannot be read to tell: "
                    "they are kept as they are, and the cache stays disabled.");
    return false;
  }
  ORVIK_LOG_WARNING(logger_,
                    "The data cache could not be recovered and is reset: every block comes again from the "
                    "object store. It held no dirty page.");
  // The engine that failed to open is not used again: this attempt, like the one above, gets a new
  // one.
  CreateCache();
  if (!OpenCache(CacheResetPolicy::Reset)) {
    return false;
  }
  // The file nodes keep nothing of the old files.
  ClearLocalMetadata();
  return true;
}

// ---- Block path -------------------------------------------------------------------------

std::vector<Block> CacheAdapter::Get(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  // Passed as the read is taken from the mailbox, before anything awaits: the
  // order of the passes is the order in which the actor serves block reads.
  ORVIK_DEBUG_POINT("Cache.CacheAdapter.Get");
  // Such a read takes neither the gate nor the engine, even while the cache is enabled. It leaves
  // no pages here, so there would be nothing to pin.
  if ((request->flags & kRemoteCacheDest) != 0) {
    if ((request->flags & GetRequest::kPin) != 0) {
      ORVIK_THROW(AssertionFailedException("Cannot use REMOTE_CACHE_DEST with PIN_BLOCKS"));
    }
    std::vector<Block> blocks = AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Get, request);
    RemoveMetadataAttributes(&blocks);
    // The read below has already been made in full at this point; the caller only asked for its
    // effect, not for the blocks.
    if ((request->flags & GetRequest::kFetchOnly) != 0) {
      return {};
    }
    return blocks;
  }
  if (IsCacheEnabled()) {
    // An invalidation of this file that is already queued completes first.
    std::shared_ptr<Cache> cache = cache_;
    // Awaited before the gate is passed, so that this wait does not hold a pass that a disable
    // would have to wait for.
    cache->AwaitPendingInvalidations({request->id.objectId});
  }
  CacheOperationGuard guard(gate_->Lock());
  // Asked again, because the cache may have been switched off during either wait above. A
  // fetch-only read then has no cache to fill and ends without asking the stage below.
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
  // Registered before Retrieve, whose awaits let invalidations in: they find the file's entry and
  // raise its generation.
  const uint32_t startGeneration = RegisterActiveGet(request);
  std::vector<Block> blocks;
  try {
    blocks = cache->Retrieve(request);
  } catch (...) {
    // The read must be signed off on failure too, or its entry would stay in the map. It is not
    // skipped, since blocks may have reached the cache before the failure, and an invalidation
    // that came meanwhile must then be repeated.
    CompleteActiveGet(fileId, startGeneration, false);
    throw;
  }
  // The engine counts there the blocks it fetched from the stage below.
  CompleteActiveGet(fileId, startGeneration, request->cacheBlocks == 0);
  return blocks;
}

// The first read of a file creates the entry at generation 0. A later one joins at the current
// generation, so it answers only for invalidations that come after its own start.
uint32_t CacheAdapter::RegisterActiveGet(const GetRequest* request) {
  ActiveGet& entry = activeGets_[request->id.objectId];
  ++entry.activeCount;
  return entry.generation;
}

// Queues the file's invalidation again if one arrived during the read. Example: read A starts at
// generation 0, an invalidation raises it to 1, read B starts at 1. When A ends, 1 differs from
// its 0 and the invalidation is queued; when B ends, 1 equals 1 and nothing happens.
void CacheAdapter::CompleteActiveGet(const FileId& fileId, uint32_t startGeneration, bool skip) {
  const auto found = activeGets_.find(fileId);
  if (found == activeGets_.end()) {
    return;
  }
  // Copied first, because the erase below destroys the entry.
  const uint32_t generation = found->second.generation;
  // The last running read removes the entry, so the map holds only files being read, and the next
  // read starts again from generation 0.
  if (--found->second.activeCount == 0) {
    activeGets_.erase(found);
  }
  if (generation == startGeneration || skip || !IsCacheEnabled()) {
    return;
  }
  // Get also calls this while it handles a failed read. An exception leaving here would replace
  // the read's own, so it is caught and logged.
  try {
    ORVIK_LOG_DEBUG(logger_, "Scheduling an invalidation for " << fileId << " after Get completion");
    cache_->AddInvalidation(fileId);
  } catch (...) {
    ORVIK_LOG_FATAL(logger_, "Failed to schedule an invalidation for "
                                 << fileId << ": "
                                 << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
  }
}

// Without a running read there is no entry and nothing to mark: a read that starts later begins
// after the invalidation.
void CacheAdapter::BumpGeneration(const FileId& fileId) {
  const auto found = activeGets_.find(fileId);
  if (found != activeGets_.end()) {
    ++found->second.generation;
  }
}

// Needs at least one block, as back() is undefined on an empty vector. It also has to run before
// RemoveMetadataAttributes, which takes away what it looks for.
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
  // Read before the branch, so that a put without a metadata operation is refused whether the
  // cache is enabled or not.
  const FileMetadataOperation operation = ReadMetadataOperation(request);
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->Update(request);
    return;
  }
  RemoveMetadataAttributes(&request->blocks);
  // The blocks go down before the metadata: if this call throws, the file store is not told of
  // data that was never stored.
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
    // The cached pages go before the blocks below, so that no dirty page left in the cache is
    // written back after the deletion.
    cache->InvalidateRange(id, BlockInterval{0, kWholeFileEnd}, CacheBase::InvalidationStrategy::RemoveAll);
  }
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Delete, id);
  if (IsCacheEnabled()) {
    // A truncation of the file still recorded has nothing left to cut.
    std::shared_ptr<Cache> cache = cache_;
    cache->ForgetTruncation(id);
  }
}

void CacheAdapter::FlushAll() {
  ORVIK_PROFILE_FUNCTION();
  FlushAllImpl(false);
}

// The engine is flushed when it keeps its pages in memory only, or when `force` is set. A
// persistent store otherwise keeps its dirty pages, which its files still hold after a stop.
void CacheAdapter::FlushAllImpl(bool force) {
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    if (force || !cache->IsPersistent()) {
      cache->FlushAll();
    }
  }
  // Comes after the engine's flush, so that it also covers what the engine has just written down.
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::FlushAll);
}

void CacheAdapter::Flush(const VecINodeIds& ids) {
  ORVIK_PROFILE_FUNCTION();
  CacheOperationGuard guard(gate_->Lock());
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    // Unlike FlushAll, this has no exception for a persistent store: the named files are flushed
    // from either kind.
    cache->Flush(ids);
  }
  AwaitCall(*this, GetCurrentPriority(), nextStore_, &BlockStoreBase::Flush, ids);
}

// ---- File-node relays ---------------------------------------------------------------------

void CacheAdapter::ClearLocalMetadata() {
  // There is no file-node manager after OnStop, for example; this relay and the two below then do
  // nothing.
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
    // Sent without waiting, so that the caller gets the exception at once and the cleanup runs
    // later as a message of its own. Other exceptions pass through without a cleanup.
    static_cast<void>(
        MakeQueryCall(*this, GetCurrentPriority(), Self(), &MetadataCleanup::CleanupMetadata, objectId, operation));
    throw;
  }
}

void CacheAdapter::CleanupMetadata(FileId fileId, FileMetadataOperation operation) {
  if (fileNodeManager_ == nullptr) {
    return;
  }
  // Asks again rather than relying on the earlier exception, as the file may exist by the time
  // this message is handled. The null pointer asks for existence alone, without the metadata.
  const bool exists =
      AwaitCall(*this, GetCurrentPriority(), fileNodeManager_, &FileStore::FileNodeManagerBase::GetFileMetadata,
                fileId, static_cast<FileMetadata*>(nullptr));
  if (exists) {
    return;
  }
  ORVIK_LOG_WARNING(logger_, "Put tried to do update global metadata with "
                                 << operation << " but the file " << fileId
                                 << " does not exist! Deleting in blockstore.");
  // Goes through this actor's own Delete, which removes the file's cached pages as well as the
  // blocks below.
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
  // Once a disable has begun, the page index's totals may be saved already:
  // an invalidation then is dropped, as one that comes a moment later, while
  // the cache is disabled.
  std::optional<CacheOperationGuard> guard;
  try {
    guard.emplace(gate_->Lock());
  } catch (const CacheStoppedException&) {
    return;
  }
  std::shared_ptr<Cache> cache = cache_;
  cache->CountInvalidateRequest();
  // A read of the file in progress applies it again when it ends.
  BumpGeneration(id);
  // Entered before the file store is told and before the engine is changed, so that a wait on the
  // barrier from here on covers this invalidation. The scoped action releases the ticket on every
  // way out, exceptions included.
  const uint64_t ticket = invalidationBarrier_.Enter();
  ScopedAction release([this, ticket] { invalidationBarrier_.Release(ticket); });
  std::shared_ptr<Future<void>> fileStore;
  if (fileNodeManager_ != nullptr) {
    // Started here and collected further down, so that the file store and the engine work on the
    // invalidation side by side.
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
  // The observer hears of it only when the file store has answered too; if that call throws, it is
  // not told.
  OnFileInvalidated(id);
}

void CacheAdapter::AwaitInvalidations() {
  // A call at another priority is sent again at 0, so that invalidations queued at a higher
  // priority are taken first and can enter the barrier before the wait begins.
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
  // Two waits in this order: the barrier covers invalidations still on their way to the engine,
  // the second call those which AddInvalidation has only queued there. The enabled state is tested
  // in between, as it may change during the first wait.
  invalidationBarrier_.Await();
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->AwaitPendingInvalidations(fileIds);
  }
}

// Queues a whole-file invalidation for each file and then waits once for them together. An empty
// list still waits for the invalidations already in the barrier.
void CacheAdapter::InvalidateFiles(std::vector<FileId> fileIds) {
  for (const FileId& id : fileIds) {
    InvalidateRange(id, Interval<unsigned int>{0, kWholeFileEnd}, false);
  }
  AwaitFileInvalidations(std::move(fileIds));
}

// Unlike InvalidateFiles, it removes the pages at once, dirty ones included, and queues nothing.
// The gate's pass is held for the whole list, so the cache is not switched off between two files.
void CacheAdapter::DiscardFiles(std::vector<FileId> fileIds) {
  std::optional<CacheOperationGuard> guard;
  try {
    guard.emplace(gate_->Lock());
  } catch (const CacheStoppedException&) {
    return;
  }
  if (!IsCacheEnabled()) {
    return;
  }
  std::shared_ptr<Cache> cache = cache_;
  for (const FileId& id : fileIds) {
    // A read of the file in progress must not put back what it read.
    BumpGeneration(id);
    cache->InvalidateRange(id, BlockInterval{0, kWholeFileEnd}, CacheBase::InvalidationStrategy::RemoveAll);
    cache->ForgetTruncation(id);
    // An upload of the file that took its bytes before goes on below: its
    // end is awaited, so that what it commits there comes before the
    // caller drops the file's records.
    cache->AwaitSentUploads(id);
    // Reported last, when the file's pages are gone and its running uploads have ended.
    OnFileClean(id);
  }
}

std::list<BlockInterval> CacheAdapter::GetInvalidationIntervals(const FileId& fileId) {
  if (!IsCacheEnabled()) {
    // Throws where other calls just return, because an empty list would read as "no cached block
    // has changed".
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  std::shared_ptr<Cache> cache = cache_;
  return InvalidationIntervalsRequest::AwaitGet(cache.get(), fileId);
}

void CacheAdapter::ScheduleInvalidation(uint64_t delayMilliseconds) {
  // One run is pending at a time, and the first request sets its delay: a request for 10 ms that
  // comes while a run in 1000 ms is pending does not bring it forward.
  if (!IsCacheEnabled() || invalidationScheduled_) {
    return;
  }
  invalidationScheduled_ = true;
  static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(delayMilliseconds), Self(),
                                     &CacheInvalidationControl::ProcessPersistedInvalidations));
}

void CacheAdapter::ProcessPersistedInvalidations() {
  // Cleared before the work, so that the engine can schedule the next run from inside this one;
  // set any later, that request would be dropped.
  invalidationScheduled_ = false;
  if (IsCacheEnabled()) {
    std::shared_ptr<Cache> cache = cache_;
    cache->ProcessPersistedInvalidations();
  }
}

// ---- Deferred and periodic work ------------------------------------------------------------

void CacheAdapter::ScheduleProcessUpdates(uint64_t delayMilliseconds, std::shared_ptr<CacheUpdater> updater) {
  // The message holds a share of the updater, which therefore lives until ProcessUpdates has run.
  // Unlike ScheduleInvalidation, each request sends its own message.
  static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(delayMilliseconds), Self(),
                                     &DeferredUpdateHelper::ProcessUpdates, std::move(updater)));
}

void CacheAdapter::ProcessUpdates(std::shared_ptr<CacheUpdater> updater) {
  if (updater != nullptr) {
    updater->ProcessUpdates();
  }
}

void CacheAdapter::PeriodicCall() {
  // A call that arrives while no helper exists is ignored.
  if (periodicCall_ != nullptr) {
    periodicCall_->PeriodicCall();
  }
}

// ---- Observer relays ----------------------------------------------------------------------

void CacheAdapter::OnFileDirty(const FileId& objectId) {
  // The observer is held weakly, so the four relays here do nothing once it is gone. They send
  // without waiting, so a slow observer does not hold up the engine that reports the change, and
  // its failures do not come back to it.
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

// ---- Creation ---------------------------------------------------------------------------------

namespace {

// The common end of the three creation functions, which differ in factory, overrides and reset
// policy. Settings are not looked at here: the overrides wait for OnStart.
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
  // Full names are needed here, since OnStart compares overrides by full name.
  Config::SettingList overrides{Config::Setting(FullName("Persistence"), std::string("memory"))};
  if (sizeMiB != 0) {
    overrides.emplace_back(FullName("Size"), sizeMiB);
  }
  // The client directory and the error handler are empty, and no cache directory is required, as
  // the pages stay in memory. For the same reason there is nothing to keep from an earlier run,
  // hence Reset.
  return MakeAdapter(std::move(nextStore), std::move(scheduler), std::move(configManager), std::move(overrides),
                     std::make_unique<CacheFactory>(ClientDirectory(), KeyStoreFatalErrorHandler(), std::string()),
                     CacheResetPolicy::Reset, false);
}

std::unique_ptr<Actor> CreateDelayedInvalidatesCacheAdapter(ActorRef nextStore, ActorRef scheduler,
                                                            ActorRef configManager, CacheResetPolicy resetPolicy,
                                                            const ClientDirectory& clientDirectory) {
  // Only the factory sets this cache apart; the actor and its block path are the same as for the
  // others.
  return MakeAdapter(std::move(nextStore), std::move(scheduler), std::move(configManager), {},
                     MakeDelayedInvalidatesCacheFactory(clientDirectory, std::string()), resetPolicy, false);
}

}  // namespace BlockStore
