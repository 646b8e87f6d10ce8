// The page index of the data cache: which block of which object each page
// holds, which pages are dirty and since when, which are pinned, and the
// totals of dirty bytes, cached bytes and pinned pages. Every record lives
// in the cache's transaction key store and every total is a transactional
// counter, so a cache transaction changes both together or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "BlockStore/CacheStore/ModTimeProvider.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyStore.h"

namespace BlockStore {

/// Told when an object gets its first dirty page and when it loses its last.
class CacheObserver {
 public:
  virtual ~CacheObserver() = default;
  virtual void OnFileDirty(const FileId& objectId) = 0;
  virtual void OnFileClean(const FileId& objectId) = 0;
  virtual void OnFileInvalidated(const FileId& objectId) = 0;
  virtual void RepinAll() = 0;
};

/// Throws InvalidStateException "Mapper found inconsistency between physical
/// and page layouts. " with both pages unless object, snapshot, block, page
/// and stored bytes agree.
void CheckEqualPages(const PageDescriptor& a, const PageDescriptor& b);

/// The position of a batched unpin walk: the last record it visited.
struct PagePosition {
  FileId objectId;
  uint32_t blockId = 0;
};

/// What DropDamagedRecords found and took out of the index.
struct DamagedRecordSweep {
  /// Records deleted as damaged: no record of their family, or an object
  /// or order record that names what no other record confirms.
  uint64_t damagedRecords = 0;
  /// Pages dropped with all their records: those whose records were
  /// damaged or did not agree; a dirty one carries its time.
  PageDescriptors droppedPages;
  /// A record the whole index depends on (its marker, the allocator's
  /// version, the cache id) was damaged, or is missing while the index
  /// lists pages: nothing of it can be trusted, and droppedPages lists
  /// every dirty page it held.
  bool indexLost = false;

  bool Changed() const { return damagedRecords != 0 || !droppedPages.empty(); }
};

/// Owner actor only: no locks.
class CacheMapper : public ModTimeProviderBase {
 public:
  using PageObserver = std::function<void(const PageDescriptor&)>;
  using PinnedPageObserver = std::function<void(const PageDescriptor&, bool dirty)>;
  /// False stops a traversal.
  using PageVisitor = std::function<bool(const PageDescriptor&)>;
  /// True has the page unmapped.
  using TryUnmapHandler = std::function<bool(const PageDescriptor&)>;
  using CleanedPagesObserver = std::function<void(const std::vector<uint64_t>&)>;

  struct TryUnmapResult {
    uint64_t reclaimedPages = 0;
    uint64_t unmappedPinnedPages = 0;
    uint64_t stopPageId = PageDescriptor::kNoPage;
  };

  /// Registers the three totals with the transaction context. The observer
  /// (not owned, may be null) must outlive the mapper. Modification times
  /// follow `clock` (nanoseconds of a steady clock).
  CacheMapper(std::shared_ptr<KeyStore> keyStore, std::shared_ptr<CacheTransactionContext> context,
              CacheObserver* observer, std::function<uint64_t()> clock = &SteadyClockNanoseconds);
  ~CacheMapper() override;

  CacheMapper(const CacheMapper&) = delete;
  CacheMapper& operator=(const CacheMapper&) = delete;

  /// The next modification time, above every stored one.
  uint64_t GetModTime() override;
  void SetCleanedPagesObserver(const CleanedPagesObserver& observer) { cleanedPagesObserver_ = observer; }

  /// Opens the index: a new index or a reset deletes every page record and
  /// starts the totals and times at 0; otherwise the totals saved at the last
  /// Close are read (pinned pages only above format version 3) and removed,
  /// and times continue above the newest dirty page. A missing saved total
  /// throws the key store's std::out_of_range (an unclean stop) before
  /// anything changes; an open mapper throws InvalidStateException
  /// "CacheMapper is already opened.".
  void Open(bool reset, const uint32_t& formatVersion);
  /// Open without reset; when that fails (an unclean stop left no saved
  /// totals), rebuilds the totals and the newest modification time from the
  /// records, checking that every page's records agree (InvalidStateException
  /// otherwise, the mapper left closed). Run it inside a cache transaction.
  void OpenForRecovery(const uint32_t& formatVersion);
  /// Consistent: true when a page is fine.
  using PageCheck = std::function<bool(const PageDescriptor&, bool dirty)>;
  /// Walks every page, dirty ones with their time: a page whose dirty
  /// records disagree, or that the check refuses, goes to onInconsistent,
  /// which removes it (RemoveInconsistentPage).
  void VerifyPages(const PageCheck& check, const PageObserver& onInconsistent);
  /// Before an open (closed mapper) of an index that may come from a
  /// damaged file, inside a cache transaction: deletes every record that is
  /// no record of its family (CacheRecords::IsIntactRecord), then drops the
  /// pages whose records no longer agree (an object record and a page
  /// record naming each other, a dirty record with both its order records),
  /// and the order and object records that name no such page. When it
  /// changed anything, the totals saved at the last close are deleted too,
  /// so that the open goes through recovery. Reads only through the store;
  /// its exceptions leave.
  DamagedRecordSweep DropDamagedRecords();
  /// Saves the totals; nothing when not opened.
  void Close();
  bool IsOpened() const { return opened_; }

  // ---- Mapping, lookup and unmapping -----------------------------------------
  /// The mapped pages of blocks [first, end), in block order.
  PageDescriptors GetPages(const ExtendedObjectId& object, const BlockInterval& interval) const;
  /// Saves each descriptor (each names its own object, so `object` is not
  /// used); no total changes.
  void MapPages(const ExtendedObjectId& object, const PageDescriptors& pages);
  /// New stored sizes: the totals change by the difference to the stored
  /// size the index holds; the index's pin state is kept.
  void UpdateStoredSize(const ExtendedObjectId& object, const PageDescriptors& pages);
  void UpdatePageVersion(const PageDescriptor& page);
  /// Drops one page with its dirty records and counts.
  void RemoveInconsistentPage(const PageDescriptor& page);
  /// Unmaps every page of [first, end), telling the observer of each.
  void UnmapPages(const ExtendedObjectId& object, const BlockInterval& interval, const PageObserver& observer);
  /// Unmaps the pages of [first, end) that the handler accepts (they carry
  /// their dirty time), with their dirty records and counts.
  void TryUnmapPages(const ExtendedObjectId& object, const BlockInterval& interval, const TryUnmapHandler& handler);
  /// Unmaps the clean, unpinned pages the handler accepts; answers how many.
  uint64_t UnmapAllEvictable(const TryUnmapHandler& handler);
  /// Frees pages from the highest page number down, at most sectionSize
  /// page numbers, stopping at a dirty page or one the handler keeps.
  TryUnmapResult TryUnmapSection(uint64_t sectionSize, const TryUnmapHandler& handler);
  /// The page record of a number; a descriptor without a page when none.
  PageDescriptor LookupPage(uint64_t pageId) const;
  /// LookupPage of each number, in the order given. Numbers that lie close
  /// together (as the pages of one read mostly do) are read in one walk over
  /// their page records, the others one by one.
  PageDescriptors LookupPages(const std::vector<uint64_t>& pageIds) const;
  /// Grows with every change of page records made through the mapper (the
  /// mapper is their only writer), one later rolled back included: a caller
  /// that finds the same number before and after a wait knows that no page
  /// record changed meanwhile, without looking each page up again.
  uint64_t GetPageRecordChanges() const { return pageRecordChanges_; }

  // ---- Dirty pages -----------------------------------------------------------
  /// Every page the dirty records name, each with its time and what its page
  /// record says; opened or not, so that a reset can name what it loses.
  PageDescriptors ListDirtyPages() const;
  bool IsDirty(uint64_t pageId) const;
  /// 0 for a clean page.
  uint64_t GetDirtyTime(uint64_t pageId) const;
  /// GetDirtyTime of each number, in the order given; numbers that lie
  /// close together are read in one walk over their dirty records.
  std::vector<uint64_t> DirtyTimes(const std::vector<uint64_t>& pageIds) const;
  bool HasDirtyPages(const FileId& objectId) const;
  /// Records the pages as dirty under the modTime each carries; answers how
  /// many were clean.
  uint64_t MarkPagesDirty(const PageDescriptors& pages);
  /// Removes the dirty records under the modTime each carries; a failure of
  /// one page is logged and the next follows.
  void MarkPagesClean(const PageDescriptors& pages);
  /// Dirty pages of page numbers [first, end) in ascending order.
  void TraverseDirtyPages(const PageVisitor& visitor, uint64_t firstPageId, uint64_t endPageId) const;
  /// Dirty pages from (startTime, startPageId) to every page of endTime - 1.
  void TraverseDirtyPagesByTime(const PageVisitor& visitor, uint64_t startTime, uint64_t startPageId,
                                uint64_t endTime) const;
  /// The same over one object's dirty pages.
  void TraverseObjectDirtyPages(const PageVisitor& visitor, const FileId& objectId, uint64_t startTime,
                                uint64_t startPageId, uint64_t endTime) const;
  /// The newest dirty page of each dirty object, by object.
  void TraverseDirtyObjects(const PageObserver& observer) const;
  /// The newest dirty page of an object (with its time), or no page.
  PageDescriptor GetLatestDirtyPage(const FileId& objectId) const;

  // ---- Pinning ---------------------------------------------------------------
  /// Pins the pages not given as pinned; answers how many.
  uint64_t PinPages(const PageDescriptors& pages);
  /// Unpins the live pages of an object, telling the observer of each.
  void UnpinPages(const FileId& objectId, const PinnedPageObserver& observer);
  /// Unpins live pages of all objects from the position, visiting at most
  /// maxPages records; answers maxPages + 1 when records remain, else the
  /// number visited.
  uint64_t UnpinAllPages(PagePosition& from, uint64_t maxPages, const PinnedPageObserver& observer);
  /// The pinned pages of an object.
  uint64_t GetPinnedPages(const ExtendedObjectId& object) const;

  int64_t GetDirtyBytes() const { return dirtyBytes_.value; }
  int64_t GetCachedBytes() const { return cachedBytes_.value; }
  uint64_t GetPinnedPageCount() const { return pinnedPages_.value; }
  /// Nothing to do for the format upgrade of the cache.
  void Upgrade() {}

 private:
  void SavePageDescriptor(const PageDescriptor& page);
  // SavePageDescriptor, leaving out a record that holds these bytes already;
  // whether the page record does is looked up unless the caller knows.
  void SaveChangedPageDescriptor(const PageDescriptor& page, std::optional<bool> pageRecordHeld = std::nullopt);
  void RemovePageRecords(const PageDescriptor& page);
  // Removes the dirty records and tells the observers.
  void RemoveDirtyRecords(const PageDescriptor& page, uint64_t modTime);
  uint64_t UnpinWalk(PagePosition& position, bool allObjects, uint64_t maxPages, const PinnedPageObserver& observer);
  void TraverseOrder(const KeyRange& range, const PageVisitor& visitor) const;
  void Recover();
  void ValidatePhysicalLayout();
  void RecoverDirtyPages();

  Logger logger_;
  std::function<uint64_t()> clock_;
  TransactionalCounter<long> dirtyBytes_;
  TransactionalCounter<long> cachedBytes_;
  TransactionalCounter<unsigned long> pinnedPages_;
  std::unique_ptr<ModTimeProvider> modTimes_;
  std::shared_ptr<KeyStore> keyStore_;
  std::shared_ptr<CacheTransactionContext> context_;
  CacheObserver* observer_;
  CleanedPagesObserver cleanedPagesObserver_;
  bool opened_ = false;
  uint64_t pageRecordChanges_ = 0;
  // The key of a look-up of one record (GetPages of one block, LookupPage),
  // built into one buffer kept from look-up to look-up: every cached read
  // makes both. Used only while its look-up runs, which calls no other.
  mutable Tuple lookupKey_;
};

}  // namespace BlockStore
