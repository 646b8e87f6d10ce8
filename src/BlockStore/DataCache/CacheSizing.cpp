// The data file grows in steps while the pools run low and the disk has
// room, and shrinks when the configured size is lowered, when the cache is
// pruned or dropped. Shrinking takes pages from the pools as they come back
// and cuts only free pages at the file's tail; pages still in use there are
// waited for through the reclaim watermark, so held (dirty, pinned) data is
// never dropped to make room.
#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>

#include "Actors/SingleOperation.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace {

constexpr uint64_t kStep = 209715200;            // 200 MiB
// Free space demanded on top of the growth itself: growing by 1 GiB needs 6 GiB free on the disk.
constexpr uint64_t kDiskMargin = 5368709120ULL;  // 5 GiB
// Floor applied both where the target is computed and where it is stored, so the two cannot
// disagree for a very small configured size.
constexpr uint64_t kMinimumPages = 4;

// For log texts only: 1610612736 bytes give "1.50 GiB".
std::string Gibibytes(uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << static_cast<double>(bytes) / static_cast<double>(1ULL << 30)
       << " GiB";
  return text.str();
}

// A null tracer is allowed. The arguments are evaluated by the caller even when tracing is off, so
// they should stay cheap.
template <typename... Args>
void TraceEvent(EventTracer* tracer, const Args&... args) {
  if (tracer != nullptr && tracer->IsTracing()) {
    tracer->Trace(args...);
  }
}

// One running resize operation, ended on every way out.
class ResizeScope {
 public:
  // If AwaitBegin throws, the destructor does not run, so End is called only for an operation that
  // has begun.
  explicit ResizeScope(SingleOperation& operation) : operation_(operation) { operation_.AwaitBegin(); }
  ~ResizeScope() { operation_.End(); }
  // A copy would call End a second time for the same operation.
  ResizeScope(const ResizeScope&) = delete;
  ResizeScope& operator=(const ResizeScope&) = delete;

 private:
  SingleOperation& operation_;
};

}  // namespace

// Changes the settings only; callers adjust the pools and the file themselves. The page count
// rounds down: 10.5 MiB with 1 MiB pages gives 10 pages, while 3 MiB is raised to 4 pages.
void Cache::SetTargetSize(uint64_t bytes) {
  settings_.configuredSize = std::max(kMinimumPages * settings_.pageSize, bytes);
  settings_.pageCount = settings_.configuredSize / settings_.pageSize;
}

// Brings the pools, and through them the file, to the configured size. The comparison uses the
// pool totals and not the file length, because after a shrink the file may stay longer until its
// tail pages are free. A cache that is not open answers the last status unchanged.
CacheResizeStatus Cache::ApplyConfiguredSize() {
  static constexpr const char* kSignature = "BlockStore::CacheResizeStatus BlockStore::Cache::ApplyConfiguredSize()";
  static constexpr const char* kExited =
      "BlockStore::CacheResizeStatus BlockStore::Cache::ApplyConfiguredSize() exited";
  // Counts calls, including those that return early below.
  ++counters_[CacheStatistics::kResizeAttempts];
  if (!opened_ || resizeOperation_ == nullptr) {
    return lastResizeStatus_;
  }
  SingleOperation* operation = resizeOperation_.get();
  const ResizeScope scope(*operation);
  // Sizes are read only after the operation has begun, since a resize that ran before it may have
  // changed the settings and totals.
  const uint64_t pageSize = settings_.pageSize;
  // Never below 4 pages: the pools of a smaller file could not hold both
  // reserves and a page to read or write with.
  const uint64_t target = std::max(GetConfiguredSize(), kMinimumPages * pageSize);
  const uint64_t current =
      (pools_.GetAvailablePagesTotal() + pools_.GetReadReserveTotal() + pools_.GetWriteReserveTotal()) * pageSize;
  TraceEvent(eventTracer_, kSignature, current, target);
  const ScopedAction exited([this] { TraceEvent(eventTracer_, kExited); });
  if (current == target) {
    return lastResizeStatus_;
  }
  auto& pools = pools_;
  ORVIK_LOG_DEBUG(logger_,
                  "Resizing cache from "
                      << GetStorePageCount() << " to " << target / pageSize << " pages , with availablePages="
                      << CachePagePools::FreeUnits(pools.AvailablePages()) << "/" << pools.GetAvailablePagesTotal()
                      << " readReserve=" << CachePagePools::FreeUnits(pools.ReadReserve()) << "/"
                      << pools.GetReadReserveTotal()
                      << " writeReserve=" << CachePagePools::FreeUnits(pools.WriteReserve()) << "/"
                      << pools.GetWriteReserveTotal() << " locked=" << allocator_->GetLockedPageCount()
                      << " pinned=" << mapper_->GetPinnedPageCount());
  CacheResizeStatus status;
  if (current < target) {
    status = ExpandCache();
  } else {
    // Set before the call because ShrinkCache can wait for pages, and the status read meanwhile
    // has to show the shrink in progress.
    lastResizeStatus_ = CacheResizeStatus::Shrinking;
    status = ShrinkCache(target);
  }
  lastResizeStatus_ = status;
  return status;
}

// The resize helper decides whether to grow and writes the new page count into `pages`; without a
// helper nothing grows. The pools may be smaller than the file after an unfinished contraction.
// With a file of 100 pages and pools of 60, growing to 80 leaves the file alone, raises the pools
// and answers Compact for the 20 pages in excess.
CacheResizeStatus Cache::ExpandCache() {
  const uint64_t pageSize = settings_.pageSize;
  const uint64_t storePages = GetStorePageCount();
  uint64_t pages = storePages;
  if (resizeHelper_ == nullptr ||
      !resizeHelper_->IsResizeNeeded(allocator_->GetInitializedPageCount(), storePages, &pages)) {
    return CacheResizeStatus::None;
  }
  // Guards the unsigned subtraction. With no growth the disk margin is still demanded.
  const uint64_t growth = pages > storePages ? (pages - storePages) * pageSize : 0;
  if (!HasDiskSpaceFor(growth + kDiskMargin)) {
    return CacheResizeStatus::NoSpace;
  }
  ORVIK_LOG_DEBUG(logger_, "Expanding cache to " << FormatSizeWithUnit(pages * pageSize) << "...");
  // The file grows before the pools: the new units are released at once, and a taker needs a real
  // page behind each.
  if (storePages <= pages) {
    ExpandStore(pages);
  }
  pools_.ExpandPageReservations(pages);
  SetTargetSize(pages * pageSize);
  const uint64_t now = GetStorePageCount();
  ORVIK_LOG_DEBUG(logger_,
                  "Excess pages left to reclaim = " << (now > settings_.pageCount ? now - settings_.pageCount : 0));
  return now > settings_.pageCount ? CacheResizeStatus::Compact : CacheResizeStatus::None;
}

// Answers true when the disk space cannot be determined, so a failed query does not block growth.
// `bytes` already includes the caller's margin.
bool Cache::HasDiskSpaceFor(uint64_t bytes) {
  uint64_t free = 0;
  uint64_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  if (resizeHelper_ == nullptr || !resizeHelper_->GetDiskSpace(&free, &total)) {
    return true;
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  ORVIK_LOG_DEBUG(
      logger_, "Asking for " << Gibibytes(bytes) << " cache, the current cache size is "
                             << Gibibytes(store_->GetCapacity()) << ", the required additional free disk space is: "
                             << Gibibytes(bytes) << ". Available disk space: " << Gibibytes(free) << " / "
                             << Gibibytes(total) << ". Retrieving disk space information took " << took << " mu.");
  return free >= bytes;
}

void Cache::ExpandStore(uint64_t pages) {
  const uint64_t old = GetStorePageCount();
  if (old >= pages) {
    return;
  }
  store_->Resize(pages);
  ORVIK_LOG_DEBUG(logger_, "Cache expanded from actual " << old << " pages to " << GetStorePageCount() << " pages.");
}

// Takes the pages out of the pools first, which may wait, and cuts the file afterwards. On
// RetryShrink the settings and the file are unchanged.
CacheResizeStatus Cache::ShrinkCache(uint64_t bytes) {
  const uint64_t storePages = GetStorePageCount();
  if (!pools_.ShrinkPageReservations(bytes / settings_.pageSize, settings_.pageSize)) {
    return CacheResizeStatus::RetryShrink;
  }
  // Must precede ContractStore, which reads the new page count from the settings.
  SetTargetSize(bytes);
  const CacheResizeStatus status = ContractStore();
  const uint64_t now = GetStorePageCount();
  ORVIK_LOG_NOTICE(
      logger_, "Cache shrunk from actual "
                   << storePages << " pages to "
                   << pools_.GetAvailablePagesTotal() + pools_.GetReadReserveTotal() + pools_.GetWriteReserveTotal()
                   << " pages.");
  ORVIK_LOG_NOTICE(logger_,
                   "Excess pages left to reclaim = " << (now > settings_.pageCount ? now - settings_.pageCount : 0));
  return status;
}

// Counts the free pages at the file's end that may be cut, never more than the excess over the
// configured count. With 100 pages, a maximum of 60 and last used page 79, 20 pages are free; with
// last used page 39, 60 are free but 40 is the answer. A file without used pages counts as free
// throughout.
uint64_t Cache::CountTailPages() {
  const uint64_t storePages = GetStorePageCount();
  const uint64_t maximum = settings_.pageCount;
  if (maximum >= storePages) {
    return 0;
  }
  const uint64_t lastUsed = allocator_->GetLastUsedPageId();
  const uint64_t beyondUsed = lastUsed == PageDescriptor::kNoPage ? storePages : storePages - lastUsed - 1;
  return std::min(beyondUsed, storePages - maximum);
}

// Cuts what can be cut now without waiting and answers Compact if an excess remains. Continuing
// the example of 20 free tail pages and an excess of 40, it asks for 20 more; if 15 are reclaimed,
// 35 are trimmed and 65 pages remain.
CacheResizeStatus Cache::ContractStore() {
  const uint64_t storePages = GetStorePageCount();
  const uint64_t maximum = settings_.pageCount;
  if (storePages <= maximum) {
    return CacheResizeStatus::None;
  }
  ++counters_[CacheStatistics::kContractions];
  uint64_t free = CountTailPages();
  if (free < storePages - maximum) {
    // The sum is cut as one piece, so this relies on reclaimed pages adjoining the free tail.
    free += TryReclaimPages(storePages - maximum - free);
  }
  if (free > 0) {
    TrimCache(free);
    store_->Flush();
  }
  if (GetStorePageCount() > maximum) {
    return CacheResizeStatus::Compact;
  }
  ORVIK_LOG_INFO(logger_, "Cache contracted to its configured size of " << Gibibytes(store_->GetCapacity()));
  return CacheResizeStatus::None;
}

// Unmaps up to n pages and deletes them in the same transaction, so mapping and deletion are
// committed together. The result is handled only after the commit.
uint64_t Cache::TryReclaimPages(uint64_t n) {
  CacheMapper::TryUnmapResult result;
  {
    TransactionScope scope(*transaction_);
    result = mapper_->TryUnmapSection(n, [this](const PageDescriptor& page) {
      // A page in use by a request is refused and stays mapped.
      if (pagesInUse_.Get(page.pageId)) {
        return false;
      }
      DeletePages({page});
      return true;
    });
    scope.Commit();
  }
  OnTryReclaimFinished(result);
  return result.reclaimedPages;
}

void Cache::OnTryReclaimFinished(const CacheMapper::TryUnmapResult& result) {
  TraceEvent(eventTracer_,
             "void BlockStore::Cache::OnTryReclaimFinished(const BlockStore::CacheMapperBase::TryUnmapResult&)",
             result.reclaimedPages, result.unmappedPinnedPages, result.stopPageId);
  if (result.reclaimedPages > 0) {
    ORVIK_LOG_DEBUG(logger_, "Reclaimed evictable pages = " << result.reclaimedPages);
  }
  counters_[CacheStatistics::kTotalUnpins] += result.unmappedPinnedPages;
  // Summed over several passes until one runs to its end: if the first pass unpins 3 pages and
  // stops, and the last unpins none, the helper is still told that pages were unpinned.
  reclaimUnpinned_ += result.unmappedPinnedPages;
  if (result.stopPageId == PageDescriptor::kNoPage) {
    if (resizeHelper_ != nullptr) {
      resizeHelper_->OnReclaimFinished(reclaimUnpinned_ != 0);
    }
    // UINT64_MAX means no watermark, as no page id reaches it; otherwise the watermark is the page
    // where the pass stopped.
    reclaimWatermark_ = UINT64_MAX;
    reclaimUnpinned_ = 0;
  } else {
    reclaimWatermark_ = result.stopPageId;
  }
}

// Cuts the last n pages, which must be free; n may not exceed the file's page count, as the
// subtraction is unsigned. The pools are not touched here, their units having been taken out
// beforehand.
void Cache::TrimCache(uint64_t n) {
  static constexpr const char* kSignature = "void BlockStore::Cache::TrimCache(uint64)";
  static constexpr const char* kExited = "void BlockStore::Cache::TrimCache(uint64) exited";
  const uint64_t pages = GetStorePageCount() - n;
  TraceEvent(eventTracer_, kSignature, n);
  const ScopedAction exited([this] { TraceEvent(eventTracer_, kExited); });
  {
    TransactionScope scope(*transaction_);
    // The allocator's smaller range is committed before the file is cut, so a failure in between
    // leaves a file that is too long, not an allocator that hands out pages past its end.
    allocator_->Shrink(pages);
    scope.Commit();
  }
  store_->Resize(pages);
  ORVIK_LOG_DEBUG(logger_, "Free pages trimmed = " << n << ", to a total of " << GetStorePageCount());
}

// Later attempt to cut an excess that ContractStore left behind. It gives way to a running resize
// instead of queueing behind it.
void Cache::ContinueContraction() {
  if (resizeOperation_ == nullptr || resizeOperation_->IsRunning()) {
    return;
  }
  SingleOperation* operation = resizeOperation_.get();
  const ResizeScope scope(*operation);
  const CacheResizeStatus status = ContractStore();
  // Only Compact is replaced, so an outcome such as RetryShrink or NoSpace is not overwritten by a
  // contraction that had nothing to do with it.
  if (lastResizeStatus_ == CacheResizeStatus::Compact) {
    lastResizeStatus_ = status;
  }
}

// No pool units are released for the unmapped pages: an evictable page already counts as a unit,
// and turning it into a free one must not count it twice.
uint64_t Cache::UnmapAllEvictable() {
  TransactionScope scope(*transaction_);
  const uint64_t count = mapper_->UnmapAllEvictable([this](const PageDescriptor& page) {
    if (pagesInUse_.Get(page.pageId)) {
      return false;
    }
    DeletePages({page});
    return true;
  });
  scope.Commit();
  return count;
}

// Shrinks to what is still used, but unlike ShrinkCache never waits for pool units: if they are
// not all there, the totals and the configured size stay as they are.
PruneResult Cache::PruneCache() {
  ORVIK_LOG_NOTICE(logger_, "Pruning cache...");
  if (resizeOperation_ == nullptr) {
    ORVIK_THROW(CacheStoppedException("Cache stopping."));
  }
  SingleOperation* operation = resizeOperation_.get();
  const ResizeScope scope(*operation);
  const uint64_t pageSize = settings_.pageSize;
  const uint64_t before = GetStorePageCount();
  // Comes first, since freeing evictable pages can lower the last used page id that sets the
  // target.
  UnmapAllEvictable();
  const uint64_t total =
      pools_.GetAvailablePagesTotal() + pools_.GetReadReserveTotal() + pools_.GetWriteReserveTotal();
  const uint64_t lastUsed = allocator_->GetLastUsedPageId();
  const uint64_t used = lastUsed == PageDescriptor::kNoPage ? 0 : lastUsed + 1;
  // With 1 MiB pages the floor is 201 pages, so a cache whose last used id is 49 is still left
  // with 201.
  const uint64_t target = std::max(used, kStep / pageSize + 1);
  if (target < total) {
    const uint64_t r = CachePagePools::ReserveExcess(target, pools_.GetReadReserveTotal());
    const uint64_t w = CachePagePools::ReserveExcess(target, pools_.GetWriteReserveTotal());
    // Keeps the subtraction below from wrapping. For a total of 1000 with reserves of 100 each and
    // a target of 300, each reserve gives 70 and the available pages 560, leaving 30, 30 and 240.
    if (r + w <= total - target) {
      const uint64_t a = total - target - r - w;
      Semaphore& read = pools_.ReadReserve();
      Semaphore& write = pools_.WriteReserve();
      Semaphore& available = pools_.AvailablePages();
      // All three pools are checked before any is touched, so there is no partial take to undo. A
      // pool with queued waiters reads as 0, which makes the prune yield to them.
      if (CachePagePools::FreeUnits(read) >= r && CachePagePools::FreeUnits(write) >= w &&
          CachePagePools::FreeUnits(available) >= a) {
        read.TryAcquire(r, false);
        write.TryAcquire(w, false);
        available.TryAcquire(a, false);
        pools_.SetTotals(pools_.GetAvailablePagesTotal() - a, pools_.GetReadReserveTotal() - r,
                         pools_.GetWriteReserveTotal() - w);
        SetTargetSize(target * pageSize);
      }
    }
  }
  // Runs even if the target was not lowered, to cut any excess an earlier shrink left.
  ContractStore();
  const uint64_t after = GetStorePageCount();
  const uint64_t reclaimed = before > after ? before - after : 0;
  ORVIK_LOG_INFO(logger_, "Pruned cache: reclaimed " << reclaimed << " pages");
  ORVIK_LOG_NOTICE(logger_,
                   "Cache pruned to " << FormatSizeWithUnit(store_->GetCapacity()) << " (" << after << " pages).");
  return {reclaimed, after, pageSize};
}

// Empties the cache of evictable pages but leaves the file length, pool totals and settings alone,
// so it needs no resize operation. Pages in use stay mapped.
void Cache::DropCache() {
  ORVIK_LOG_NOTICE(logger_, "Dropping cache...");
  const uint64_t count = UnmapAllEvictable();
  if (count > 0) {
    ORVIK_LOG_INFO(logger_, "Reclaimed evictable pages = " << count);
  }
  ORVIK_LOG_NOTICE(logger_, "Cache dropped.");
}

}  // namespace BlockStore
