#include "BlockStore/DataCache/CachePagePools.h"

#include <algorithm>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"

namespace BlockStore {

namespace {

constexpr uint64_t kPressureMargin = 209715200;  // 200 MiB

constexpr bool kPartial = true;
constexpr bool kWhole = false;

}  // namespace

uint64_t CachePagePools::ReserveTarget(uint64_t pageCount) {
  return 10 * pageCount >= 200 ? (10 * pageCount) / 100 : 1;
}

uint64_t CachePagePools::CalculateRequiredPages(uint32_t start, uint32_t end, uint64_t storePageCount) {
  const uint64_t n = static_cast<uint32_t>(end - start);
  if (n > storePageCount) {
    ORVIK_THROW(InvalidArgumentException("The request is too big to fit in the cache."));
  }
  return n;
}

CachePagePools::CachePagePools(PageReservationContext& context) : context_(context) {}

CachePagePools::~CachePagePools() = default;

void CachePagePools::Open(ResumableActor* owner, uint64_t pageCount, uint64_t freePages,
                          std::function<void()> onPoolEmpty) {
  const uint64_t reserve = ReserveTarget(pageCount);
  readReserveTotal_ = reserve;
  writeReserveTotal_ = reserve;
  // A data file of fewer than three pages cannot give both reserves their
  // page and keep one for availablePages; the reserves come first.
  availablePagesTotal_ = pageCount > 2 * reserve ? pageCount - 2 * reserve : 0;
  const uint64_t readUnits = std::min(freePages, reserve);
  const uint64_t writeUnits = std::min(freePages - readUnits, reserve);
  const uint64_t availableUnits = freePages - readUnits - writeUnits;
  availablePages_ = std::make_unique<Semaphore>(owner, availableUnits, onPoolEmpty);
  readReserve_ = std::make_unique<Semaphore>(owner, readUnits, onPoolEmpty);
  writeReserve_ = std::make_unique<Semaphore>(owner, writeUnits, std::move(onPoolEmpty));
}

uint64_t CachePagePools::FreeUnits(const Semaphore& pool) { return pool.HasWaiters() ? 0 : pool.GetUnits(); }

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
  ScopedAction giveBack([this, got] { ReleasePages(got); });
  const uint32_t limit = context_.GetMaxUpdateRequests();
  if (limit == 0 || !context_.AreBackendWritesEnabled()) {
    if (context_.IsAtConfiguredSize()) {
      if (limit == 0) {
        ORVIK_THROW(ObjectStoreInaccessibleException());
      }
      ORVIK_THROW(ObjectStoreException("Offline mode - cache full!", 1));
    }
  } else {
    context_.ScheduleImmediateUpdates();
  }
  writeReserve_->Acquire(rest);
  giveBack.Disarm();
  return n;
}

void CachePagePools::AwaitAcquireWithPriority(Semaphore& pool, uint64_t n) {
  priorityTarget_ = &pool;
  priorityOwed_ = n;
  ScopedAction reset([this] {
    priorityTarget_ = nullptr;
    priorityOwed_ = 0;
  });
  pool.Acquire(n);
}

bool CachePagePools::IsUnderPagePressure(uint64_t pageSize) const {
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

}  // namespace BlockStore
