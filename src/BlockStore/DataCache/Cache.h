// The engine of the local data cache: keeps blocks of files in fixed-size
// pages of a local data file, one block per page, and answers the cache
// actor that owns it. It never holds page data itself: the page index knows
// which page holds what, the data file holds the bytes, the allocator hands
// out pages; the engine counts the pages in its pools and decides who may
// use them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheIdStore.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheStoreBase.h"
#include "BlockStore/CacheStore/InvalidationPersistence.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/CacheHelpers.h"
#include "BlockStore/DataCache/CachePagePools.h"
#include "BlockStore/DataCache/CacheSettings.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/TerminatingKeyStore.h"

class SingleOperation;
class TransactionKeyStore;

namespace BlockStore {

class CacheInvalidator;
class CacheTransaction;
class CacheUpdater;
struct GetRequest;
struct PutRequest;
struct TruncateRequest;
struct RetrieveParams;
struct RetrieveOutcome;
struct UpdateParams;
struct UpdateOutcome;

/// The parts of an engine, moved into it by the cache factory.
struct CacheParams {
  /// The page index's key store; the engine flushes it and replaces its
  /// database when an open resets the cache.
  std::shared_ptr<TransactionKeyStore> pageIndexStore;
  std::shared_ptr<CacheTransaction> transaction;
  std::unique_ptr<CacheAllocatorBase> allocator;
  std::unique_ptr<CacheMapper> mapper;
  /// The persisted pending invalidations.
  std::unique_ptr<InvalidationPersistenceBase> invalidationPersistence;
  std::shared_ptr<CacheStoreBase> store;
  /// Called by the cache actor's write path through NotifyWrite; may be
  /// empty.
  std::function<void(const std::string&)> writeNotification;
  std::unique_ptr<CacheIdStore> cacheIdHolder;
  /// The next block-store stage below the cache.
  std::shared_ptr<ActorRefBase> backend;
  /// May be null.
  EventTracer* eventTracer = nullptr;
};

/// What a prune did.
struct PruneResult {
  uint64_t reclaimedPages = 0;
  uint64_t storePages = 0;
  uint64_t pageSize = 0;
};

/// What the cache actor shows of the engine; all zero while it is closed.
struct CacheStatus {
  bool enabled = false;
  bool backendWritesEnabled = false;
  uint64_t pageSize = 0;
  uint64_t maxPinnableSize = 0;
  uint64_t maxConfiguredSize = 0;
  uint64_t readReserveTotal = 0;
  uint64_t writeReserveTotal = 0;
  uint64_t availablePages = 0;
  uint64_t totalPages = 0;
  std::string cacheId;
};

/// Lives on the cache actor and is called only from its resumable context:
/// no locks; the awaiting operations park the calling call and let other
/// calls of the actor run.
class Cache : public CacheBase, public TerminationPolicy, public std::enable_shared_from_this<Cache> {
 public:
  /// The current persistent format.
  static constexpr CacheVersion kCurrentVersion = kCurrentCacheVersion;
  /// The process exit code when a page-index write fails while opened.
  static constexpr int kExitCode = 129;

  /// Kept: the files cannot be opened as they are, and a reset would lose
  /// writes not yet uploaded (or that cannot be told): they are kept as
  /// they are and the open fails.
  enum class OpenResult : uint32_t { Success = 0, Recover = 1, Reset = 2, Upgrade = 3, ResetFailed = 4, Kept = 5 };

  explicit Cache(CacheParams params);
  /// Closes an open cache first.
  ~Cache() override;

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // ---- CacheInvalidatorBase: passed on to the invalidator -------------------
  void AddInvalidation(const FileId& fileId) override;
  void ProcessPersistedInvalidations() override;
  void AwaitPendingInvalidations(const std::vector<FileId>& fileIds) override;

  // ---- CacheBase --------------------------------------------------------------
  CacheStatistics GetStatistics() override;
  const Logger& GetLogger() const override { return logger_; }
  uint64_t GetStorePageCount() override;
  uint64_t GetInitializedSize() override;
  uint64_t GetSize() override { return settings_.configuredSize; }
  CacheTransaction& GetTransaction() override { return *transaction_; }
  CacheStoreBase& GetStore() override { return *store_; }
  CacheAllocatorBase& GetAllocator() override { return *allocator_; }
  CacheMapper& GetMapper() override { return *mapper_; }
  std::shared_ptr<ActorRefBase> GetBackend() override { return backend_; }
  ResumableActor* GetCurrentActor() override;
  DeferredUpdateHelper* GetDeferredUpdateHelper() override { return deferredUpdateHelper_; }
  FileNodeUpdater* GetFileNodeUpdater() override { return fileNodeUpdater_; }
  PagesInUseTable& GetPagesInUse() override { return pagesInUse_; }
  const FlushingPagesTable& GetFlushingPages() const override { return flushingPages_; }
  FlushingPagesTable& GetFlushingPages() override { return flushingPages_; }
  const CacheSettings& GetSettings() const override { return settings_; }
  RecordedTruncations& GetRecordedTruncations() override { return recordedTruncations_; }
  AwaitableBlockRangeGuard LockFrontend(const ExtendedObjectId& objectId, const BlockInterval& range) override;
  AwaitableBlockRangeGuard LockBackend(const ExtendedObjectId& objectId, const BlockInterval& range) override;
  uint64_t TryReservePages(const BlockInterval& interval) override;
  uint64_t AwaitReserveWritePages(const BlockInterval& interval) override;
  uint64_t TryReserveAvailablePages(const BlockInterval& interval) override;
  void ReleasePages(uint64_t n) override;
  uint64_t GetPinnedPages(const ExtendedObjectId& objectId) override;
  PageDescriptors AddMissingPages(const ExtendedObjectId& objectId, PageDescriptors* pages,
                                  const BlockInterval& interval, PagesInUseGuard* guard) override;
  void RemovePages(const ExtendedObjectId& objectId, const BlockInterval& interval) override;
  void UnmapUnusedPages(const ExtendedObjectId& objectId, const PageDescriptors& pages) override;
  void InvalidateRange(const FileId& fileId, const BlockInterval& interval, InvalidationStrategy strategy) override;
  void CountInvalidateRequest() override { ++counters_[CacheStatistics::kInvalidateRequests]; }
  void AddBackendBytesWritten(uint64_t n) override { counters_[CacheStatistics::kTotalBytesWrittenBackend] += n; }
  void AddBackendWriteTime(uint64_t microseconds) override {
    counters_[CacheStatistics::kTotalBackendWriteTime] += microseconds;
  }
  void CountBackendWrite() override { ++counters_[CacheStatistics::kTotalBackendWrites]; }
  void CountFailedBackendRequest() override { ++counters_[CacheStatistics::kFailedBackendRequests]; }
  void AddOutstandingStoreReads(int64_t n) override {
    counters_[CacheStatistics::kOutstandingStoreReads] += static_cast<uint64_t>(n);
  }
  void AddOutstandingStoreWrites(int64_t n) override {
    counters_[CacheStatistics::kOutstandingStoreWrites] += static_cast<uint64_t>(n);
  }
  EventTracer* GetEventTracer() override { return eventTracer_; }
  void FlushPageIndex() override;
  TransactionKeyStore* GetPageIndexStore() override { return pageIndexStore_.get(); }
  void ContinueContraction() override;
  bool VerifyChecksum(const std::string& checksum, const Block& block) override;
  void DiscardPage(const PageDescriptor& page) override;
  void CheckBackendAccessible() override;
  void FailShrinkIfPinned() override;

  // ---- TerminationPolicy ------------------------------------------------------
  /// True while opened: a failed page-index write then ends the process.
  bool ShouldTerminate() override { return opened_; }
  int GetExitCode() override { return kExitCode; }

  // ---- Open, recovery and close -------------------------------------------------
  /// Opens the cache, repairing unusable files inside the open (recovery,
  /// reset, upgrade, each at most once); answers whether it is open. False
  /// leaves it closed and unusable until the owner recycles it.
  bool Open(const CacheSettings& settings, const CacheHelpers& helpers, bool reset);
  /// Writes back and persists everything, then closes the parts; nothing
  /// when closed.
  void Close();
  bool IsOpened() const { return opened_; }
  /// True when the page index can be read and names no dirty page: a reset
  /// of the files of a cache that could not be opened then loses no write
  /// the object store lacks. Closed only; false when the index cannot be
  /// read.
  bool HoldsNoDirtyPages();
  /// Throws InvalidStateException when the versions differ or are newer
  /// than the current one; true when they need an upgrade.
  static bool ShouldUpgrade(CacheVersion store, CacheVersion allocator);

  // ---- The data path ------------------------------------------------------------
  /// The blocks of the request's interval (none for fetch-only), read in
  /// chunks of at most the read reserve; fills the request's results.
  std::vector<Block> Retrieve(GetRequest* request);
  /// Writes the request's blocks into dirty pages, in pieces of at most the
  /// write reserve and runs of consecutive blocks.
  void Update(PutRequest* request);
  void Truncate(TruncateRequest* request);

  // ---- Operations of the cache actor -----------------------------------------
  void Flush(const VecINodeIds& ids);
  /// CacheUpdater::AwaitSentUploads; at once while closed.
  void AwaitSentUploads(const FileId& fileId);
  /// Writes every dirty page back, then makes the data file durable. The
  /// truncations still recorded are carried out to their end first.
  void FlushAll();
  /// Drops the file's recorded truncation, if any: the file is deleted.
  void ForgetTruncation(const FileId& fileId);
  void SetBackendPutLimit(uint32_t limit);
  void SetBackendGetLimit(uint32_t limit);
  void EnableBackendWrites(const CacheSettings& settings);
  void DisableBackendWrites();
  CacheStatus GetStatus();
  bool IsUnderPagePressure() const;
  bool IsUnpinAllRunning() const;
  std::string GetConfiguredId() const { return settings_.id; }
  void NotifyWrite(const std::string& text);
  bool IsPersistent();
  /// Unpins the file's pinned pages.
  void Unpin(const FileId& fileId);
  /// Unpins every pinned page.
  void UnpinAll();
  /// Grows or shrinks the data file and the pools toward the configured
  /// size; one resize, prune or contraction at a time.
  CacheResizeStatus ApplyConfiguredSize();
  /// Unmaps every evictable page, shrinks the pools to what is in use (at
  /// least 200 MiB worth) where that needs no wait, and cuts the file's free
  /// tail.
  PruneResult PruneCache();
  /// Unmaps every evictable page; the data file keeps its size.
  void DropCache();
  CacheResizeStatus GetLastResizeStatus() const { return lastResizeStatus_; }
  /// The write-back; null while closed.
  const std::shared_ptr<CacheUpdater>& GetUpdater() const { return updater_; }
  /// The invalidation of whole files; null while closed.
  const std::shared_ptr<CacheInvalidator>& GetInvalidator() const { return invalidator_; }

  // ---- For the parts and the tests ----------------------------------------------
  const CachePagePools& GetPools() const { return pools_; }
  /// The data file's size has reached the configured size.
  bool IsAtConfiguredSize();
  /// The resize helper's configured size, whole pages.
  uint64_t GetConfiguredSize();
  /// Frees pages through the allocator and gives what it freed back.
  void DeletePages(const PageDescriptors& pages);
  /// The removal of a range's pages under the given strategy.
  void DoRemovePages(const ExtendedObjectId& objectId, const BlockInterval& interval, InvalidationStrategy strategy);

 protected:
  /// The invalidation of a range inside the cache's transaction.
  void DoInvalidateRange(const INodeId& fileId, const BlockInterval& interval, InvalidationStrategy strategy);

 private:
  // What the pools ask of the write-back and the size control.
  class ReservationContext : public PageReservationContext {
   public:
    explicit ReservationContext(Cache& cache) : cache_(cache) {}
    bool AreBackendWritesEnabled() const override;
    uint32_t GetMaxUpdateRequests() const override;
    void ScheduleImmediateUpdates() override;
    bool IsAtConfiguredSize() const override;
    uint64_t GetPinnedPageCount() const override;
    bool IsGrowthRefusedForSpace() const override;

   private:
    Cache& cache_;
  };

  // The data path.
  std::vector<Block> DoRetrieve(const RetrieveParams& params, RetrieveOutcome* outcome);
  UpdateOutcome DoUpdate(const UpdateParams& params);
  UpdateOutcome AwaitUpdateRequest(const UpdateParams& params);

  // Sizing.
  CacheResizeStatus ExpandCache();
  CacheResizeStatus ShrinkCache(uint64_t bytes);
  bool HasDiskSpaceFor(uint64_t bytes);
  void ExpandStore(uint64_t pages);
  CacheResizeStatus ContractStore();
  uint64_t CountTailPages();
  uint64_t TryReclaimPages(uint64_t n);
  void OnTryReclaimFinished(const CacheMapper::TryUnmapResult& result);
  void TrimCache(uint64_t n);
  uint64_t UnmapAllEvictable();
  // The settings' target size and page count follow a new page target.
  void SetTargetSize(uint64_t bytes);

  // Open, recovery and close.
  OpenResult DoOpen(bool reset);
  // Takes out of the page index what a damaged file left in it (warning
  // which pages, and which writes not yet uploaded, are lost): Success when
  // there was nothing, Recover when pages were dropped; when the index as a
  // whole cannot be trusted, Reset if it holds no dirty page, else Kept,
  // with the index left as it was.
  OpenResult DropDamagedRecords();
  OpenResult OpenPageIndex(bool reset, CacheVersion storeVersion);
  void SetUpAvailablePages();
  void DoClose();
  void GuardedClose();
  bool Recover();
  bool Upgrade(CacheUpgradeHelper* upgradeHelper);
  void RunUpgradeSteps(CacheVersion from, CacheUpgradeHelper* upgradeHelper);
  bool CheckRecoveredPage(const CacheStoreBase::PageVisitor& storeCheck,
                          const CacheAllocatorBase::RecoveryVisitor& allocatorCheck, const PageDescriptor& page,
                          bool dirty, uint64_t usedPages);
  void RemoveInconsistentPage(const PageDescriptor& page);
  void PopulateLocalMetadata();
  // Carries every truncation a crash cut off out to its end, as far as it
  // can now; what is left is carried out before its file is next used.
  void CarryOnRecordedTruncations();
  // Makes what the cache holds durable before the data file is marked
  // cleanly closed: write-back first where it can run, then the page index.
  void PersistForClose();
  template <typename Work>
  void InTransaction(Work&& work);

  bool TryEvictPage(uint64_t pageId);
  void OnPageFreed(uint64_t pageId);
  void OnPagesFreed(const std::vector<uint64_t>& pageIds);
  void OnPagePoolEmpty();
  uint64_t RequiredPages(const BlockInterval& interval);
  void RequireOpened() const;

  // The write-back's state; no write-back before the first open.
  bool UpdaterWritesEnabled() const;
  uint32_t UpdaterMaxRequests() const;
  void UpdaterScheduleImmediate();
  /// Asks for an immediate pass when writers wait for pages.
  void ScheduleUpdatesForWaitingWriters();

  Logger logger_;
  // The parts, in the order of the params.
  std::shared_ptr<TransactionKeyStore> pageIndexStore_;
  std::shared_ptr<CacheTransaction> transaction_;
  std::unique_ptr<CacheAllocatorBase> allocator_;
  std::unique_ptr<CacheMapper> mapper_;
  std::unique_ptr<InvalidationPersistenceBase> invalidationPersistence_;
  std::shared_ptr<CacheStoreBase> store_;
  std::function<void(const std::string&)> writeNotification_;
  std::unique_ptr<CacheIdStore> cacheIdHolder_;
  std::shared_ptr<ActorRefBase> backend_;
  EventTracer* eventTracer_ = nullptr;

  std::shared_ptr<CacheInvalidator> invalidator_;
  std::unique_ptr<ObjectLockTable> frontendLocks_;
  std::unique_ptr<ObjectLockTable> backendLocks_;
  PagesInUseTable pagesInUse_;
  FlushingPagesTable flushingPages_{FlushingState::None};
  RecordedTruncations recordedTruncations_;
  CacheSettings settings_;
  DeferredUpdateHelper* deferredUpdateHelper_ = nullptr;
  FileNodeUpdater* fileNodeUpdater_ = nullptr;
  CacheResizeHelper* resizeHelper_ = nullptr;
  InvalidationScheduler* invalidationScheduler_ = nullptr;
  std::shared_ptr<CacheUpdater> updater_;
  bool opened_ = false;
  std::array<uint64_t, CacheStatistics::kCount> counters_{};
  ReservationContext reservationContext_{*this};
  CachePagePools pools_{reservationContext_};
  std::unique_ptr<SingleOperation> resizeOperation_;
  CacheResizeStatus lastResizeStatus_ = CacheResizeStatus::None;
  uint64_t reclaimWatermark_ = UINT64_MAX;
  uint64_t reclaimUnpinned_ = 0;
  uint64_t checkedPages_ = 0;
  // Dropped from a damaged page index at the open, freed by the recovery.
  PageDescriptors droppedPages_;
  std::unique_ptr<SingleOperation> unpinAllOperation_;
};

}  // namespace BlockStore
