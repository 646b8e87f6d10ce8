// Which pages in use the data cache may take back, and in which order: every
// page in use is locked (never taken) or evictable, and the evictable ones are
// ordered by a sequence number that grows with every use, so the smallest is
// the least recently used. Both directions (page to sequence, sequence to
// page) are page index records; only three totals live in memory, stored in
// the index between a close and the next open, so that an open finding none
// knows the process stopped uncleanly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyStore.h"

namespace BlockStore {

/// What the page allocator asks of its eviction strategy. Every operation
/// that reads a page's record needs the page to be in use: a missing record
/// fails with the key store's read error.
class EvictionStrategyBase {
 public:
  /// Answers whether a page may be taken.
  using EvictionCallback = std::function<bool(uint64_t pageId)>;
  using FreePageObserver = std::function<void(uint64_t pageId)>;

  virtual ~EvictionStrategyBase() = default;
  virtual void Open(bool reset) = 0;
  virtual void OpenForRecovery(uint64_t pageCount, const FreePageObserver& onFreePage) = 0;
  virtual void Close() = 0;
  virtual void SetEvictionCallback(EvictionCallback callback) = 0;
  virtual void Add(uint64_t pageId) = 0;
  virtual void Touch(uint64_t pageId) = 0;
  virtual bool Delete(uint64_t pageId) = 0;
  virtual PageDescriptors EvictPages(uint64_t count) = 0;
  virtual bool IsEvictable(uint64_t pageId) = 0;
  virtual bool Lock(uint64_t pageId) = 0;
  /// Lock of each number in turn; answers how many were not locked already.
  virtual uint64_t Lock(const std::vector<uint64_t>& pageIds) = 0;
  virtual void Unlock(uint64_t pageId) = 0;
  virtual uint64_t GetLockedCount() = 0;
  virtual uint64_t GetEvictableCount() = 0;
  /// The highest page id in use; PageDescriptor::kNoPage when none is.
  virtual uint64_t GetLastUsedPageId() = 0;
};

/// Owner actor only: no locks. Every changing call runs inside a cache
/// transaction, which covers its records and its totals.
class LRUEviction : public EvictionStrategyBase {
 public:
  /// Registers the totals with the transaction context.
  LRUEviction(std::shared_ptr<KeyStore> pageIndex, std::shared_ptr<CacheTransactionContext> context);
  ~LRUEviction() override;

  LRUEviction(const LRUEviction&) = delete;
  LRUEviction& operator=(const LRUEviction&) = delete;

  /// Reset deletes every record of the order; otherwise the totals stored by
  /// Close are loaded (a missing one fails with the read error; a sequence
  /// record above the stored last sequence with InvalidStateException "The
  /// stored biggest eviction sequence number is not correct") and checked
  /// against the records: each record of one family must be paired with its
  /// counterpart and the counts must be the totals, else
  /// InvalidStateException. Either way the stored totals are deleted.
  void Open(bool reset) override;
  /// Open without reset; when that fails, rebuilds the totals from the
  /// records, deleting each record that names a page at or above pageCount
  /// or disagrees with its counterpart, and reports that record's page.
  void OpenForRecovery(uint64_t pageCount, const FreePageObserver& onFreePage) override;
  /// Stores the totals.
  void Close() override;
  void SetEvictionCallback(EvictionCallback callback) override;
  /// The page becomes evictable and most recently used.
  void Add(uint64_t pageId) override;
  /// An evictable page becomes most recently used; a locked one stays.
  void Touch(uint64_t pageId) override;
  /// True when the page was evictable, false when locked.
  bool Delete(uint64_t pageId) override;
  /// Up to count of the least recently used pages that the callback accepts
  /// (all when none is set), oldest first. Every page looked at, taken or
  /// refused, becomes most recently used; taken pages stay evictable.
  PageDescriptors EvictPages(uint64_t count) override;
  bool IsEvictable(uint64_t pageId) override;
  /// False when the page was locked already.
  bool Lock(uint64_t pageId) override;
  /// Reads the pages' sequences in one walk when their numbers lie close
  /// together (see WalkPageNumbers), else one by one.
  uint64_t Lock(const std::vector<uint64_t>& pageIds) override;
  /// A locked page becomes evictable and most recently used; an evictable
  /// one only becomes most recently used.
  void Unlock(uint64_t pageId) override;
  uint64_t GetLockedCount() override { return lockedCount_.value; }
  uint64_t GetEvictableCount() override { return evictableCount_.value; }
  uint64_t GetLastUsedPageId() override;

 private:
  uint64_t ReadSequence(uint64_t pageId) const;
  // Lock of a page whose sequence has been read.
  bool LockRead(uint64_t pageId, uint64_t sequence);
  void Recover(uint64_t pageCount, const FreePageObserver& onFreePage);

  Logger logger_;
  EvictionCallback callback_;
  TransactionalCounter<unsigned long> lockedCount_;
  TransactionalCounter<unsigned long> evictableCount_;
  TransactionalCounter<unsigned long> lastUsedSequence_;
  std::shared_ptr<KeyStore> pageIndex_;
  std::shared_ptr<CacheTransactionContext> context_;
};

}  // namespace BlockStore
