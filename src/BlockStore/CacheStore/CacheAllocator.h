// Hands out the pages of the data cache's page store: never-used pages,
// pages freed again, and, through the eviction strategy, pages in use that
// were least recently used. What must survive a restart (free pages, the
// index version, the eviction order) is page index records written inside
// the engine's cache transactions; only the count of pages ever handed out
// lives in memory, recomputed from the records at every open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BlockStore/CacheStore/CacheStoreBase.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/LRUEviction.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyStore.h"

namespace BlockStore {

/// The cache's answers about growing its page store.
class CacheResizeHelper {
 public:
  virtual ~CacheResizeHelper() = default;
  /// Whether the store of `storePages` pages, `initializedPages` of them
  /// handed out, should grow; the new page count goes to `newPageCount`
  /// when it is given.
  virtual bool IsResizeNeeded(uint64_t initializedPages, uint64_t storePages, uint64_t* newPageCount) = 0;
  /// Asks the cache to resize its store soon.
  virtual void ScheduleResize(bool reclaim) = 0;
  /// Told when a reclaim of pages ended; `unpinned`: pinned pages were
  /// dropped on the way.
  virtual void OnReclaimFinished(bool unpinned) = 0;
  /// The size the cache is configured to, in bytes.
  virtual uint64_t GetConfiguredSize() = 0;
  /// The free and the total bytes of the cache's file system; false when
  /// they are not known.
  virtual bool GetDiskSpace(uint64_t* freeBytes, uint64_t* totalBytes) = 0;
};

/// What the data cache engine asks of its page allocator.
class CacheAllocatorBase {
 public:
  /// Checks a mapped page and its dirty flag: true when the allocator agrees.
  using RecoveryVisitor = std::function<bool(const PageDescriptor&, bool dirty)>;

  virtual ~CacheAllocatorBase() = default;
  virtual void SetEvictionCallback(const EvictionStrategyBase::EvictionCallback& callback) = 0;
  virtual CacheVersion Open(bool reset) = 0;
  virtual std::pair<CacheVersion, RecoveryVisitor> OpenForRecovery() = 0;
  virtual void Close() = 0;
  virtual void Shrink(uint64_t newMaxPageCount) = 0;
  virtual PageDescriptors New(uint64_t count) = 0;
  virtual void Touch(const PageDescriptors& pages) = 0;
  virtual uint64_t Delete(const PageDescriptors& pages) = 0;
  /// Frees pages the recovery drops, which damage may have left without
  /// their place in the eviction order.
  virtual void DeleteDropped(const PageDescriptors& pages) = 0;
  virtual uint64_t Lock(const PageDescriptors& pages) = 0;
  virtual void Unlock(const PageDescriptors& pages) = 0;
  virtual uint64_t GetFreePageCount() = 0;
  virtual uint64_t GetLockedPageCount() = 0;
  virtual uint64_t GetEvictablePageCount() = 0;
  virtual uint64_t GetInitializedPageCount() = 0;
  virtual void Upgrade(uint32_t oldVersion) = 0;
  virtual uint64_t GetLastUsedPageId() = 0;
  virtual void SetResizeHelper(CacheResizeHelper* helper) = 0;
  virtual void SetPageCountProvider(CachePageCountProvider* provider) = 0;
};

/// Owner actor only: no locks. The resize helper and the page-count provider
/// are set before the first open; every changing call runs inside a cache
/// transaction.
class CacheAllocator : public CacheAllocatorBase {
 public:
  struct Parameters {
    CacheVersion version = kCurrentCacheVersion;
    std::unique_ptr<EvictionStrategyBase> eviction;
    std::shared_ptr<KeyStore> pageIndex;
    std::shared_ptr<CacheTransactionContext> transaction;
  };

  explicit CacheAllocator(Parameters parameters);
  ~CacheAllocator() override;

  CacheAllocator(const CacheAllocator&) = delete;
  CacheAllocator& operator=(const CacheAllocator&) = delete;

  void SetEvictionCallback(const EvictionStrategyBase::EvictionCallback& callback) override;
  /// An index without a version record opens as a reset and gets the
  /// constructor's version; answers the stored version otherwise.
  /// InvalidStateException "The cache allocator is already opened." when open.
  CacheVersion Open(bool reset) override;
  /// Open without reset; when that fails, rebuilds the free pages from the
  /// eviction records (an index without a version record then answers 1, so
  /// that the engine upgrades it).
  std::pair<CacheVersion, RecoveryVisitor> OpenForRecovery() override;
  /// Stores the eviction totals; nothing when closed.
  void Close() override;
  /// Frees the top page numbers for a smaller store; they must be never used
  /// or free (InvalidStateException otherwise, naming what it found).
  void Shrink(uint64_t newMaxPageCount) override;
  /// Up to count pages: free ones in ascending order, then never-used ones,
  /// then the least recently used ones the eviction callback gives up.
  /// InvalidArgumentException "Too many pages requested" above the store's
  /// page count.
  PageDescriptors New(uint64_t count) override;
  void Touch(const PageDescriptors& pages) override;
  /// Frees the pages; answers how many of them were locked. Each must have
  /// its place in the eviction order (the eviction strategy's error
  /// otherwise).
  uint64_t Delete(const PageDescriptors& pages) override;
  /// Like Delete; a page without a place in the eviction order, which only
  /// damage leaves, is freed too.
  void DeleteDropped(const PageDescriptors& pages) override;
  /// Answers how many were newly locked.
  uint64_t Lock(const PageDescriptors& pages) override;
  void Unlock(const PageDescriptors& pages) override;
  uint64_t GetFreePageCount() override;
  uint64_t GetLockedPageCount() override { return eviction_->GetLockedCount(); }
  uint64_t GetEvictablePageCount() override { return eviction_->GetEvictableCount(); }
  uint64_t GetInitializedPageCount() override { return initializedPageCount_.value; }
  /// Writes the current version; from version 2 or older also drops the free
  /// pages above the last page in use.
  void Upgrade(uint32_t oldVersion) override;
  uint64_t GetLastUsedPageId() override;
  void SetResizeHelper(CacheResizeHelper* helper) override { resizeHelper_ = helper; }
  void SetPageCountProvider(CachePageCountProvider* provider) override { pageCountProvider_ = provider; }

 private:
  uint64_t MaxPageCount() const { return pageCountProvider_->GetPageCount(); }
  /// Reads the stored version into `version`, or stores `version`; true when
  /// the index had none.
  bool ReadOrWriteVersion(CacheVersion* version);
  uint64_t CalculateInitializedPages();
  CacheVersion RecoverState(uint64_t pageCount);
  void Trim(uint64_t count);
  /// False for a page known as free, without a place in the eviction order,
  /// or whose locked state disagrees with its dirty and pinned flags.
  bool CheckRecoveredPage(const PageDescriptor& page, bool dirty);

  // The uses Touch keeps back, by page: the number of the last use of each,
  // so that the order of last uses is the order the records receive. A
  // transaction rolled back undoes what it did to them, as it undoes the
  // records: the uses it recorded, and the ones it wrote to the order.
  class PendingTouches final : public CacheTransactionListener {
   public:
    void Record(uint64_t pageId);
    /// The pages in the order of their last use; empties the set.
    std::vector<uint64_t> Take();
    void Clear();
    size_t Size() const { return uses_.size(); }

    void OnBegin() override;
    void OnCommit() override;
    void OnRollback() override;

   private:
    struct Undo {
      uint64_t pageId;
      std::optional<uint64_t> use;  // what the page had before the change
    };
    void Remember(uint64_t pageId);

    std::unordered_map<uint64_t, uint64_t> uses_;
    uint64_t lastUse_ = 0;
    bool inTransaction_ = false;
    std::vector<Undo> undo_;
  };
  // Writes the uses kept back into the eviction order, oldest first.
  void ApplyPendingTouches();

  Logger logger_;
  CacheVersion version_;
  TransactionalCounter<unsigned long> initializedPageCount_;
  std::unique_ptr<EvictionStrategyBase> eviction_;
  PendingTouches pendingTouches_;
  std::shared_ptr<KeyStore> pageIndex_;
  std::shared_ptr<CacheTransactionContext> transaction_;
  CacheResizeHelper* resizeHelper_ = nullptr;
  CachePageCountProvider* pageCountProvider_ = nullptr;
  bool opened_ = false;
};

}  // namespace BlockStore
