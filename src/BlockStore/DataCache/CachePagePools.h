// The data cache counts its pages in three pools so that readers can never
// starve writers of pages nor writers readers: a read reserve and a write
// reserve of 10 % of the pages each, and the available pages, the rest. A
// unit of a pool is a page that may be taken now (free, or cached and
// evictable); pages held by a running request, dirty or pinned are counted
// by no pool. Every page taken comes back through one operation,
// ReleasePages, which tops up the reserves first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Actors/Semaphore.h"
#include "Common/Logging/Logger.h"

class ResumableActor;

namespace BlockStore {

/// What the reservations ask of the write-back and of the size control of
/// the engine. Called on the cache's actor.
class PageReservationContext {
 public:
  virtual ~PageReservationContext() = default;
  /// Whether the write-back may upload (its backend writes are enabled).
  virtual bool AreBackendWritesEnabled() const = 0;
  /// The write-back's maximum of update requests; 0 when the object store is
  /// not accessible.
  virtual uint32_t GetMaxUpdateRequests() const = 0;
  /// Asks the write-back for an immediate pass, so that dirty pages turn
  /// evictable sooner.
  virtual void ScheduleImmediateUpdates() = 0;
  /// Whether the data file has reached the configured size.
  virtual bool IsAtConfiguredSize() const = 0;
  /// The pinned pages of the page index.
  virtual uint64_t GetPinnedPageCount() const = 0;
  /// Whether the data file stays below the configured size because the disk
  /// has no room for its growth.
  virtual bool IsGrowthRefusedForSpace() const = 0;
};

/// The three pools and their totals. Used only on the cache's actor, one
/// message at a time; only writers and shrinking wait. A pool with queued
/// waiters counts as empty for every taker, so nobody passes a waiter.
class CachePagePools {
 public:
  /// The file system's default input/output time-out, 150 s.
  static constexpr uint64_t kDefaultWaitTimeoutMs = 150000;

  /// The share of each reserve: 10 % of the pages, at least 1 (computed as
  /// 10 × pages / 100 when 10 × pages ≥ 200).
  static uint64_t ReserveTarget(uint64_t pageCount);

  /// The pages a request of the blocks [start, end) needs (end - start in
  /// 32 bits, one page per block); more than the data file's page count
  /// throws InvalidArgumentException "The request is too big to fit in the
  /// cache.".
  static uint64_t CalculateRequiredPages(uint32_t start, uint32_t end, uint64_t storePageCount);

  explicit CachePagePools(PageReservationContext& context);
  ~CachePagePools();

  CachePagePools(const CachePagePools&) = delete;
  CachePagePools& operator=(const CachePagePools&) = delete;

  /// Splits `freePages` of a data file of `pageCount` pages into the pools,
  /// the semaphores owned by `owner`: each reserve gets its target (free
  /// pages first), availablePages the rest; the totals add up to the page
  /// count. `onPoolEmpty` runs whenever a take leaves a pool at exactly 0.
  void Open(ResumableActor* owner, uint64_t pageCount, uint64_t freePages, std::function<void()> onPoolEmpty);
  bool IsOpen() const { return availablePages_ != nullptr; }

  /// Gives n pages back: first to a pool waiting with priority (up to what
  /// it is owed), then the read reserve and the write reserve up to their
  /// totals, the rest to availablePages.
  void ReleasePages(uint64_t n);

  /// A read's reservation, never waiting: n pages from availablePages, the
  /// shortfall from the read reserve all at once, else nothing (what was
  /// taken goes back, and the write-back is asked for a pass when it may
  /// upload). Answers n or 0.
  uint64_t TryReservePages(uint64_t n);
  /// n pages from availablePages all at once, or none: for pinning.
  uint64_t TryReserveAvailablePages(uint64_t n);
  /// A write's reservation: what availablePages has, the rest from the write
  /// reserve, waiting for it in arrival order. With the object store not
  /// accessible or write-back disabled and the data file at its configured
  /// size it throws instead: ObjectStoreInaccessibleException "Object store
  /// is not accessible." when the update limit is 0, else
  /// ObjectStoreException "Offline mode - cache full!"; the pages taken so
  /// far go back on every failure. A wait longer than the wait time-out
  /// fails: NotEnoughDiskSpaceException while the disk refuses the data
  /// file's growth, TimeoutException otherwise. Answers n.
  uint64_t AwaitReserveWritePages(uint64_t n);
  /// Waits for n units of `pool` while every released page goes to it first;
  /// one such wait at a time. TimeoutException after the wait time-out.
  void AwaitAcquireWithPriority(Semaphore& pool, uint64_t n);
  /// The longest wait for pages, in milliseconds: the operation time-out
  /// of the callers, whose calls would otherwise outlive it.
  void SetWaitTimeout(uint64_t milliseconds) { waitTimeoutMs_ = milliseconds; }
  uint64_t GetWaitTimeout() const { return waitTimeoutMs_; }

  /// Fewer than 160 MiB worth of pages free in availablePages, or fewer than
  /// 20 MiB worth in either reserve (single-precision arithmetic).
  bool IsUnderPagePressure(uint64_t pageSize) const;

  /// Fails every writer queued on the write reserve with `e`; answers how
  /// many were failed.
  template <typename T>
  uint64_t RejectWaitingWriteIos(T e) {
    return writeReserve_ == nullptr ? 0 : writeReserve_->RejectWaiting(std::move(e));
  }
  /// Fails the queued waiters of availablePages, the write reserve and the
  /// read reserve, in this order, with CacheStoppedException "Cache
  /// stopping.".
  void RejectAllWaiting();

  Semaphore& AvailablePages() { return *availablePages_; }
  Semaphore& ReadReserve() { return *readReserve_; }
  Semaphore& WriteReserve() { return *writeReserve_; }
  uint64_t GetAvailablePagesTotal() const { return availablePagesTotal_; }
  uint64_t GetReadReserveTotal() const { return readReserveTotal_; }
  uint64_t GetWriteReserveTotal() const { return writeReserveTotal_; }
  /// Moves pages between the totals when the data file grows or shrinks.
  void SetTotals(uint64_t available, uint64_t readReserve, uint64_t writeReserve);

  // ---- Resizing --------------------------------------------------------------
  /// The pages by which a reserve total exceeds its target for n pages.
  static uint64_t ReserveExcess(uint64_t n, uint64_t total);
  /// Grows the pools to n pages in all: the reserves to their targets
  /// first, the rest to availablePages; the new pages are released.
  void ExpandPageReservations(uint64_t n);
  /// Shrinks the pools to targetPages in all, waiting (10 pages at a time,
  /// queued writers first) for pages to come back. Refused (false, nothing
  /// changed) when the pinned pages would not fit in availablePages; a failed
  /// or interrupted wait restores every page taken. One resize at a time.
  bool ShrinkPageReservations(uint64_t targetPages, uint64_t pageSize);
  /// When pages get pinned during a shrink of availablePages that can no
  /// longer succeed, fails its wait with InvalidConfigException "Cannot
  /// shrink cache due to pinned pages".
  void FailShrinkIfPinned();

  /// A pool's count as takers see it: 0 while waiters are queued.
  static uint64_t FreeUnits(const Semaphore& pool);

 private:
  uint64_t GrowPageReserve(const char* name, uint64_t n, uint64_t extra, uint64_t& total, Semaphore& pool);
  void IncreaseAvailablePages(uint64_t n);
  bool AwaitReducePageReserve(const char* name, uint64_t n, uint64_t& total, Semaphore& pool);
  bool AwaitReduceAvailablePages(uint64_t n);
  // One bounded wait for n units of `pool`; throws the write's failure of
  // AwaitReserveWritePages when it ends without them.
  void AwaitWithin(Semaphore& pool, uint64_t n, const char* waiter);

  Logger logger_;
  PageReservationContext& context_;
  std::unique_ptr<Semaphore> availablePages_;
  std::unique_ptr<Semaphore> readReserve_;
  std::unique_ptr<Semaphore> writeReserve_;
  uint64_t availablePagesTotal_ = 0;
  uint64_t readReserveTotal_ = 0;
  uint64_t writeReserveTotal_ = 0;
  uint64_t waitTimeoutMs_ = kDefaultWaitTimeoutMs;
  Semaphore* priorityTarget_ = nullptr;
  uint64_t priorityOwed_ = 0;
};

}  // namespace BlockStore
