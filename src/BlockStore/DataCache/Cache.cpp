/*
 * Ties the cache's parts together: range locks, page reservations, page removal, eviction,
 * unpinning, flushing and the limits on backend traffic. A reservation first checks that the cache
 * is open, turns a block interval into a page count and takes that count from the pools; pages go
 * back through the allocator, and what it freed is returned to the pools. Changes to the page
 * index made by removal and unpinning run inside a transaction, and the statistics are raised
 * after the commit. Freed pages and empty pools can schedule a resize, while changed write limits
 * either wake or reject waiting writers. Calls that may park hold their own reference to the
 * updater or invalidator, because a close can drop the member meanwhile.
 */
#include "BlockStore/DataCache/Cache.h"

#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Actors/SingleOperation.h"
#include "BlockStore/CacheStore/InvalidationPersistence.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/Common/AuxDataHelper.h"
#include "BlockStore/DataCache/CacheInvalidator.h"
#include "BlockStore/DataCache/CacheTruncateRequest.h"
#include "BlockStore/DataCache/CacheUpdater.h"
#include "BlockStore/DataCache/PagesInUseGuard.h"
#include "BlockStore/DataCache/CacheVersions.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace {

// The position in this table is the counter's index, so an entry added, removed or moved here must
// be matched in the indices of CacheStatistics. Too many names do not compile, but too few leave
// empty names at the end without an error.
constexpr std::string_view kCounterNames[CacheStatistics::kCount] = {
    "totalBytesRead",
    "totalBytesHit",
    "totalBytesMissed",
    "totalReads",
    "totalHits",
    "totalMisses",
    "totalReadTime",
    "totalHitTime",
    "totalMissTime",
    "outstandingReads",
    "prefetchBytes",
    "prefetchBytesHit",
    "prefetchBytesMissed",
    "prefetches",
    "prefetchHits",
    "prefetchMisses",
    "prefetchTime",
    "prefetchHitTime",
    "prefetchMissTime",
    "outstandingPrefetches",
    "totalBytesWritten",
    "totalBytesWrittenBackend",
    "totalWrites",
    "totalBackendWrites",
    "failedBackendRequests",
    "invalidateRequests",
    "invalidatedRanges",
    "totalWriteTime",
    "totalBackendWriteTime",
    "totalPins",
    "totalUnpins",
    "totalFailedPins",
    "resizeAttempts",
    "contractions",
    "outstandingWrites",
    "outstandingStoreReads",
    "outstandingStoreWrites",
    "outstandingBackendWrites",
    "backendWritesLimit",
    "outstandingInvalidations",
    "persistedInvalidations",
    "dirtyBytes",
    "cachedBytes",
    "usedPages",
    "initializedPages",
    "pinnedPages",
};

// The arguments are evaluated at the call site even when no tracer is set or tracing is off; only
// the Trace call itself is skipped. Keep costly expressions out of frequent calls.
template <typename... Args>
void TraceEvent(EventTracer* tracer, const Args&... args) {
  if (tracer != nullptr && tracer->IsTracing()) {
    tracer->Trace(args...);
  }
}

}  // namespace

// An index of kCount or more gives an empty name instead of reading past the table.
std::string_view CacheStatistics::Name(size_t index) { return index < kCount ? kCounterNames[index] : ""; }

// ---- Construction -------------------------------------------------------------

Cache::Cache(CacheParams params)
    : logger_("DataCache"),
      pageIndexStore_(std::move(params.pageIndexStore)),
      transaction_(std::move(params.transaction)),
      allocator_(std::move(params.allocator)),
      mapper_(std::move(params.mapper)),
      invalidationPersistence_(std::move(params.invalidationPersistence)),
      store_(std::move(params.store)),
      writeNotification_(std::move(params.writeNotification)),
      cacheIdHolder_(std::move(params.cacheIdHolder)),
      backend_(std::move(params.backend)),
      eventTracer_(params.eventTracer),
      pagesInUse_(false, [this](uint64_t pageId) { OnPageFreed(pageId); }) {
  // The callback answers whether the allocator may take the page: false vetoes it. It captures the
  // bare this pointer, which holds because the engine owns the allocator.
  allocator_->SetEvictionCallback([this](uint64_t pageId) { return TryEvictPage(pageId); });
  mapper_->SetCleanedPagesObserver([this](const std::vector<uint64_t>& pageIds) { OnPagesFreed(pageIds); });
  // A failed write of the page index or the data file ends the process only
  // once the cache is open (ShouldTerminate), never during construction.
  if (pageIndexStore_ != nullptr) {
    pageIndexStore_->SetTerminationPolicy(this);
  }
  store_->SetTerminationPolicy(this);
}

// Closing can throw, and an exception leaving a destructor would end the process, so it is logged
// and dropped. Both stores are shared and may outlive the engine, so the bare policy pointer to it
// must be taken out of them. That happens after the close, so that ShouldTerminate still governs
// writes made while closing.
Cache::~Cache() {
  try {
    Close();
  } catch (...) {
    ORVIK_LOG_ERROR(logger_,
                    CurrentExceptionToString("Failed to close the cache: ", ExceptionDetails::Level::Detailed));
  }
  if (pageIndexStore_ != nullptr) {
    pageIndexStore_->SetTerminationPolicy(nullptr);
  }
  store_->SetTerminationPolicy(nullptr);
}

// ---- Invalidation of whole files ------------------------------------------------

// The invalidator is held for the call: a call parked in it keeps it alive
// while the cache closes and drops it.
void Cache::AddInvalidation(const FileId& fileId) {
  if (const std::shared_ptr<CacheInvalidator> invalidator = invalidator_) {
    invalidator->AddInvalidation(fileId);
  }
}

void Cache::ProcessPersistedInvalidations() {
  if (const std::shared_ptr<CacheInvalidator> invalidator = invalidator_) {
    invalidator->ProcessPersistedInvalidations();
  }
}

void Cache::AwaitPendingInvalidations(const std::vector<FileId>& fileIds) {
  if (const std::shared_ptr<CacheInvalidator> invalidator = invalidator_) {
    invalidator->AwaitPendingInvalidations(fileIds);
  }
}

// ---- Parts and counters ---------------------------------------------------------

CacheStatistics Cache::GetStatistics() {
  // The running counters are copied, then the slots below are overwritten in the copy with values
  // asked of the parts at this moment. Whatever counters_ itself holds in those slots is never
  // seen by the caller. Before an open there is no updater or invalidator, and their values read
  // as 0.
  CacheStatistics statistics;
  statistics.counters = counters_;
  auto& c = statistics.counters;
  c[CacheStatistics::kOutstandingBackendWrites] = updater_ != nullptr ? updater_->GetActiveWriteCount() : 0;
  c[CacheStatistics::kBackendWritesLimit] = UpdaterMaxRequests();
  c[CacheStatistics::kOutstandingInvalidations] = invalidator_ != nullptr ? invalidator_->GetRunningCount() : 0;
  c[CacheStatistics::kPersistedInvalidations] = invalidator_ != nullptr ? invalidator_->GetPersistedCount() : 0;
  c[CacheStatistics::kDirtyBytes] = static_cast<uint64_t>(mapper_->GetDirtyBytes());
  c[CacheStatistics::kCachedBytes] = static_cast<uint64_t>(mapper_->GetCachedBytes());
  c[CacheStatistics::kUsedPages] = GetStorePageCount() - allocator_->GetFreePageCount();
  c[CacheStatistics::kInitializedPages] = allocator_->GetInitializedPageCount();
  c[CacheStatistics::kPinnedPages] = mapper_->GetPinnedPageCount();
  return statistics;
}

uint64_t Cache::GetStorePageCount() { return store_->GetPageCount(); }

uint64_t Cache::GetInitializedSize() {
  // While closed the configured size is reported in place of the initialized one.
  return opened_ ? allocator_->GetInitializedPageCount() * settings_.pageSize : settings_.configuredSize;
}

ResumableActor* Cache::GetCurrentActor() { return CurrentActor(); }

void Cache::FlushPageIndex() {
  if (pageIndexStore_ != nullptr && pageIndexStore_->GetStore() != nullptr) {
    pageIndexStore_->GetStore()->Flush();
  }
}

uint64_t Cache::GetPinnedPages(const ExtendedObjectId& objectId) { return mapper_->GetPinnedPages(objectId); }

// ---- Locks ------------------------------------------------------------------------

namespace {

AwaitableBlockRangeGuard LockRange(ObjectLockTable* table, const ExtendedObjectId& objectId,
                                   const BlockInterval& range) {
  // A missing lock table means the cache is not open, so the caller gets the same exception as
  // from RequireOpened. The range is half-open: range.end is not locked.
  if (table == nullptr) {
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  AwaitableBlockRangeGuard guard(table, objectId, range);
  const Logger& root = LoggingSystem::Instance();
  ORVIK_LOG_DEBUG(root, "[" << static_cast<const void*>(table) << "][" << static_cast<const void*>(&guard)
                            << "] LOCKED block range id=" << objectId << ", range=(" << range.first << ", "
                            << range.end << ")");
  return guard;
}

}  // namespace

AwaitableBlockRangeGuard Cache::LockFrontend(const ExtendedObjectId& objectId, const BlockInterval& range) {
  ORVIK_PROFILE_FUNCTION();
  return LockRange(frontendLocks_.get(), objectId, range);
}

// Uses a table of its own, so a frontend lock on the same blocks does not conflict with this one.
// Code that needs both must take the frontend lock first, as DoInvalidateRange does; the opposite
// order could leave two calls waiting for each other.
AwaitableBlockRangeGuard Cache::LockBackend(const ExtendedObjectId& objectId, const BlockInterval& range) {
  ORVIK_PROFILE_FUNCTION();
  return LockRange(backendLocks_.get(), objectId, range);
}

// ---- Page pools -------------------------------------------------------------------

void Cache::RequireOpened() const {
  // Before the open has finished (it may park on the data file) and after a
  // close, nothing is served: the pools and tables are not there.
  if (!opened_) {
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
}

// The reservation methods below go through here, which is what makes them throw on a closed cache
// before they touch the pools.
uint64_t Cache::RequiredPages(const BlockInterval& interval) {
  RequireOpened();
  return CachePagePools::CalculateRequiredPages(interval.first, interval.end, GetStorePageCount());
}

uint64_t Cache::TryReservePages(const BlockInterval& interval) {
  return pools_.TryReservePages(RequiredPages(interval));
}

uint64_t Cache::AwaitReserveWritePages(const BlockInterval& interval) {
  return pools_.AwaitReserveWritePages(RequiredPages(interval));
}

uint64_t Cache::TryReserveAvailablePages(const BlockInterval& interval) {
  return pools_.TryReserveAvailablePages(RequiredPages(interval));
}

void Cache::ReleasePages(uint64_t n) {
  // Unlike a reservation, a release on closed pools is ignored instead of throwing, so a call that
  // gives pages back late can still finish.
  if (pools_.IsOpen()) {
    pools_.ReleasePages(n);
  }
}

bool Cache::IsUnderPagePressure() const { return pools_.IsUnderPagePressure(settings_.pageSize); }

uint64_t Cache::GetConfiguredSize() {
  const uint64_t configured =
      resizeHelper_ != nullptr ? resizeHelper_->GetConfiguredSize() : settings_.configuredSize;
  // Rounds down to whole pages: with a page size of 4096, a configured size of 10000 becomes 2 *
  // 4096 = 8192. The test for 0 avoids a division by zero while the settings hold no page size.
  return settings_.pageSize == 0 ? configured : configured / settings_.pageSize * settings_.pageSize;
}

// Also true when the file is larger than configured: three pages of 4096 are 12288 bytes, which is
// at least 8192. It therefore means "no growth wanted", not "exact size".
bool Cache::IsAtConfiguredSize() { return settings_.pageSize * GetStorePageCount() >= GetConfiguredSize(); }

void Cache::OnPagePoolEmpty() {
  // An empty pool can only be helped by growth, so nothing is done once the file has its
  // configured size. Below it, the helper decides whether a resize is due, and the work is
  // scheduled instead of run inside the caller.
  if (IsAtConfiguredSize() || resizeHelper_ == nullptr) {
    return;
  }
  if (resizeHelper_->IsResizeNeeded(allocator_->GetInitializedPageCount(), GetStorePageCount(), nullptr)) {
    resizeHelper_->ScheduleResize(false);
  }
}

bool Cache::TryEvictPage(uint64_t pageId) {
  // A page that some call is using must keep its content, so the allocator is refused.
  if (pagesInUse_.Get(pageId)) {
    return false;
  }
  const PageDescriptor page = mapper_->LookupPage(pageId);
  // A page that still holds a block is taken out of the index before the allocator gets it;
  // otherwise a lookup of the old block would find a page filled with other data. The callback is
  // empty because the allocator is already taking the page, so DeletePages must not free it again.
  // A page without a block can go at once.
  if (page.HasPage() && page.blockId != PageDescriptor::kNoBlock) {
    mapper_->UnmapPages(page.GetObject(), {page.blockId, page.blockId + 1}, [](const PageDescriptor&) {});
  }
  return true;
}

void Cache::OnPageFreed(uint64_t pageId) {
  // The watermark is the lowest page id whose release should trigger a resize, and UINT64_MAX
  // means that none is awaited. With a watermark of 1000, freeing page 999 does nothing, while
  // freeing page 1000 schedules a resize. The watermark is reset before scheduling, so further
  // frees do not ask again until it is set anew.
  if (pageId >= reclaimWatermark_) {
    reclaimWatermark_ = UINT64_MAX;
    if (resizeHelper_ != nullptr) {
      resizeHelper_->ScheduleResize(false);
    }
  }
}

void Cache::OnPagesFreed(const std::vector<uint64_t>& pageIds) {
  for (const uint64_t pageId : pageIds) {
    OnPageFreed(pageId);
  }
}

// The pools get back the number the allocator reports, not pages.size(), which keeps their count
// in step with what was really freed.
void Cache::DeletePages(const PageDescriptors& pages) { ReleasePages(allocator_->Delete(pages)); }

bool Cache::ReservationContext::AreBackendWritesEnabled() const { return cache_.UpdaterWritesEnabled(); }

uint32_t Cache::ReservationContext::GetMaxUpdateRequests() const { return cache_.UpdaterMaxRequests(); }

void Cache::ReservationContext::ScheduleImmediateUpdates() { cache_.UpdaterScheduleImmediate(); }

bool Cache::ReservationContext::IsAtConfiguredSize() const { return cache_.IsAtConfiguredSize(); }

uint64_t Cache::ReservationContext::GetPinnedPageCount() const { return cache_.mapper_->GetPinnedPageCount(); }

// Both conditions are needed: the last status stays NoSpace until another resize replaces it, and
// it no longer matters once the file has reached its configured size.
bool Cache::ReservationContext::IsGrowthRefusedForSpace() const {
  return cache_.lastResizeStatus_ == CacheResizeStatus::NoSpace && !cache_.IsAtConfiguredSize();
}

// ---- Checks of pages -----------------------------------------------------------------

bool Cache::VerifyChecksum(const std::string& checksum, const Block& block) {
  // The expected value is the "tag" attribute kept in the block's auxiliary buffer. A block
  // without a buffer compares as empty and so fails against a non-empty checksum. A mismatch is
  // only logged and reported; dropping the page is left to the caller, through DiscardPage.
  const std::string_view expected = block.buffer.IsAllocated()
                                        ? AuxDataHelper::FindAttribute(block.buffer.GetAuxBuffer().GetRange(), "tag")
                                        : std::string_view();
  if (expected == checksum) {
    return true;
  }
  ORVIK_LOG_ERROR(logger_,
                  "Checksum mismatch. Expected= " << ToHexUpper(expected) << ", actual= " << ToHexUpper(checksum));
  return false;
}

void Cache::DiscardPage(const PageDescriptor& page) {
  ORVIK_LOG_WARNING(logger_, "Discarding page " << page);
  // The range {blockId, blockId + 1} covers exactly one block. RemoveAll drops the page even if it
  // is dirty, so a write not yet uploaded goes with it.
  DoRemovePages(page.GetObject(), {page.blockId, page.blockId + 1}, InvalidationStrategy::RemoveAll);
  ORVIK_LOG_WARNING(logger_, "Page was discarded: " << page);
}

// ---- Page removal -----------------------------------------------------------------

void Cache::DoRemovePages(const ExtendedObjectId& objectId, const BlockInterval& interval,
                          InvalidationStrategy strategy) {
  static constexpr const char* kSignature =
      "void BlockStore::Cache::DoRemovePages(const BlockStore::ExtendedObjectId&, const BlockStore::BlockInterval&, "
      "BlockStore::CacheBase::InvalidationStrategy)";
  TraceEvent(eventTracer_, kSignature, objectId.objectId.ToString(), interval.first, interval.end);
  // Unmapping and freeing belong to one transaction, so the index and the allocator change
  // together.
  TransactionScope scope(*transaction_);
  PageDescriptors removed;
  uint64_t pinned = 0;
  // The callback decides page by page: false leaves the page mapped, true unmaps it. The pages are
  // only collected here and are freed after the walk, in one call.
  mapper_->TryUnmapPages(objectId, interval, [&](const PageDescriptor& page) {
    // A non-zero modTime marks a page with data not yet written back, which KeepDirty must spare.
    if (strategy == InvalidationStrategy::KeepDirty && page.modTime != 0) {
      return false;
    }
    if (page.pinned) {
      ++pinned;
    }
    removed.push_back(page);
    // A write-back may be under way for this page. Setting its state to Removed tells that
    // write-back that the page is no longer its own when it finishes; pages in other states need
    // no mark.
    const FlushingState state = flushingPages_.Get(page.pageId);
    if (state == FlushingState::Flushing || state == FlushingState::Redirtied) {
      flushingPages_.Set(page.pageId, FlushingState::Removed);
    }
    return true;
  });
  if (!removed.empty()) {
    DeletePages(removed);
  }
  scope.Commit();
  // Counted after the commit, so a removal that throws leaves the statistic unchanged.
  counters_[CacheStatistics::kTotalUnpins] += pinned;
}

void Cache::RemovePages(const ExtendedObjectId& objectId, const BlockInterval& interval) {
  DoRemovePages(objectId, interval, InvalidationStrategy::RemoveAll);
}

void Cache::UnmapUnusedPages(const ExtendedObjectId& objectId, const PageDescriptors& pages) {
  // The pages need not be neighbours, so each is unmapped as a range of one block. Freeing happens
  // in the callback, and so only for pages that the mapper really unmapped.
  for (const PageDescriptor& page : pages) {
    mapper_->UnmapPages(objectId, {page.blockId, page.blockId + 1},
                        [this](const PageDescriptor& unmapped) { DeletePages({unmapped}); });
  }
}

// Gives each block of the interval that has no page a new one and returns only the new pages,
// while *pages ends up holding old and new in block order. It needs pages sorted, without
// duplicates and inside the interval. For the interval {4, 8} with pages for blocks 5 and 6, two
// are missing: block 4 gets the first new page, inserted in front, and block 7 the second,
// appended.
PageDescriptors Cache::AddMissingPages(const ExtendedObjectId& objectId, PageDescriptors* pages,
                                       const BlockInterval& interval, PagesInUseGuard* guard) {
  ORVIK_PROFILE_FUNCTION();
  const uint64_t blocks = interval.Size();
  // The comparison keeps the unsigned subtraction from wrapping when there are more pages than
  // blocks.
  const uint64_t missing = blocks > pages->size() ? blocks - pages->size() : 0;
  if (missing == 0) {
    return {};
  }
  PageDescriptors added = allocator_->New(missing);
  // The new pages go to the caller's guard before they are mapped, so they are held from the
  // moment the index can show them, and stay held after this method returns.
  for (const PageDescriptor& page : added) {
    guard->Add(page);
  }
  // pages is in block order: each block without a page gets the next new
  // one, inserted where the block belongs.
  size_t next = 0;
  auto position = pages->begin();
  // The second condition stops the walk if the allocator gave fewer pages than asked for; the last
  // blocks then remain without one.
  for (uint32_t block = interval.first; block < interval.end && next < added.size(); ++block) {
    if (position != pages->end() && position->blockId == block) {
      ++position;
      continue;
    }
    PageDescriptor& page = added[next++];
    page.objectId = objectId.objectId;
    page.snapshotId = objectId.snapshotId;
    page.blockId = block;
    // An insert can move the vector's storage and invalidate position, so it is taken anew from
    // the result and stepped past the inserted page.
    position = std::next(pages->insert(position, page));
  }
  // Mapping comes last because the index needs the object, snapshot and block ids filled in above.
  mapper_->MapPages(objectId, added);
  return added;
}

void Cache::DoInvalidateRange(const INodeId& fileId, const BlockInterval& interval, InvalidationStrategy strategy) {
  ORVIK_PROFILE_FUNCTION();
  const ExtendedObjectId key(fileId);
  // Both locks are held across the removal, so neither frontend nor backend work holding a lock on
  // these blocks can overlap it. They are released in reverse order.
  AwaitableBlockRangeGuard frontend = LockFrontend(key, interval);
  AwaitableBlockRangeGuard backend = LockBackend(key, interval);
  DoRemovePages(key, interval, strategy);
  ORVIK_LOG_DEBUG(logger_, "Cache invalidated " << fileId << ":(" << interval.first << ", " << interval.end << ")");
  ++counters_[CacheStatistics::kInvalidatedRanges];
  backend.Release();
  frontend.Release();
}

void Cache::InvalidateRange(const FileId& fileId, const BlockInterval& interval, InvalidationStrategy strategy) {
  // An empty range returns before any lock is taken, so it neither waits nor counts as an
  // invalidated range, and it does not throw on a closed cache.
  if (interval.first == interval.end) {
    return;
  }
  try {
    DoInvalidateRange(fileId, interval, strategy);
  } catch (...) {
    ORVIK_LOG_ERROR(logger_, CurrentExceptionToString("*** ", ExceptionDetails::Level::Original));
    throw;
  }
}

void Cache::Unpin(const FileId& fileId) {
  // Locks the whole file: the range runs from block 0 up to, but not including, 0xFFFFFFFF.
  AwaitableBlockRangeGuard guard = LockFrontend(ExtendedObjectId(fileId), {0, 0xFFFFFFFF});
  uint64_t unpinned = 0;
  uint64_t dirty = 0;
  {
    TransactionScope scope(*transaction_);
    mapper_->UnpinPages(fileId, [&](const PageDescriptor& page, bool isDirty) {
      ++unpinned;
      if (isDirty) {
        // Held until written back; the write-back makes it evictable.
        ++dirty;
        return;
      }
      // A clean page becomes evictable at once, so the allocator unlocks it and the pools get one
      // page back. The two steps belong together, or the pools would disagree with the allocator.
      allocator_->Unlock({page});
      ReleasePages(1);
    });
    scope.Commit();
  }
  counters_[CacheStatistics::kTotalUnpins] += unpinned;
  ORVIK_LOG_DEBUG(logger_, "Unpinned " << fileId << " with " << unpinned << " pinned pages, of which " << dirty
                                       << " were dirty.");
}

// Works in batches with a transaction each, so that a large cache does not hold the actor for the
// whole run. Position carries the place reached from one batch to the next. Batches already
// committed stay unpinned if a later one throws or the operation is stopped.
void Cache::UnpinAll() {
  constexpr uint64_t kBatch = 10000;
  ORVIK_LOG_DEBUG(logger_, "Unpinning all " << mapper_->GetPinnedPageCount() << " pages ...");
  if (unpinAllOperation_ == nullptr) {
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  // Checked before AwaitBegin, so a second call fails at once instead of waiting for the first to
  // end.
  if (unpinAllOperation_->IsRunning()) {
    ORVIK_THROW(InvalidStateException("UnpinAll is already running"));
  }
  SingleOperation* operation = unpinAllOperation_.get();
  operation->AwaitBegin();
  // Ends the operation on every way out, including an exception from a batch; without it IsRunning
  // would stay true and later calls would be refused.
  const ScopedAction end([operation] { operation->End(); });
  PagePosition position;
  while (!operation->IsStopping()) {
    uint64_t unpinned = 0;
    uint64_t visited = 0;
    {
      TransactionScope scope(*transaction_);
      visited = mapper_->UnpinAllPages(position, kBatch, [&](const PageDescriptor& page, bool dirty) {
        ++unpinned;
        // Dirty pages are counted as unpinned but not unlocked here; as in Unpin, they become
        // evictable when they are written back.
        if (!dirty) {
          allocator_->Unlock({page});
          ReleasePages(1);
        }
      });
      scope.Commit();
    }
    counters_[CacheStatistics::kTotalUnpins] += unpinned;
    if (mapper_->GetPinnedPageCount() == 0 || visited <= kBatch) {
      break;
    }
    // Parks for no set time, only to let other calls of the actor run. The transaction is already
    // closed here, so none stays open across the wait.
    CurrentActor()->AwaitDelay(0);
  }
  ORVIK_LOG_DEBUG(logger_, "All pages unpinned.");
}

bool Cache::IsUnpinAllRunning() const { return unpinAllOperation_ != nullptr && unpinAllOperation_->IsRunning(); }

// ---- Sizing -------------------------------------------------------------------------

void Cache::FailShrinkIfPinned() { pools_.FailShrinkIfPinned(); }

// ---- Backend write control ------------------------------------------------------------

bool Cache::UpdaterWritesEnabled() const { return updater_ != nullptr && updater_->IsEnabled(); }

// No updater reads as a limit of 0, so callers need no separate case for a cache that is not open.
uint32_t Cache::UpdaterMaxRequests() const { return updater_ != nullptr ? updater_->GetMaxUpdateRequests() : 0; }

void Cache::UpdaterScheduleImmediate() {
  if (updater_ != nullptr) {
    updater_->ScheduleUpdatesForPages();
  }
}

void Cache::CheckBackendAccessible() {
  // A put limit of 0 is the sign that the object store cannot be reached; a cache without an
  // updater is treated the same way.
  if (UpdaterMaxRequests() == 0) {
    ORVIK_THROW(ObjectStoreInaccessibleException("Object store is not accessible."));
  }
}

void Cache::SetBackendPutLimit(uint32_t limit) {
  if (updater_ != nullptr) {
    updater_->SetMaxUpdateRequests(limit);
  }
  TraceEvent(eventTracer_, "void BlockStore::Cache::SetBackendPutLimit(uint32)", limit);
  // Asks the updater again instead of testing the argument, so that a missing updater also counts
  // as 0. With no uploads possible, dirty pages cannot become free, and waiting writers are
  // rejected instead of left to time out. With any other limit they may proceed, and an upload
  // pass is requested for them.
  if (UpdaterMaxRequests() == 0) {
    if (pools_.IsOpen()) {
      pools_.RejectWaitingWriteIos(ObjectStoreInaccessibleException("Object store is not accessible."));
    }
    TraceEvent(eventTracer_, "Cache::RejectWaitingWriteIos");
  } else {
    ScheduleUpdatesForWaitingWriters();
  }
}

void Cache::SetBackendGetLimit(uint32_t limit) {
  // Only the invalidator takes this limit; without one the value is traced and not kept for later.
  if (invalidator_ != nullptr) {
    invalidator_->SetBackendGetLimit(limit);
  }
  TraceEvent(eventTracer_, "void BlockStore::Cache::SetBackendGetLimit(uint32)", limit);
}

void Cache::EnableBackendWrites(const CacheSettings& settings) {
  if (updater_ != nullptr) {
    updater_->EnableBackendWrites(settings);
  }
  // Must follow the enabling above: a pass requested while writes are still off would free nothing
  // for the waiting writers.
  ScheduleUpdatesForWaitingWriters();
}

void Cache::ScheduleUpdatesForWaitingWriters() {
  // A writer that began to wait while nothing could be uploaded asked for
  // no pass then; without one now, it would wait for pages that have
  // outlived the upload delay, or for its time-out.
  if (pools_.IsOpen() && pools_.WriteReserve().HasWaiters()) {
    UpdaterScheduleImmediate();
  }
}

void Cache::DisableBackendWrites() {
  // Waiting writers are turned away first, since they wait for pages that only write-back would
  // free.
  if (pools_.IsOpen()) {
    pools_.RejectWaitingWriteIos(InvalidStateException("Backend writes disabled"));
    TraceEvent(eventTracer_, "Cache::RejectWaitingWriteIos");
  }
  if (const std::shared_ptr<CacheUpdater> updater = updater_) {
    updater->DisableBackendWrites();
  }
}

void Cache::Flush(const VecINodeIds& ids) {
  for (const INodeId& id : ids) {
    ORVIK_LOG_DEBUG(logger_, "Initiating a cache flush for id=" << id);
    // A recorded truncation is carried out to its end before the file's dirty pages are flushed.
    // This may park, which is why updater_ is read again afterwards for each id. The ids are
    // handled in turn, so an exception leaves the later ones unflushed.
    CacheTruncateRequest::AwaitRecorded(this, id, CacheTruncateRequest::Reach::Done);
    if (const std::shared_ptr<CacheUpdater> updater = updater_) {
      updater->FlushObject(id);
    }
    ORVIK_LOG_DEBUG(logger_, "Cache flushed for id=" << id);
  }
}

void Cache::FlushAll() {
  ORVIK_LOG_DEBUG(logger_, "Initiating a cache flush.");
  // The ids are copied first: carrying out a truncation can park and change the map, which would
  // invalidate an iterator held over it.
  std::vector<FileId> recorded;
  for (const auto& [fileId, truncation] : recordedTruncations_) {
    recorded.push_back(fileId);
  }
  for (const FileId& fileId : recorded) {
    CacheTruncateRequest::AwaitRecorded(this, fileId, CacheTruncateRequest::Reach::Done);
  }
  if (const std::shared_ptr<CacheUpdater> updater = updater_) {
    updater->Flush();
  }
  // Comes after the write-back so that changes made by it are covered too, and runs even when
  // there is no updater.
  store_->Flush();
  ORVIK_LOG_DEBUG(logger_, "Cache flushed.");
}

void Cache::AwaitSentUploads(const FileId& fileId) {
  if (const std::shared_ptr<CacheUpdater> updater = updater_) {
    updater->AwaitSentUploads(fileId);
  }
}

void Cache::ForgetTruncation(const FileId& fileId) {
  if (opened_) {
    CacheTruncateRequest::Forget(this, fileId);
  }
}

// ---- Status ---------------------------------------------------------------------------

CacheStatus Cache::GetStatus() {
  CacheStatus status;
  // A closed cache answers with the default status: all zero, not enabled and with an empty id.
  if (!opened_) {
    return status;
  }
  const uint64_t configured = GetConfiguredSize();
  status.enabled = true;
  status.backendWritesEnabled = UpdaterWritesEnabled();
  status.pageSize = settings_.pageSize;
  // Four fifths of the configured size, so 1000 gives 800. A float has 24 significant bits, so for
  // large sizes the result is approximate; do not compare it for equality with an exact figure.
  status.maxPinnableSize = static_cast<uint64_t>(0.8F * static_cast<float>(configured));
  status.maxConfiguredSize = configured;
  status.readReserveTotal = pools_.GetReadReserveTotal();
  status.writeReserveTotal = pools_.GetWriteReserveTotal();
  status.availablePages = pools_.GetAvailablePagesTotal();
  status.totalPages = GetStorePageCount();
  status.cacheId = cacheIdHolder_ != nullptr ? cacheIdHolder_->TryGetCacheId() : std::string();
  return status;
}

void Cache::NotifyWrite(const std::string& text) {
  // Calling an empty std::function would throw, and the notification is optional.
  if (writeNotification_) {
    writeNotification_(text);
  }
}

bool Cache::IsPersistent() { return store_->IsPersistent(); }

bool Cache::ShouldUpgrade(CacheVersion store, CacheVersion allocator) {
  // The namespace must be named here: inside the class, a plain ShouldUpgrade would find this
  // method itself and recurse without end.
  return BlockStore::ShouldUpgrade(store, allocator);
}

}  // namespace BlockStore
