/*
 * Gives out page numbers from three sources in turn: the free records, the numbers not yet
 * initialized, and eviction. Touches are gathered in memory and reach the eviction strategy in
 * order of last use, before it evicts, deletes, locks or unlocks and at close. The initialized
 * count and the gathered touches are listeners of the cache transaction, so that they can follow
 * its commit or rollback along with the index records. The page-count provider has to be set
 * before an open, and the resize helper before New.
 */
#include "BlockStore/CacheStore/CacheAllocator.h"

#include <algorithm>
#include <string>
#include <vector>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/PageNumberWalk.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"

namespace BlockStore {

namespace R = CacheRecords;

namespace {

PageDescriptor FreshPage(uint64_t pageId) {
  PageDescriptor page;
  page.pageId = pageId;
  return page;
}

// Past this many pages with uses kept back, a Touch writes them: the set
// stays small however long reads go on without anything else.
constexpr size_t kMaxPendingTouches = 16384;

}  // namespace

// Saves what the page held before a change, nullopt standing for no pending use. Outside a
// transaction nothing is saved, as no rollback would read it.
void CacheAllocator::PendingTouches::Remember(uint64_t pageId) {
  if (!inTransaction_) {
    return;
  }
  const auto found = uses_.find(pageId);
  undo_.push_back(Undo{pageId, found == uses_.end() ? std::nullopt : std::optional<uint64_t>(found->second)});
}

void CacheAllocator::PendingTouches::Record(uint64_t pageId) {
  Remember(pageId);
  // The counter only grows, and a rollback does not set it back, so a later use has the higher
  // number. From a fresh counter, touching pages 7, 9, 7 leaves 9 with use 2 and 7 with use 3.
  uses_[pageId] = ++lastUse_;
}

std::vector<uint64_t> CacheAllocator::PendingTouches::Take() {
  std::vector<std::pair<uint64_t, uint64_t>> byUse;
  byUse.reserve(uses_.size());
  for (const auto& [pageId, use] : uses_) {
    byUse.emplace_back(use, pageId);
  }
  // Use numbers are unique, so the page number never decides the order. With page 9 at use 2 and
  // page 7 at use 3 the answer is 9, 7.
  std::sort(byUse.begin(), byUse.end());
  std::vector<uint64_t> pages;
  pages.reserve(byUse.size());
  for (const auto& [use, pageId] : byUse) {
    // The caller writes these uses into the eviction order. If the transaction is rolled back,
    // those writes are undone and the uses must be pending again.
    Remember(pageId);
    pages.push_back(pageId);
  }
  uses_.clear();
  return pages;
}

void CacheAllocator::PendingTouches::Clear() {
  for (const auto& [pageId, use] : uses_) {
    Remember(pageId);
  }
  uses_.clear();
}

void CacheAllocator::PendingTouches::OnBegin() {
  inTransaction_ = true;
  undo_.clear();
}

void CacheAllocator::PendingTouches::OnCommit() {
  inTransaction_ = false;
  undo_.clear();
}

void CacheAllocator::PendingTouches::OnRollback() {
  inTransaction_ = false;
  // Newest change first, so that the oldest saved value is the one that stays. A page without a
  // use that was touched twice first gets its first use back and is then erased.
  for (auto change = undo_.rbegin(); change != undo_.rend(); ++change) {
    if (change->use.has_value()) {
      uses_[change->pageId] = *change->use;
    } else {
      uses_.erase(change->pageId);
    }
  }
  undo_.clear();
}

void CacheAllocator::ApplyPendingTouches() {
  if (pendingTouches_.Size() == 0) {
    return;
  }
  for (uint64_t pageId : pendingTouches_.Take()) {
    eviction_->Touch(pageId);
  }
}

CacheAllocator::CacheAllocator(Parameters parameters)
    : logger_("DataCache.PageAllocator"),
      version_(parameters.version),
      eviction_(std::move(parameters.eviction)),
      pageIndex_(std::move(parameters.pageIndex)),
      transaction_(std::move(parameters.transaction)) {
  transaction_->AddListener(&initializedPageCount_);
  transaction_->AddListener(&pendingTouches_);
}

CacheAllocator::~CacheAllocator() {
  // The transaction context is shared and can outlive the allocator, so the addresses of both
  // members have to leave it here.
  transaction_->RemoveListener(&pendingTouches_);
  transaction_->RemoveListener(&initializedPageCount_);
}

void CacheAllocator::SetEvictionCallback(const EvictionStrategyBase::EvictionCallback& callback) {
  eviction_->SetEvictionCallback(callback);
}

bool CacheAllocator::ReadOrWriteVersion(CacheVersion* version) {
  const Tuple key = R::AllocatorVersionKey();
  if (pageIndex_->Exists(key.GetRange(), nullptr)) {
    MutableBuffer buffer;
    *version = R::DecodeAllocatorVersion(pageIndex_->Get(key.GetRange(), &buffer, nullptr));
    return false;
  }
  pageIndex_->Put(key.GetRange(), R::AllocatorVersionValue(*version).GetRange());
  return true;
}

CacheVersion CacheAllocator::Open(bool reset) {
  ORVIK_PROFILE_FUNCTION();
  if (opened_) {
    ORVIK_THROW(InvalidStateException("The cache allocator is already opened."));
  }
  CacheVersion version = version_;
  const bool fresh = ReadOrWriteVersion(&version);
  const bool wipe = reset || fresh;
  pendingTouches_.Clear();
  eviction_->Open(wipe);
  // After a wipe no page counts as handed out, and New starts again at page 0.
  initializedPageCount_.value = wipe ? 0 : CalculateInitializedPages();
  ORVIK_LOG_INFO(logger_, "Opening CacheAllocator with reset="
                              << (wipe ? 1 : 0) << " freePageCount=" << GetFreePageCount() << " maxPageCount="
                              << MaxPageCount() << " initializedPageCount=" << initializedPageCount_.value);
  // Set last, so that an open that throws leaves the allocator closed. OpenForRecovery relies on
  // this to tell a failed open from one refused because the allocator was already open.
  opened_ = true;
  return version;
}

uint64_t CacheAllocator::CalculateInitializedPages() {
  auto highestFree = pageIndex_->GetReverseIterator(R::FreePageRange(), nullptr);
  const uint64_t lastFreePageId =
      highestFree->IsValid() ? R::DecodeFreePageId(highestFree->Key()) : PageDescriptor::kNoPage;
  const uint64_t lastUsedPageId = eviction_->GetLastUsedPageId();
  const uint64_t maxPageCount = MaxPageCount();
  // A page handed out is either free or in use, so the higher of the two last numbers marks the
  // end. With page 11 the highest free one, page 7 the last used one and a store of 100 pages, the
  // result is 12. The cap keeps records beyond the store's end from counting.
  const uint64_t result = std::min(std::max(lastUsedPageId + 1, lastFreePageId + 1), maxPageCount);
  ORVIK_LOG_INFO(logger_, "Calculated initializedPages=" << result << " based on lastFreePageId=" << lastFreePageId
                                                         << " and lastUsedPageId=" << lastUsedPageId
                                                         << " and total page count " << maxPageCount);
  return result;
}

std::pair<CacheVersion, CacheAllocator::RecoveryVisitor> CacheAllocator::OpenForRecovery() {
  CacheVersion version = 1;
  ExecuteGuarded([&] { version = Open(false); },
                 [&](const std::string& /*failure*/) {
                   // Open also throws when the allocator is in use already. Its running state must
                   // not be rebuilt then, so the error is raised again.
                   if (opened_) {
                     ORVIK_THROW(InvalidStateException("The cache allocator is already opened."));
                   }
                   ORVIK_LOG_WARNING(logger_, "Allocator ReOpen failed. Doing a thorough recovery for "
                                                  << MaxPageCount() << " pages.");
                   version = RecoverState(MaxPageCount());
                   opened_ = true;
                 },
                 ExceptionDetails::Level::Detailed);
  // The visitor holds a plain pointer to this allocator and must not be called after it is gone.
  return {version, [this](const PageDescriptor& page, bool dirty) { return CheckRecoveredPage(page, dirty); }};
}

CacheVersion CacheAllocator::RecoverState(uint64_t pageCount) {
  pendingTouches_.Clear();
  // The strategy hands back page numbers while it rebuilds its state. Those inside the store that
  // have no free record yet get one.
  eviction_->OpenForRecovery(pageCount, [this](uint64_t pageId) {
    const Tuple key = R::FreePageKey(pageId);
    if (pageId < MaxPageCount() && !pageIndex_->Exists(key.GetRange(), nullptr)) {
      pageIndex_->Put(key.GetRange(), MemRange());
    }
  });
  // Has to follow the rebuilding above, since the count is derived from the free records and the
  // last used page.
  initializedPageCount_.value = CalculateInitializedPages();
  CacheVersion version = 1;
  ReadOrWriteVersion(&version);
  return version;
}

bool CacheAllocator::CheckRecoveredPage(const PageDescriptor& page, bool dirty) {
  if (pageIndex_->Exists(R::FreePageKey(page.pageId).GetRange(), nullptr)) {
    ORVIK_LOG_WARNING(logger_, "Allocator knows page " << page.pageId << " as free");
    return false;
  }
  if (!pageIndex_->Exists(R::PageSequenceKey(page.pageId).GetRange(), nullptr)) {
    ORVIK_LOG_WARNING(logger_, "Page " << page.pageId << " has no place in the eviction order");
    return false;
  }
  // A page may be evictable only when it is clean and unpinned. A dirty page open to eviction
  // fails the check, and so does a clean, unpinned one that is locked.
  const bool expected = !dirty && !page.pinned;
  if (expected == eviction_->IsEvictable(page.pageId)) {
    return true;
  }
  ORVIK_LOG_WARNING(logger_, "Locked state " << (expected ? 1 : 0) << " for page " << page.pageId
                                             << " disagrees with the allocator");
  return false;
}

void CacheAllocator::Close() {
  ORVIK_PROFILE_FUNCTION();
  if (!opened_) {
    return;
  }
  // The touches live only in memory and would be missing from the eviction order at the next open.
  ApplyPendingTouches();
  eviction_->Close();
  ORVIK_LOG_INFO(logger_, "Closing CacheAllocator with initializedPageCount="
                              << initializedPageCount_.value << ", maxPageCount=" << MaxPageCount());
  opened_ = false;
}

void CacheAllocator::Shrink(uint64_t newMaxPageCount) {
  if (!opened_) {
    ORVIK_THROW(InvalidStateException("Cache allocator not opened."));
  }
  const uint64_t maxPageCount = MaxPageCount();
  // The store's size belongs to the page-count provider. This only clears the page numbers a
  // smaller store would lack, and an equal or larger size needs nothing.
  if (newMaxPageCount < maxPageCount) {
    Trim(maxPageCount - newMaxPageCount);
  }
}

void CacheAllocator::Trim(uint64_t count) {
  const uint64_t neverUsed = MaxPageCount() - initializedPageCount_.value;
  if (neverUsed >= count) {
    return;
  }
  // Never-used numbers at the top cost nothing to give up. With 100 pages, 90 of them initialized,
  // and 25 to trim, 10 were never used, so free pages 89 down to 75 must go and the initialized
  // count becomes 75.
  const uint64_t toRemove = count - neverUsed;
  // Cannot wrap: with no initialized page the whole store is never used, and the return above was
  // taken.
  uint64_t expected = initializedPageCount_.value - 1;
  uint64_t removed = 0;
  {
    auto walk = pageIndex_->GetReverseIterator(R::FreePageRange(), nullptr);
    for (; removed < toRemove && walk->IsValid(); walk->MoveNext()) {
      const uint64_t pageId = R::DecodeFreePageId(walk->Key());
      // The removed pages must form an unbroken block at the top. A gap means that a page there is
      // not free, and cutting the store below it would lose what it holds.
      if (pageId != expected) {
        ORVIK_THROW(InvalidStateException("Expected page id is not on the free list"), expected, pageId);
      }
      pageIndex_->Delete(walk->Key());
      ++removed;
      expected = pageId - 1;
    }
  }
  if (removed < toRemove) {
    ORVIK_THROW(InvalidStateException("There were not enough pages on the free list"), removed, toRemove);
  }
  initializedPageCount_.value -= removed;
  ORVIK_LOG_DEBUG(logger_, "Free pages removed: " << removed);
}

// With 10 pages wanted, 3 free and 4 never used, the remaining 3 are asked of eviction. The answer
// is shorter than count when the strategy gives up fewer, so the caller has to check its size.
PageDescriptors CacheAllocator::New(uint64_t count) {
  ORVIK_PROFILE_FUNCTION();
  const uint64_t maxPageCount = MaxPageCount();
  if (maxPageCount < count) {
    ORVIK_THROW(InvalidArgumentException("Too many pages requested"), count, maxPageCount);
  }
  PageDescriptors pages;
  if (count == 0) {
    return pages;
  }
  if (initializedPageCount_.value != 0) {
    // Keys are collected before they are deleted: the walk must not depend on
    // how the store beneath treats changes made under a running iteration.
    std::vector<uint64_t> taken;
    auto walk = pageIndex_->GetIterator(R::FreePageRangeTo(initializedPageCount_.value - 1), nullptr);
    for (; taken.size() < count && walk->IsValid(); walk->MoveNext()) {
      taken.push_back(R::DecodeFreePageId(walk->Key()));
    }
    walk.reset();
    for (uint64_t pageId : taken) {
      pageIndex_->Delete(R::FreePageKey(pageId).GetRange());
      pages.push_back(FreshPage(pageId));
    }
  }
  if (pages.size() < count) {
    // Growth is requested as soon as the free list runs short, not only once the store is full.
    // This call goes on with the page count it read at the start.
    if (resizeHelper_->IsResizeNeeded(initializedPageCount_.value, maxPageCount, nullptr)) {
      resizeHelper_->ScheduleResize(false);
    }
    if (initializedPageCount_.value < maxPageCount) {
      // With 98 of 100 pages initialized and 5 still wanted, the end is 100: pages 98 and 99 are
      // taken and 3 are left to eviction.
      const uint64_t end = std::min<uint64_t>(maxPageCount, initializedPageCount_.value + (count - pages.size()));
      for (uint64_t pageId = initializedPageCount_.value; pageId < end; ++pageId) {
        pages.push_back(FreshPage(pageId));
      }
      initializedPageCount_.value = end;
    }
  }
  // Eviction chooses by the stored order. Without the touches kept back, pages read a moment ago
  // would still look old and could be given up.
  ApplyPendingTouches();
  PageDescriptors evicted;
  if (pages.size() < count) {
    evicted = eviction_->EvictPages(count - pages.size());
    // Evicted pages are not added below like the others. The recorded touch makes them recently
    // used again once it is applied.
    Touch(evicted);
  }
  // Added only after the eviction, so that this call cannot evict the pages it is about to hand
  // out.
  for (const PageDescriptor& page : pages) {
    eviction_->Add(page.pageId);
  }
  pages.insert(pages.end(), evicted.begin(), evicted.end());
  return pages;
}

void CacheAllocator::Touch(const PageDescriptors& pages) {
  ORVIK_PROFILE_FUNCTION();
  for (const PageDescriptor& page : pages) {
    pendingTouches_.Record(page.pageId);
  }
  // Checked after the whole list, so one long list can exceed the limit before it is written:
  // 16384 pending pages stay in memory, 16385 are applied.
  if (pendingTouches_.Size() > kMaxPendingTouches) {
    ApplyPendingTouches();
  }
}

uint64_t CacheAllocator::Delete(const PageDescriptors& pages) {
  ORVIK_PROFILE_FUNCTION();
  // A touch left pending for a deleted page would later reach the strategy for a page that has no
  // place in its order.
  ApplyPendingTouches();
  uint64_t locked = 0;
  for (const PageDescriptor& page : pages) {
    // A locked page is freed like the others and only adds to the count.
    if (!eviction_->Delete(page.pageId)) {
      ++locked;
    }
    pageIndex_->Put(R::FreePageKey(page.pageId).GetRange(), MemRange());
  }
  return locked;
}

void CacheAllocator::DeleteDropped(const PageDescriptors& pages) {
  // Only damage leaves a page without its place in the eviction order, and
  // only the recovery drops such pages: the eviction strategy would fail to
  // remove one, so it only goes back to the free list.
  PageDescriptors ordered;
  for (const PageDescriptor& page : pages) {
    if (pageIndex_->Exists(R::PageSequenceKey(page.pageId).GetRange(), nullptr)) {
      ordered.push_back(page);
    } else {
      pageIndex_->Put(R::FreePageKey(page.pageId).GetRange(), MemRange());
    }
  }
  Delete(ordered);
}

uint64_t CacheAllocator::Lock(const PageDescriptors& pages) {
  ORVIK_PROFILE_FUNCTION();
  ApplyPendingTouches();
  return eviction_->Lock(PageIdsOf(pages));
}

void CacheAllocator::Unlock(const PageDescriptors& pages) {
  ApplyPendingTouches();
  for (const PageDescriptor& page : pages) {
    eviction_->Unlock(page.pageId);
  }
}

uint64_t CacheAllocator::GetLastUsedPageId() { return eviction_->GetLastUsedPageId(); }

uint64_t CacheAllocator::GetFreePageCount() {
  // Never-used pages count as free too: 100 pages with 5 locked and 60 evictable leave 35, whether
  // or not free records exist for them.
  return MaxPageCount() - GetLockedPageCount() - GetEvictablePageCount();
}

void CacheAllocator::Upgrade(uint32_t oldVersion) {
  pageIndex_->Put(R::AllocatorVersionKey().GetRange(), R::AllocatorVersionValue(version_).GetRange());
  if (oldVersion > 2) {
    return;
  }
  // Free pages above the last used one become never-used numbers again. With page 7 the last used
  // and 3, 9 and 11 free, the walk from the top drops 11 and 9, stops at 3, and the initialized
  // count becomes 8.
  const uint64_t lastUsed = GetLastUsedPageId();
  std::vector<uint64_t> dropped;
  {
    auto walk = pageIndex_->GetReverseIterator(R::FreePageRange(), nullptr);
    for (; walk->IsValid(); walk->MoveNext()) {
      const uint64_t pageId = R::DecodeFreePageId(walk->Key());
      if (pageId <= lastUsed) {
        break;
      }
      dropped.push_back(pageId);
    }
  }
  for (uint64_t pageId : dropped) {
    pageIndex_->Delete(R::FreePageKey(pageId).GetRange());
  }
  initializedPageCount_.value = CalculateInitializedPages();
}

}  // namespace BlockStore
