/*
 * Writes a run of consecutive blocks into cache pages, with one metadata transaction before the
 * data write and another after it. AwaitExecute sets the order: front-end lock if asked for, page
 * reservation, mapping transaction, back-end lock, store write, metadata transaction. Page lists
 * carry the state between the steps: a page moves from the pages to write into the saved pages
 * once its write is done, and what is left of the new pages after a failure is unmapped. The
 * reservation count and the outcome are members because the destructor settles what the run did
 * not use up.
 */
#include "BlockStore/DataCache/UpdateRequest.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>

#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheStoreBase.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/PagesInUseGuard.h"
#include "BlockStore/DataCache/PageTable.h"
#include "BlockStore/DataCache/RequestTrace.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"

namespace BlockStore {

namespace {

constexpr const char* kExecuteSignature = "UpdateOutcome BlockStore::UpdateRequest::AwaitExecute()";

std::atomic<uint64_t> executeTraces{0};

// A block without an allocated buffer, or whose aux attributes have no "tag" entry, gives an empty
// string rather than an error. PreparePages stores the result as the page's checksum.
std::string TagOf(const Block& block) {
  if (!block.buffer.IsAllocated()) {
    return {};
  }
  const AuxData attributes = block.ParseAuxAttributes();
  const auto tag = attributes.find("tag");
  return tag == attributes.end() ? std::string() : tag->second;
}

}  // namespace

// Keeps the caller's block pointer without copying the array, so the blocks must outlive the
// request.
UpdateRequest::UpdateRequest(CacheBase* cache, const UpdateParams& params)
    : cache_(cache),
      objectId_(params.objectId),
      blocks_(params.blocks),
      blockCount_(params.blockCount),
      truncation_(params.truncation),
      pin_(params.pin),
      lockFrontend_(params.lockFrontend) {
  // Only the first and last index are read, so the range is right only for consecutive blocks:
  // indices 5, 6 and 7 give [5, 8). Without blocks the range keeps its default value and blocks_
  // is not touched.
  if (blockCount_ != 0) {
    range_ = BlockInterval{blocks_[0].index, blocks_[blockCount_ - 1].index + 1};
  }
}

UpdateRequest::~UpdateRequest() {
  try {
    // Holds what UpdatePagesMetadata did not subtract: with 4 pages reserved and 3 locked, 1 goes
    // back here. After an early failure it is the whole reservation.
    cache_->ReleasePages(std::exchange(reservedPages_, 0));
    if (outcome_.newlyPinned != 0) {
      cache_->FailShrinkIfPinned();
    }
  } catch (...) {
    // A destructor lets nothing out; the pools report their own failures.
  }
}

// The guards are locals and end in reverse order of their declaration: the back-end lock goes
// first, then the pages-in-use guard, and the front-end lock last.
UpdateOutcome UpdateRequest::AwaitExecute() {
  static std::atomic<Profiler*> profiler{nullptr};
  ProfileScope profile(profiler, kExecuteSignature);
  // A request without blocks may carry a null pointer, so blocks_[0] is read only when there is
  // one.
  const uint64_t firstRawSize = blockCount_ == 0 ? 0 : blocks_[0].buffer.GetRawBuffer().Size();
  const RequestTrace trace(cache_->GetEventTracer(), executeTraces, kExecuteSignature,
                           TupleElement(static_cast<const Version&>(objectId_)), range_.first, range_.end,
                           static_cast<uint8_t>(pin_), firstRawSize);
  const ExtendedObjectId xid = Xid();
  // Declared outside the condition so that the lock, when taken, is held until the method returns
  // and not just to the end of the if block.
  std::unique_ptr<AwaitableBlockRangeGuard> frontend;
  if (lockFrontend_) {
    frontend = std::make_unique<AwaitableBlockRangeGuard>(cache_->LockFrontend(xid, range_));
  }
  // Can suspend the actor, so it comes before the read scope and the transaction are opened:
  // neither stays open over the wait for free pages.
  ReservePages();
  // Held in an optional so that it can be closed by hand before the next wait instead of at the
  // end of the method.
  std::optional<TransactionKeyStore::ReadScope> reads(std::in_place, cache_->GetPageIndexStore());
  TransactionScope scope(cache_->GetTransaction());
  PageDescriptors pages = cache_->GetMapper().GetPages(xid, range_);
  PagesInUseGuard inUse(cache_->GetPagesInUse());
  for (const PageDescriptor& page : pages) {
    inUse.Add(page);
  }
  // From here on entry i of pages must be the page of blocks_[i], since the later steps pair the
  // two lists by position. The returned list is what a failed write has to undo.
  PageDescriptors newPages = cache_->AddMissingPages(xid, &pages, range_, &inUse);
  // Both the transaction and the read view end before the waits for the back-end lock and the page
  // writes.
  scope.Commit();
  reads.reset();
  ORVIK_DEBUG_POINT("Cache.UpdateRequest.mappedButNotUpdated");
  const AwaitableBlockRangeGuard backend = cache_->LockBackend(xid, range_);
  PageDescriptors savedPages;
  std::exception_ptr failure;
  try {
    AwaitStoreBlocks(pages, savedPages, newPages, SavePolicy::Sequential);
  } catch (...) {
    failure = std::current_exception();
  }
  // The clean-up runs outside the handler: nothing that might park this
  // call runs while an exception is being handled.
  if (failure) {
    // With blocks 5, 6 and 7 where the write of 7 failed, the pages of 5 and 6 are recorded here.
    // The page of 7 is unmapped below if this request mapped it. Each step has its own try block,
    // so an error in the first does not skip the second.
    try {
      UpdatePagesMetadata(savedPages);
    } catch (...) {
      // The write's own error is the one the caller must get.
    }
    try {
      DiscardUnwrittenPages(newPages, ExceptionToString(failure, "", ExceptionDetails::Level::Detailed));
    } catch (...) {
      // Likewise: the pages left mapped hold no data of this write, and a
      // read meets them as pages whose tag does not match.
    }
    std::rethrow_exception(failure);
  }
  // Unlike on the failure path, an error of the metadata update reaches the caller from here.
  UpdatePagesMetadata(savedPages);
  ORVIK_LOG_TRACE(cache_->GetLogger(), "Cache update: " << objectId_ << "->"
                                                        << "(" << range_.first << ", " << range_.end << ")");
  // Returns a copy; the destructor still reads newlyPinned from the member afterwards.
  return outcome_;
}

void UpdateRequest::ReservePages() {
  static std::atomic<Profiler*> profiler{nullptr};
  ProfileScope profile(profiler, "void BlockStore::UpdateRequest::ReservePages()");
  if (pin_) {
    // A non-zero result counts as success for the whole range. Zero lets the write go on unpinned
    // through the ordinary reservation below, and for a range [5, 8) adds 3 to failedPins.
    reservedPages_ = cache_->TryReserveAvailablePages(range_);
    if (reservedPages_ != 0) {
      outcome_.pinned = true;
      return;
    }
    const uint64_t count = range_.Size();
    ORVIK_LOG_TRACE(cache_->GetLogger(), "Failed to pin " << count << " pages when updating " << objectId_);
    outcome_.failedPins += count;
  }
  reservedPages_ = cache_->AwaitReserveWritePages(range_);
}

void UpdateRequest::AwaitStoreBlocks(PageDescriptors& pages, PageDescriptors& savedPages, PageDescriptors& newPages,
                                     SavePolicy policy) {
  static std::atomic<Profiler*> profiler{nullptr};
  ProfileScope profile(profiler,
                       "void BlockStore::UpdateRequest::AwaitStoreBlocks(BlockStore::PageDescriptors&, "
                       "BlockStore::PageDescriptors&, BlockStore::PageDescriptors&, BlockStore::SavePolicy)");
  // Must come before the writes: PagesSaved adds up dataBytes and moves the descriptors on to the
  // metadata update, which needs the sizes and the checksum filled in.
  PreparePages(pages);
  if (policy == SavePolicy::Concurrent) {
    SavePagesAsync(pages, savedPages, newPages);
  } else {
    SavePages(pages, savedPages, newPages);
  }
  ORVIK_DEBUG_POINT("Cache.UpdateRequest.updatedInStoreButNotInLMDB");
}

void UpdateRequest::PreparePages(PageDescriptors& pages) {
  for (size_t i = 0; i < blockCount_ && i < pages.size(); ++i) {
    const Block& block = blocks_[i];
    PageDescriptor& page = pages[i];
    page.dataBytes = block.buffer.Size();
    // Throws when the raw size does not fit 32 bits. No page has been written at that point, so
    // the failure path unmaps all new pages and records none.
    page.storedBytes = boost::numeric_cast<uint32_t>(block.buffer.GetRawBuffer().Size());
    page.checksum = TagOf(block);
  }
}

void UpdateRequest::PagesSaved(PageDescriptors& pages, const std::vector<bool>& saved, PageDescriptors& savedPages,
                               PageDescriptors& newPages) {
  // One pass each over the pages and the new pages: a write of many pages
  // that took them out one at a time moved the rest of the list each time.
  std::vector<uint64_t> savedIds;
  PageDescriptors kept;
  kept.reserve(pages.size());
  savedPages.reserve(savedPages.size() + pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    // A result list shorter than the page list leaves the remaining pages unsaved: for three pages
    // and {true, false}, the second and third are kept.
    if (i < saved.size() && saved[i]) {
      ++outcome_.pagesWritten;
      outcome_.bytesWritten += pages[i].dataBytes;
      // The id is noted before the descriptor is moved away.
      savedIds.push_back(pages[i].pageId);
      savedPages.push_back(std::move(pages[i]));
    } else {
      kept.push_back(std::move(pages[i]));
    }
  }
  pages = std::move(kept);
  if (!savedIds.empty() && !newPages.empty()) {
    // A page written after one that failed may be new while the failed one,
    // ahead of it in newPages, is not.
    std::sort(savedIds.begin(), savedIds.end());
    // The binary search depends on the sort above, as the ids were gathered in block order and
    // need not ascend.
    std::erase_if(newPages, [&](const PageDescriptor& page) {
      return std::binary_search(savedIds.begin(), savedIds.end(), page.pageId);
    });
  }
}

void UpdateRequest::SavePages(PageDescriptors& pages, PageDescriptors& savedPages, PageDescriptors& newPages) {
  const size_t count = std::min(blockCount_, pages.size());
  cache_->AddOutstandingStoreWrites(static_cast<int64_t>(count));
  // Takes the count back on return and on a throw alike. Using the same captured value for both
  // calls keeps the cache's total balanced.
  const ScopedAction settle([this, count] { cache_->AddOutstandingStoreWrites(-static_cast<int64_t>(count)); });
  std::vector<PageSave> saves;
  saves.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    saves.push_back(PageSave{pages[i].pageId, blocks_[i].buffer.GetRawBuffer().GetBuffer()});
  }
  // One batch: the store writes pages that follow each other in one
  // request, and the whole run costs one wait instead of one per page.
  std::exception_ptr failure;
  // The error arrives through the pointer next to the per-page results, so a batch that failed
  // half-way still tells which pages were written. Those are sorted out before the error is thrown
  // on.
  const std::vector<bool> saved = cache_->GetStore().AwaitSavePages(saves, &failure);
  PagesSaved(pages, saved, savedPages, newPages);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void UpdateRequest::SavePagesAsync(PageDescriptors& pages, PageDescriptors& savedPages, PageDescriptors& newPages) {
  const auto count = static_cast<int64_t>(blockCount_);
  cache_->AddOutstandingStoreWrites(count);
  const ScopedAction settle([this, count] { cache_->AddOutstandingStoreWrites(-count); });
  ResumableActor* actor = cache_->GetCurrentActor();
  CacheStoreBase& store = cache_->GetStore();
  std::vector<std::shared_ptr<Future<uint64_t>>> saves;
  for (size_t i = 0; i < blockCount_ && i < pages.size(); ++i) {
    saves.push_back(store.Save(pages[i].pageId, 0, blocks_[i].buffer.GetRawBuffer().GetBuffer()));
  }
  // The wait takes untyped references; the typed futures stay in saves so that each result can be
  // read afterwards.
  std::vector<FutureMessageRef> futures(saves.begin(), saves.end());
  AwaitAllFutures(*actor, futures.begin(), futures.end());
  std::exception_ptr first;
  std::vector<bool> saved(saves.size(), false);
  for (size_t i = 0; i < saves.size(); ++i) {
    try {
      // Get throws the error of its own save. The loop goes on past it, so later pages that were
      // written are still recorded; the first error is kept for the caller and each one is logged.
      saves[i]->Get(*actor);
      saved[i] = true;
    } catch (const std::exception& e) {
      ORVIK_LOG_ERROR(cache_->GetLogger(),
                      "Failed to save page " << pages[i].pageId << " for " << objectId_ << ": " << e.what());
      if (!first) {
        first = std::current_exception();
      }
    }
  }
  PagesSaved(pages, saved, savedPages, newPages);
  if (first) {
    std::rethrow_exception(first);
  }
}

void UpdateRequest::UpdatePagesMetadata(PageDescriptors& pages) {
  static std::atomic<Profiler*> profiler{nullptr};
  ProfileScope profile(profiler,
                       "void BlockStore::UpdateRequest::UpdatePagesMetadata(BlockStore::PageDescriptors&)");
  // When no page was written, as after a failure on the first one, no transaction is opened.
  if (pages.empty()) {
    return;
  }
  // The index's look-ups of the update share one view of its store (one
  // read transaction, point reads where a walk was needed without one).
  const TransactionKeyStore::ReadScope reads(cache_->GetPageIndexStore());
  TransactionScope scope(cache_->GetTransaction());
  CacheMapper& mapper = cache_->GetMapper();
  for (PageDescriptor& page : pages) {
    // The same time goes into the descriptor and the outcome, so what the caller learns matches
    // what the mapper is given.
    page.modTime = mapper.GetModTime();
    outcome_.pageTimes.push_back(BlockPageTime{page.blockId, page.modTime});
  }
  mapper.UpdateStoredSize(Xid(), pages);
  mapper.MarkPagesDirty(pages);
  for (const PageDescriptor& page : pages) {
    UpdateUploadState(page);
  }
  const uint64_t locked = cache_->GetAllocator().Lock(pages);
  // Tests the reservation's result, not the request's wish: a write that fell back to the ordinary
  // reservation must not pin its pages.
  if (outcome_.pinned) {
    outcome_.newlyPinned += mapper.PinPages(pages);
  }
  // Locked pages are no longer the destructor's to release. The minimum keeps the unsigned count
  // from wrapping: 2 reserved and 3 locked leave 0.
  reservedPages_ -= std::min(locked, reservedPages_);
  scope.Commit();
}

// Pages with no upload under way are left alone. Otherwise a truncation marks the page Removed,
// and an ordinary write turns Flushing into Redirtied; a page already Redirtied stays so.
void UpdateRequest::UpdateUploadState(const PageDescriptor& page) {
  PageTable<FlushingState>& uploads = cache_->GetFlushingPages();
  const FlushingState state = uploads.Get(page.pageId);
  if (state == FlushingState::None || state == FlushingState::Removed) {
    return;
  }
  if (truncation_) {
    uploads.Set(page.pageId, FlushingState::Removed);
  } else if (state == FlushingState::Flushing) {
    uploads.Set(page.pageId, FlushingState::Redirtied);
  }
}

void UpdateRequest::DiscardUnwrittenPages(PageDescriptors& newPages, const std::string& message) {
  ORVIK_LOG_WARNING(cache_->GetLogger(), "Unexpected error while writing new data for "
                                             << objectId_ << " [" << range_.first << "," << range_.end
                                             << ") to the cache file: " << message);
  // The mapping was committed before the write began, so undoing it takes a transaction of its
  // own.
  TransactionScope scope(cache_->GetTransaction());
  cache_->UnmapUnusedPages(Xid(), newPages);
  scope.Commit();
}

}  // namespace BlockStore
