/*
 * Accounts for the cache's pages in three semaphores, one for general use and a reserve each for
 * reads and writes, beside totals that give each pool's share. Requests take general units first
 * and turn to their reserve for what is missing; pages come back through ReleasePages, which
 * serves a waiting shrink, then the reserves, then the general pool. Growing and shrinking change
 * both units and totals, and a shrink may park its caller many times. Open must run before any
 * units are taken or returned, since it creates the semaphores.
 */
#include "BlockStore/DataCache/CachePagePools.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace {

constexpr uint64_t kPressureMargin = 209715200;  // 200 MiB

constexpr bool kPartial = true;
constexpr bool kWhole = false;

}  // namespace

// A tenth of the pages, rounded down, but at least 1: 19 pages give 1, 20 give 2 and 105 give 10.
uint64_t CachePagePools::ReserveTarget(uint64_t pageCount) {
  return 10 * pageCount >= 200 ? (10 * pageCount) / 100 : 1;
}

uint64_t CachePagePools::CalculateRequiredPages(uint32_t start, uint32_t end, uint64_t storePageCount) {
  // The end is not part of the range: 3 to 7 needs 4 pages and an empty range none. An end below
  // the start wraps, 7 to 3 giving 4294967292, which a store with fewer pages refuses.
  const uint64_t n = static_cast<uint32_t>(end - start);
  if (n > storePageCount) {
    ORVIK_THROW(InvalidArgumentException("The request is too big to fit in the cache."));
  }
  return n;
}

CachePagePools::CachePagePools(PageReservationContext& context) : logger_("DataCache"), context_(context) {}

CachePagePools::~CachePagePools() = default;

void CachePagePools::Open(ResumableActor* owner, uint64_t pageCount, uint64_t freePages,
                          std::function<void()> onPoolEmpty) {
  const uint64_t reserve = ReserveTarget(pageCount);
  readReserveTotal_ = reserve;
  writeReserveTotal_ = reserve;
  // A data file of fewer than three pages cannot give both reserves their
  // page and keep one for availablePages; the reserves come first.
  availablePagesTotal_ = pageCount > 2 * reserve ? pageCount - 2 * reserve : 0;
  // Free pages go to the read reserve, then to the write reserve, and the rest to general use.
  // With 100 pages of which 15 are free, the totals are 80 general, 10 read and 10 write, while
  // the units start at 0, 10 and 5.
  const uint64_t readUnits = std::min(freePages, reserve);
  const uint64_t writeUnits = std::min(freePages - readUnits, reserve);
  const uint64_t availableUnits = freePages - readUnits - writeUnits;
  availablePages_ = std::make_unique<Semaphore>(owner, availableUnits, onPoolEmpty);
  readReserve_ = std::make_unique<Semaphore>(owner, readUnits, onPoolEmpty);
  writeReserve_ = std::make_unique<Semaphore>(owner, writeUnits, std::move(onPoolEmpty));
}

// Units in a pool with waiters are already spoken for by its queue, so they count as none.
uint64_t CachePagePools::FreeUnits(const Semaphore& pool) { return pool.HasWaiters() ? 0 : pool.GetUnits(); }

// When no shrink is waiting, 5 pages returned to a read reserve holding 8 of 10 and a full write
// reserve give 2 to the read reserve and 3 to general use. A reserve with waiters counts as empty,
// so its queue is served before the general pool.
void CachePagePools::ReleasePages(uint64_t n) {
  if (n == 0) {
    return;
  }
  if (priorityTarget_ != nullptr && priorityOwed_ > 0) {
    const uint64_t k = std::min(n, priorityOwed_);
    priorityOwed_ -= k;
    n -= k;
    priorityTarget_->Release(k);
    if (n == 0) {
      return;
    }
  }
  for (auto [pool, total] :
       {std::pair{readReserve_.get(), readReserveTotal_}, std::pair{writeReserve_.get(), writeReserveTotal_}}) {
    const uint64_t count = FreeUnits(*pool);
    if (count < total) {
      const uint64_t k = std::min(n, total - count);
      n -= k;
      pool->Release(k);
      if (n == 0) {
        return;
      }
    }
  }
  availablePages_->Release(n);
}

// All or nothing, without waiting. For 8 pages with 5 in general use, the other 3 must come from
// the read reserve; if that has only 2, the 5 go back, uploads are asked for if they are enabled,
// and the result is 0.
uint64_t CachePagePools::TryReservePages(uint64_t n) {
  if (n == 0) {
    return 0;
  }
  const uint64_t got = availablePages_->TryAcquire(n, kPartial);
  if (got == n || readReserve_->TryAcquire(n - got, kWhole) == n - got) {
    return n;
  }
  ReleasePages(got);
  if (context_.AreBackendWritesEnabled()) {
    context_.ScheduleImmediateUpdates();
  }
  return 0;
}

uint64_t CachePagePools::TryReserveAvailablePages(uint64_t n) {
  if (n == 0) {
    return 0;
  }
  return availablePages_->TryAcquire(n, kWhole) == n ? n : 0;
}

uint64_t CachePagePools::AwaitReserveWritePages(uint64_t n) {
  if (n == 0) {
    return 0;
  }
  const uint64_t got = availablePages_->TryAcquire(n, kPartial);
  if (got == n) {
    return n;
  }
  const uint64_t rest = n - got;
  if (writeReserve_->TryAcquire(rest, kWhole) == rest) {
    return n;
  }
  // The units already taken are held during the wait. They go back if it ends in an exception, and
  // are kept only once the rest has come too.
  ScopedAction giveBack([this, got] { ReleasePages(got); });
  const uint32_t limit = context_.GetMaxUpdateRequests();
  if (limit == 0 || !context_.AreBackendWritesEnabled()) {
    // Without uploads dirty pages do not become free, so waiting has a point only while the cache
    // can still grow. At its configured size the write fails at once.
    if (context_.IsAtConfiguredSize()) {
      if (limit == 0) {
        ORVIK_THROW(ObjectStoreInaccessibleException());
      }
      ORVIK_THROW(ObjectStoreException("Offline mode - cache full!", 1));
    }
  } else {
    context_.ScheduleImmediateUpdates();
  }
  AwaitWithin(*writeReserve_, rest, "the write");
  giveBack.Disarm();
  return n;
}

void CachePagePools::AwaitWithin(Semaphore& pool, uint64_t n, const char* waiter) {
  const auto timeout = static_cast<int64_t>(std::min<uint64_t>(waitTimeoutMs_, INT64_MAX));
  if (pool.AcquireWithin(n, timeout)) {
    return;
  }
  std::string text = std::string("No cache page came free for ") + waiter + " within " +
                     FormatDuration(static_cast<double>(waitTimeoutMs_) / 1000) + ": ";
  if (context_.IsGrowthRefusedForSpace()) {
    ORVIK_THROW(NotEnoughDiskSpaceException(text + "the disk has no room to expand the cache."));
  }
  if (context_.GetMaxUpdateRequests() == 0) {
    text += "the object store is not accessible, so the dirty pages cannot be uploaded.";
  } else if (!context_.AreBackendWritesEnabled()) {
    text += "uploads are switched off, so the dirty pages cannot be uploaded.";
  } else {
    text += "the dirty pages were not uploaded in time.";
  }
  ORVIK_THROW(TimeoutException(text));
}

void CachePagePools::AwaitAcquireWithPriority(Semaphore& pool, uint64_t n) {
  // Recorded before the wait, so that pages released meanwhile go to this pool first. There is one
  // target and one amount, so two shrinks must not wait at the same time.
  priorityTarget_ = &pool;
  priorityOwed_ = n;
  ScopedAction reset([this] {
    priorityTarget_ = nullptr;
    priorityOwed_ = 0;
  });
  AwaitWithin(pool, n, "the shrink");
}

bool CachePagePools::IsUnderPagePressure(uint64_t pageSize) const {
  // The margin is 200 MiB counted in pages, split into 80, 10 and 10 percent. With pages of 1 MiB
  // it is 200, so pressure means fewer than 160 units free for general use or fewer than 20 in
  // either reserve.
  const float margin = static_cast<float>(kPressureMargin) / static_cast<float>(pageSize);
  const auto used = [](const Semaphore& pool, uint64_t total) {
    return static_cast<float>(total - FreeUnits(pool));
  };
  if (used(*availablePages_, availablePagesTotal_) + 0.8F * margin > static_cast<float>(availablePagesTotal_)) {
    return true;
  }
  if (used(*readReserve_, readReserveTotal_) + 0.1F * margin > static_cast<float>(readReserveTotal_)) {
    return true;
  }
  return used(*writeReserve_, writeReserveTotal_) + 0.1F * margin > static_cast<float>(writeReserveTotal_);
}

void CachePagePools::RejectAllWaiting() {
  for (Semaphore* pool : {availablePages_.get(), writeReserve_.get(), readReserve_.get()}) {
    if (pool != nullptr) {
      pool->RejectWaiting(CacheStoppedException("Cache stopping."));
    }
  }
}

void CachePagePools::SetTotals(uint64_t available, uint64_t readReserve, uint64_t writeReserve) {
  availablePagesTotal_ = available;
  readReserveTotal_ = readReserve;
  writeReserveTotal_ = writeReserve;
}

uint64_t CachePagePools::ReserveExcess(uint64_t n, uint64_t total) {
  const uint64_t target = ReserveTarget(n);
  return total > target ? total - target : 0;
}

uint64_t CachePagePools::GrowPageReserve(const char* name, uint64_t n, uint64_t extra, uint64_t& total,
                                         Semaphore& pool) {
  const uint64_t target = ReserveTarget(n);
  uint64_t grown = 0;
  if (total < target) {
    grown = std::min(extra, target - total);
    if (grown > 0) {
      total = target;
      ReleasePages(grown);
    }
  }
  ORVIK_LOG_DEBUG(logger_, "Total " << name << " reserve = " << total << ", available " << name
                                    << " reserve = " << FreeUnits(pool));
  return grown;
}

void CachePagePools::IncreaseAvailablePages(uint64_t n) {
  if (n == 0 || !IsOpen()) {
    return;
  }
  ReleasePages(n);
  availablePagesTotal_ += n;
  ORVIK_LOG_DEBUG(logger_, "Available pages increased by " << n);
  ORVIK_LOG_DEBUG(logger_, "Available pages = " << FreeUnits(*availablePages_));
}

void CachePagePools::ExpandPageReservations(uint64_t n) {
  const uint64_t current = availablePagesTotal_ + readReserveTotal_ + writeReserveTotal_;
  if (n <= current) {
    return;
  }
  // Growing from 100 pages, split 80, 10 and 10, to 200 gives an extra of 100: each reserve takes
  // 10 to reach its new target of 20, and the other 80 raise the general total to 160.
  const uint64_t extra = n - current;
  const uint64_t read = GrowPageReserve("read", n, extra, readReserveTotal_, *readReserve_);
  const uint64_t write = GrowPageReserve("write", n, extra - read, writeReserveTotal_, *writeReserve_);
  IncreaseAvailablePages(extra - read - write);
}

// Takes what is free at once and waits for the rest in portions of at most 10, lowering the total
// in step: a reduction by 25 with 7 free takes 7, 10 and 8. An exception gives back what was taken
// and turns into false.
bool CachePagePools::AwaitReducePageReserve(const char* name, uint64_t n, uint64_t& total, Semaphore& pool) {
  if (!IsOpen()) {
    return true;
  }
  ORVIK_LOG_DEBUG(logger_, "Available " << name << " reserve = " << FreeUnits(pool) << " out of " << total);
  ORVIK_LOG_DEBUG(logger_, "Reducing the " << name << " reserve by " << n << "...");
  uint64_t reduced = pool.TryAcquire(n, kPartial);
  total -= reduced;
  ORVIK_LOG_DEBUG(logger_,
                  "Reduced the " << name << " reserve by " << reduced << " out of " << n << " required reduction");
  try {
    while (reduced < n) {
      const uint64_t k = std::min<uint64_t>(n - reduced, 10);
      AwaitAcquireWithPriority(pool, k);
      reduced += k;
      total -= k;
      ORVIK_LOG_DEBUG(logger_, "Available " << name << " reserve decreased by " << k);
    }
  } catch (...) {
    try {
      throw;
    } catch (const CacheStoppedException&) {
      ORVIK_LOG_INFO(logger_, "Cache is stopping. Interrupted shrinking of " << name << " reserve by " << n
                                                                             << " pages. Restoring " << reduced
                                                                             << " reduced pages.");
    } catch (...) {
    }
    ReleasePages(reduced);
    total += reduced;
    return false;
  }
  ORVIK_LOG_INFO(logger_, "Available " << name << " reserve decreased by " << n);
  ORVIK_LOG_DEBUG(logger_, "Total " << name << " reserve = " << total << ", available " << name
                                    << " reserve = " << FreeUnits(pool));
  return true;
}

bool CachePagePools::AwaitReduceAvailablePages(uint64_t n) {
  if (n == 0 || !IsOpen()) {
    return true;
  }
  ORVIK_LOG_DEBUG(logger_, "Available pages = " << FreeUnits(*availablePages_));
  ORVIK_LOG_DEBUG(logger_, "Reducing available pages by " << n << "...");
  uint64_t reduced = availablePages_->TryAcquire(n, kPartial);
  availablePagesTotal_ -= reduced;
  ORVIK_LOG_DEBUG(logger_, "Reduced the available pages by " << reduced << " out of " << n << " required reduction");
  const auto restore = [&] {
    ReleasePages(reduced);
    availablePagesTotal_ += reduced;
    return false;
  };
  try {
    while (reduced < n) {
      // Queued writers pass first: the shrink takes its turn behind them.
      AwaitWithin(*writeReserve_, 1, "the shrink");
      ReleasePages(1);
      const uint64_t k = std::min<uint64_t>(n - reduced, 10);
      // Read again for each portion, since pins can change during a wait. At least one unpinned
      // page must remain: with 30 pinned, a portion of 10 and a total of 40, the shrink is
      // refused.
      const uint64_t pinned = context_.GetPinnedPageCount();
      if (pinned + k >= availablePagesTotal_) {
        ORVIK_LOG_WARNING(logger_, "Cannot shrink cache due to " << pinned << " pinned pages.");
        return restore();
      }
      AwaitAcquireWithPriority(*availablePages_, k);
      ORVIK_LOG(logger_, LogLevel::kTrace, "Available pages reserve decreased by " << k);
      availablePagesTotal_ -= k;
      reduced += k;
    }
  } catch (const CacheStoppedException&) {
    ORVIK_LOG_INFO(logger_, "Cache is stopping. Interrupted shrinking of available pages by "
                                << n << " pages. Restoring " << reduced << " reduced pages.");
    return restore();
  } catch (...) {
    return restore();
  }
  ORVIK_LOG_INFO(logger_, "Available pages decreased to " << FreeUnits(*availablePages_) << " by " << n);
  return true;
}

// Shrinking from 200 pages, split 160, 20 and 20, to 100 takes 10 from each reserve and 80 from
// general use, leaving 80, 10 and 10. A stage that fails restores its own part, and this method
// then restores the stages before it.
bool CachePagePools::ShrinkPageReservations(uint64_t targetPages, uint64_t pageSize) {
  const uint64_t current = availablePagesTotal_ + readReserveTotal_ + writeReserveTotal_;
  if (targetPages >= current) {
    return targetPages == current;
  }
  const uint64_t read = ReserveExcess(targetPages, readReserveTotal_);
  const uint64_t write = ReserveExcess(targetPages, writeReserveTotal_);
  const uint64_t keptReserves = (readReserveTotal_ - read) + (writeReserveTotal_ - write);
  const uint64_t available = targetPages > keptReserves ? targetPages - keptReserves : 0;
  const uint64_t pinned = context_.GetPinnedPageCount();
  if (pinned >= available) {
    ORVIK_LOG_WARNING(logger_, "Cannot shrink cache to " << FormatSizeWithUnit(targetPages * pageSize) << " due to "
                                                         << FormatSizeWithUnit(pinned * pageSize)
                                                         << " of pinned data.");
    return false;
  }
  ORVIK_LOG_NOTICE(logger_, "Shrinking cache to " << FormatSizeWithUnit(targetPages * pageSize) << "...");
  if (!AwaitReducePageReserve("read", read, readReserveTotal_, *readReserve_)) {
    return false;
  }
  // Capped so that the reserves together give no more than the whole reduction. From 20 pages,
  // split 16, 2 and 2, to 19, the read reserve gives 1 and the write reserve nothing, although its
  // excess is 1 too.
  const uint64_t writeShare = std::min(write, current - targetPages - read);
  if (!AwaitReducePageReserve("write", writeShare, writeReserveTotal_, *writeReserve_)) {
    readReserveTotal_ += read;
    ReleasePages(read);
    return false;
  }
  if (!AwaitReduceAvailablePages(current - targetPages - writeShare - read)) {
    readReserveTotal_ += read;
    writeReserveTotal_ += writeShare;
    ReleasePages(read + writeShare);
    return false;
  }
  return true;
}

// Pins added while a shrink waits for general pages can make its portion unreachable. With a total
// of 50, 45 pinned and 6 still owed, 51 exceeds 50, so the wait is ended with an exception and
// AwaitReduceAvailablePages restores what it had taken.
void CachePagePools::FailShrinkIfPinned() {
  if (priorityTarget_ != availablePages_.get() || priorityOwed_ == 0) {
    return;
  }
  const uint64_t pinned = context_.GetPinnedPageCount();
  if (pinned + priorityOwed_ > availablePagesTotal_) {
    ORVIK_LOG_WARNING(logger_, "Cannot shrink cache due to " << pinned << " pinned pages.");
    availablePages_->RejectWaiting(InvalidConfigException("Cannot shrink cache due to pinned pages"));
  }
}

}  // namespace BlockStore
