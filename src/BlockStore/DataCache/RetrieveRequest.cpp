/*
 * Serves a block range on the cache's actor: pages that still hold their blocks are read and
 * checked, the gaps are fetched from the backend, and fetched blocks are written to pages when the
 * request holds a reservation. cursor_ is the first block not yet served or asked for, and moves
 * up as hits and gets cover the range. Hits gather in blocks_ and fetched blocks in fetched_, to
 * be merged by index at the end. Page records change in short transactions before and after the
 * page writes, not across them. Pinning turns the reservation into held pages, and the destructor
 * returns the rest.
 */
#include "BlockStore/DataCache/RetrieveRequest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include <boost/numeric/conversion/cast.hpp>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheStoreBase.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/PagesInUseGuard.h"
#include "BlockStore/DataCache/RequestTrace.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/Profiler.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"

namespace BlockStore {

// One get in flight. The query is handed the address of request, so the struct lives on the heap
// and stays in place while gets_ grows.
struct RetrieveRequest::BackendGet {
  GetRequest request;
  std::shared_ptr<Future<std::vector<Block>>> future;
  std::vector<Block> blocks;
};

namespace {

constexpr const char* kExecuteSignature =
    "std::vector<BlockStore::Block> BlockStore::RetrieveRequest::AwaitExecute()";
constexpr const char* kUpdatePageSignature =
    "void BlockStore::RetrieveRequest::AwaitUpdateCachePage(const BlockStore::Block&, const "
    "BlockStore::BlockVersion&, BlockStore::PageDescriptor*)";

std::atomic<uint64_t> executeTraces{0};

/// The block's "tag" attribute: the checksum its page records.
std::string TagOf(const Block& block) {
  const AuxData attributes = block.ParseAuxAttributes();
  const auto tag = attributes.find("tag");
  return tag == attributes.end() ? std::string() : tag->second;
}

// Trace events carry the object part of the id; the snapshot is left out.
TupleElement ObjectElement(const ExtendedObjectId& objectId) {
  return TupleElement(static_cast<const Version&>(objectId.objectId));
}

/// Adds the microseconds since its construction to a counter however the
/// scope ends.
class ElapsedInto {
 public:
  // The total is added to, not overwritten, and is written when the scope ends, so the counter
  // must outlive it.
  explicit ElapsedInto(uint64_t& total) : total_(total), start_(SteadyClockNow()) {}
  ~ElapsedInto() { total_ += static_cast<uint64_t>(GetElapsedUs(start_)); }
  ElapsedInto(const ElapsedInto&) = delete;
  ElapsedInto& operator=(const ElapsedInto&) = delete;

 private:
  uint64_t& total_;
  int64_t start_;
};

}  // namespace

RetrieveRequest::RetrieveRequest(CacheBase* cache, const RetrieveParams& params)
    : cache_(cache),
      key_(params.key),
      objectId_(params.objectId),
      range_(params.range),
      pin_(params.pin),
      cursor_(params.range.first),
      fetchOnly_(params.fetchOnly),
      tracedFlag_(params.tracedFlag) {
  // Checked before anything is reserved: a constructor that throws runs no destructor, so nothing
  // could be given back.
  if (pin_ && objectId_.HasSnapshot()) {
    ORVIK_THROW(InvalidArgumentException("Pinning not supported for snapshots"));
  }
  blockSources_.reserve(range_.Size());
}

RetrieveRequest::~RetrieveRequest() { ReleaseReservation(); }

void RetrieveRequest::ReleaseReservation() noexcept {
  try {
    // The count is set to zero before the release, so a release that throws cannot lead to the
    // same pages being given back twice.
    const uint64_t reserved = std::exchange(reservedPages_, 0);
    cache_->ReleasePages(reserved);
    if (newlyPinned_ != 0) {
      cache_->FailShrinkIfPinned();
    }
  } catch (...) {
    // A destructor lets nothing out; the pools report their own failures.
  }
}

// The reservation comes first because it decides whether pages are marked in use and whether
// fetched blocks are kept. An error is carried out of the try block as a pointer, so that the
// issued gets can be waited for before it is rethrown.
std::vector<Block> RetrieveRequest::AwaitExecute() {
  static std::atomic<Profiler*> profiler{nullptr};
  ProfileScope profile(profiler, kExecuteSignature);
  // Made before the lock is asked for, so the traced time includes the wait for it.
  const RequestTrace trace(cache_->GetEventTracer(), executeTraces, kExecuteSignature, ObjectElement(objectId_),
                           range_.first, range_.end, static_cast<uint8_t>(fetchOnly_),
                           static_cast<uint8_t>(tracedFlag_), static_cast<uint8_t>(pin_));
  // Held until the function returns, so also while a failed request waits for its gets.
  const AwaitableBlockRangeGuard lock = cache_->LockFrontend(objectId_, range_);
  std::exception_ptr failure;
  try {
    ReservePages();
    // The look-ups of the hits share one view of the page index (one read
    // transaction of its store) until their uses are recorded.
    std::optional<TransactionKeyStore::ReadScope> reads(std::in_place, cache_->GetPageIndexStore());
    PageDescriptors pages = cache_->GetMapper().GetPages(objectId_, range_);
    std::optional<PagesInUseGuard> guard;
    // With nothing reserved, no page is marked in use and fetched blocks are returned without
    // being kept. The checks around the read still decide whether a page may serve its block.
    if (reservedPages_ != 0) {
      guard.emplace(cache_->GetPagesInUse(), pages.size());
      for (const PageDescriptor& page : pages) {
        guard->Add(page);
      }
    }
    PagesInUseGuard* const inUse = guard.has_value() ? &*guard : nullptr;
    AwaitProcessHitsAndIssueGets(&pages, inUse);
    // Runs before the backend wait. When pinning, the hits take their part of the reservation here
    // and the fetched pages follow in UpdatePageIndex.
    TouchHitPages(pages);
    // Ended here so that the read transaction is not held open during the backend wait.
    reads.reset();
    if (!pinned_ && pin_ && gets_.empty()) {
      // Nothing had to be fetched: the pin holds when every page of the
      // range was pinned already.
      if (std::all_of(pages.begin(), pages.end(), [](const PageDescriptor& page) { return page.pinned; })) {
        pinned_ = true;
        // ReservePages counted the whole range as failed, for instance 4 for four blocks; the
        // pages turned out to be pinned already, so that count is withdrawn.
        failedPins_ = 0;
      }
    } else if (!gets_.empty()) {
      AwaitAndProcessGets(inUse);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The wait parks this call, which must not happen inside a handler: the
  // thread that resumes it would not know the exception being handled.
  if (failure) {
    AwaitIssuedGets();
    std::rethrow_exception(failure);
  }
  return std::move(blocks_);
}

// A pinning request that is granted pages by TryReserveAvailablePages counts as pinned from here
// on. A zero answer adds the range's size to the failed pins and falls back to an ordinary
// reservation, so the read goes on and may still keep its blocks, unpinned.
void RetrieveRequest::ReservePages() {
  const uint64_t count = range_.Size();
  if (pin_) {
    const uint64_t reserved = cache_->TryReserveAvailablePages(range_);
    if (reserved != 0) {
      reservedPages_ = reserved;
      pinned_ = true;
      return;
    }
    ORVIK_LOG_TRACE(cache_->GetLogger(), "Failed to pin " << count << " pages when retrieving " << objectId_);
    failedPins_ += count;
  }
  reservedPages_ = cache_->TryReservePages(range_);
}

// Walks the pages in block order, which cursor_ relies on to find the gaps. Take range [10, 16)
// with good pages for 11, 12 and 14: page 11 causes a get of [10, 11), page 12 none, page 14 one
// of [13, 14), and the tail [15, 16) is asked for after the loop. On return the list holds just
// the hits.
void RetrieveRequest::AwaitProcessHitsAndIssueGets(PageDescriptors* pages, PagesInUseGuard* guard) {
  int64_t pending = static_cast<int64_t>(pages->size());
  cache_->AddOutstandingStoreReads(pending);
  // pending is this request's share of the cache's outstanding reads and falls with that count as
  // pages are dropped or checked. What is left after an exception is taken back here.
  const ScopedAction settle([this, &pending] {
    if (pending != 0) {
      cache_->AddOutstandingStoreReads(-pending);
    }
  });
  CacheMapper& mapper = cache_->GetMapper();
  // Each page is looked up again first (all of them in one walk of the
  // page records); a page that no longer holds its block leaves the block to
  // the gets. A lone page is looked up by itself, as the walk would: the
  // lists of numbers and of results it needs would be two allocations.
  PageDescriptors current;
  if (pages->size() > 1) {
    std::vector<uint64_t> pageIds;
    pageIds.reserve(pages->size());
    for (const PageDescriptor& page : *pages) {
      pageIds.push_back(page.pageId);
    }
    current = mapper.LookupPages(pageIds);
  }
  // Counts pages as they were looked up, so it moves on even when a page is erased. If the second
  // of three pages is dropped, the third still finds its result at current[2].
  size_t looked = 0;
  for (auto page = pages->begin(); page != pages->end(); ++looked) {
    // Kept aside because the look-up overwrites the descriptor, perhaps with another block or
    // none, while the guard knows the page by its old number.
    const uint64_t foundPage = page->pageId;
    const uint32_t foundBlock = page->blockId;
    if (current.empty()) {
      *page = mapper.LookupPage(foundPage);
    } else {
      *page = std::move(current[looked]);
    }
    if (!page->HasPage() || page->GetObject() != objectId_ || page->blockId != foundBlock) {
      if (guard != nullptr) {
        guard->Release(foundPage);
      }
      page = pages->erase(page);
      cache_->AddOutstandingStoreReads(-1);
      --pending;
    } else {
      ++page;
    }
  }
  // The pages left are read together, in as few requests as the store can
  // make of them, then checked one by one in block order.
  recordChangesBeforeLoad_ = mapper.GetPageRecordChanges();
  // One clock reading each side of the reads and their checks: per page,
  // the readings would cost more than the checks they time.
  std::optional<ElapsedInto> timer;
  if (!fetchOnly_) {
    timer.emplace(storeReadTime_);
  }
  std::vector<Block> loaded = fetchOnly_ ? std::vector<Block>() : AwaitLoadFromStore(*pages);
  // Keeps step with loaded, which has one block per page read, whether or not that page is erased
  // below.
  size_t next = 0;
  for (auto page = pages->begin(); page != pages->end(); ++next) {
    const bool keep = ProcessHit(*page, fetchOnly_ ? nullptr : &loaded[next]);
    if (!keep) {
      if (guard != nullptr) {
        guard->Release(page->pageId);
      }
      page = pages->erase(page);
    } else {
      ++page;
    }
    cache_->AddOutstandingStoreReads(-1);
    --pending;
  }
  timer.reset();
  // Covers the blocks after the last hit. An empty range without pages still sends one empty get,
  // so a backend error reaches the caller in that case too.
  if (cursor_ < range_.end || (range_.IsEmpty() && pages->empty())) {
    IssueGets(range_.end);
  }
}

// The gap below the page is asked for before the page itself is judged, which keeps the gets in
// block order. False tells the caller to drop the page from the list, so that it is neither
// touched nor pinned. Without loaded bytes the page counts as a hit on the strength of its record.
bool RetrieveRequest::ProcessHit(const PageDescriptor& page, Block* loaded) {
  if (cursor_ < page.blockId) {
    IssueGets(page.blockId);
  }
  if (loaded != nullptr && !CheckLoaded(page, loaded)) {
    if (EventTracer* tracer = cache_->GetEventTracer(); tracer != nullptr && tracer->IsTracing()) {
      tracer->Trace(std::string("RetrieveRequest::PageChangedWhileReading"), ObjectElement(page.GetObject()),
                    page.pageId, page.blockId);
    }
    // The blocks below are covered by now, so the get is for this block alone: a bad page for
    // block 12 asks for [12, 13), and a gap after it becomes a separate get.
    cursor_ = page.blockId;
    IssueGets(page.blockId + 1);
    return false;
  }
  SetBlockSource(page.blockId, 1);
  ++hitBlocks_;
  // A fetch-only hit has not had its size checked. An unknown size, or one below the aux area,
  // adds nothing, since the unsigned subtraction would wrap.
  if (page.storedBytes != PageDescriptor::kUnknownSize && page.storedBytes >= BlockBuffer::kAuxBufferSize) {
    cacheBytes_ += page.storedBytes - BlockBuffer::kAuxBufferSize;
  }
  cursor_ = page.blockId + 1;
  return true;
}

namespace {

/// No block has that stored form: the page index entry is damaged.
bool HasBlockSize(const PageDescriptor& page) {
  return page.storedBytes >= BlockBuffer::kAuxBufferSize && page.storedBytes <= BlockBuffer::RawBufferSize();
}

}  // namespace

std::vector<Block> RetrieveRequest::AwaitLoadFromStore(const PageDescriptors& pages) {
  std::vector<Block> blocks;
  // The loads point at buffers made for these blocks; reserving the space up front keeps the
  // blocks from moving as the list grows.
  blocks.reserve(pages.size());
  std::vector<PageLoad> loads;
  loads.reserve(pages.size());
  for (const PageDescriptor& page : pages) {
    blocks.emplace_back(page.blockId, BlockBuffer());
    if (HasBlockSize(page)) {
      loads.push_back(PageLoad{page.pageId, &blocks.back().buffer.AllocateRawBuffer(page.storedBytes)});
    }
  }
  cache_->GetStore().AwaitLoadPages(loads);
  return blocks;
}

// The change test comes before the checksum: a page whose record changed during the read may
// belong to another block by now, so it is left alone. Bytes that fail their checksum under an
// unchanged record get the page discarded.
bool RetrieveRequest::CheckLoaded(const PageDescriptor& page, Block* block) {
  if (!HasBlockSize(page)) {
    cache_->DiscardPage(page);
    return false;
  }
  // The read may have parked this call, and another may have given the
  // page to another block meanwhile.
  if (PageChanged(page)) {
    ORVIK_LOG_WARNING(cache_->GetLogger(), "Page was changed while being read: " << page);
    return false;
  }
  bool intact = false;
  try {
    intact = cache_->VerifyChecksum(page.checksum, *block);
  } catch (const std::exception& e) {
    // Bytes that are not an attribute map at all were changed as surely as
    // a wrong tag.
    ORVIK_LOG_ERROR(cache_->GetLogger(), "Checksum mismatch. Unreadable attributes of " << page << ": " << e.what());
  }
  if (!intact) {
    cache_->DiscardPage(page);
    return false;
  }
  blocks_.push_back(std::move(*block));
  return true;
}

// The change count is the cheap test. If it was 40 before the read and still is, no look-up is
// made; at 41 some page record changed, perhaps not this one, so this page's object, snapshot,
// block and number are compared.
bool RetrieveRequest::PageChanged(const PageDescriptor& page) const {
  CacheMapper& mapper = cache_->GetMapper();
  // No page record changed while the read ran (it did not park, or what ran
  // meanwhile left the records alone): the page still holds its block.
  if (mapper.GetPageRecordChanges() == recordChangesBeforeLoad_) {
    return false;
  }
  const PageDescriptor current = mapper.LookupPage(page.pageId);
  return !(current.objectId == page.objectId && current.snapshotId == page.snapshotId &&
           current.blockId == page.blockId && current.pageId == page.pageId);
}

// Sends a get for [cursor_, upTo) without waiting for it; AwaitAndProcessGets reads the answer.
// The accessibility check comes first, so if it throws, gets_ and cursor_ are unchanged.
void RetrieveRequest::IssueGets(uint32_t upTo) {
  cache_->CheckBackendAccessible();
  auto get = std::make_unique<BackendGet>();
  get->request.id = objectId_;
  get->request.interval = BlockInterval{cursor_, upTo};
  get->request.key = key_;
  ResumableActor* actor = cache_->GetCurrentActor();
  get->future =
      MakeQueryCall(*actor, actor->GetCurrentPriority(), cache_->GetBackend(), &BlockStoreBase::Get, &get->request);
  gets_.push_back(std::move(get));
  cursor_ = upTo;
}

// The fetched blocks are written to pages and counted before the merge, because the merge moves
// them out of fetched_. The timer's scope covers collecting and storing the blocks as well as the
// wait.
void RetrieveRequest::AwaitAndProcessGets(PagesInUseGuard* guard) {
  {
    const ElapsedInto timer(backendWaitTime_);
    std::vector<FutureMessageRef> futures;
    futures.reserve(gets_.size());
    for (const auto& get : gets_) {
      futures.push_back(get->future);
    }
    AwaitAllFutures(*cache_->GetCurrentActor(), futures.begin(), futures.end());
    ProcessGetResults();
    if (reservedPages_ != 0) {
      UpdateCache(guard);
    }
  }
  fetchedBlocks_ = fetched_.size();
  for (const Block& block : fetched_) {
    backendBytes_ += block.buffer.Size();
    SetBlockSource(block.index, 0);
  }
  if (!fetchOnly_) {
    std::vector<Block> merged;
    merged.reserve(blocks_.size() + fetched_.size());
    auto hit = blocks_.begin();
    auto got = fetched_.begin();
    // Merges two lists that must each be in block order: hits 11, 12, 14 and fetched 10, 13, 15
    // give 10 to 15. At equal indexes the fetched block goes first.
    while (hit != blocks_.end() || got != fetched_.end()) {
      if (got == fetched_.end() || (hit != blocks_.end() && hit->index < got->index)) {
        merged.push_back(std::move(*hit++));
      } else {
        merged.push_back(std::move(*got++));
      }
    }
    blocks_ = std::move(merged);
  }
  fetched_.clear();
  fetchedVersions_.clear();
}

// Reads the results in the order the gets were issued, so the failure of the lowest blocks becomes
// the request's error. The gets after it stay unread until AwaitIssuedGets.
void RetrieveRequest::ProcessGetResults() {
  ResumableActor* actor = cache_->GetCurrentActor();
  for (const auto& get : gets_) {
    try {
      get->blocks = get->future->Get(*actor);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (EventTracer* tracer = cache_->GetEventTracer(); tracer != nullptr && tracer->IsTracing()) {
        tracer->Trace(std::string("RetrieveRequest::GetBackendRequestFailed"), ObjectElement(objectId_),
                      get->request.interval.first, get->request.interval.end);
      }
      ORVIK_LOG_DEBUG(cache_->GetLogger(),
                      "Get request failed: " << ExceptionToString(failure, "", ExceptionDetails::Level::Detailed));
      throw;
    }
    CollectGetResult(*get);
  }
}

// Appends to fetched_ and fetchedVersions_ in step, as StoreRetrievedBlocks uses one position for
// both. A block without a reported version gets a default Version.
void RetrieveRequest::CollectGetResult(BackendGet& get) {
  if (get.blocks.empty()) {
    return;
  }
  // The versions travel beside the blocks, one per block at the same
  // position, whatever order or count the backend reported them in.
  std::map<uint32_t, Version> versions;
  for (const BlockVersion& entry : get.request.blockVersions) {
    versions[entry.blockIndex] = entry.version;
  }
  for (Block& block : get.blocks) {
    const auto version = versions.find(block.index);
    fetchedVersions_.push_back(BlockVersion{block.index, version == versions.end() ? Version() : version->second});
    // Done before the block is measured, stored or returned, so what is removed reaches neither
    // the page nor the caller.
    block.RemoveMetadataAttribute();
    fetched_.push_back(std::move(block));
  }
  get.blocks.clear();
}

// Splits fetched_ into runs of consecutive blocks: indexes 10, 11, 13 give position 0 with count
// 2, then position 2 with count 1. A run may span several gets.
void RetrieveRequest::UpdateCache(PagesInUseGuard* guard) {
  size_t first = 0;
  while (first < fetched_.size()) {
    size_t count = 1;
    // Compared in 64 bits, so that the highest 32-bit index plus one does not wrap to 0.
    while (first + count < fetched_.size() &&
           static_cast<uint64_t>(fetched_[first + count - 1].index) + 1 == fetched_[first + count].index) {
      ++count;
    }
    UpdateCacheRange(first, count, guard);
    first += count;
  }
}

// Uses two transactions with the page writes between them. The first gives pages to the blocks and
// is committed before the writes wait, since other requests on the actor may need the cache's one
// transaction meanwhile. The second records the outcome of the writes.
void RetrieveRequest::UpdateCacheRange(size_t first, size_t count, PagesInUseGuard* guard) {
  const BlockInterval interval{fetched_[first].index, fetched_[first + count - 1].index + 1};
  PageDescriptors pagesOfRun = cache_->GetMapper().GetPages(objectId_, interval);
  {
    TransactionScope scope(cache_->GetTransaction());
    cache_->AddMissingPages(objectId_, &pagesOfRun, interval, guard);
    scope.Commit();
  }
  PageDescriptors stored;
  PageDescriptors failed;
  StoreRetrievedBlocks(first, count, &pagesOfRun, &stored, &failed);
  UpdatePageIndex(stored, &failed);
}

// Walks blocks and pages side by side, both rising by index. A failed write costs the block its
// page, not the request its result: the page goes to failed, to be unmapped, and the block is
// still returned.
void RetrieveRequest::StoreRetrievedBlocks(size_t first, size_t count, PageDescriptors* pages,
                                           PageDescriptors* stored, PageDescriptors* failed) {
  auto page = pages->begin();
  for (size_t i = first; i < first + count; ++i) {
    const Block& block = fetched_[i];
    while (page != pages->end() && page->blockId < block.index) {
      ++page;
    }
    if (page == pages->end() || page->blockId != block.index) {
      // No page could be given to the block: it is returned, not kept.
      continue;
    }
    try {
      AwaitUpdateCachePage(block, fetchedVersions_[i], &*page);
      ORVIK_DEBUG_POINT("Cache.RetrieveRequest.updatedInStoreButNotInLMDB");
      stored->push_back(*page);
    } catch (...) {
      ORVIK_LOG_WARNING(cache_->GetLogger(),
                        "Unexpected error while writing retrieved "
                            << *page << " to the cache file: "
                            << ExceptionToString(std::current_exception(), "", ExceptionDetails::Level::Original));
      failed->push_back(*page);
    }
  }
}

// Fills in the descriptor, then writes the whole raw buffer from offset 0 and waits for the store.
// A size beyond 32 bits throws in the cast before anything is written; the caller handles that
// like a failed write.
void RetrieveRequest::AwaitUpdateCachePage(const Block& block, const BlockVersion& version, PageDescriptor* page) {
  const BasicMutableBuffer& raw = block.buffer.GetRawBuffer();
  page->storedBytes = boost::numeric_cast<uint32_t>(raw.Size());
  page->checksum = TagOf(block);
  page->version = version.version;
  if (EventTracer* tracer = cache_->GetEventTracer(); tracer != nullptr && tracer->IsTracing()) {
    tracer->Trace(std::string(kUpdatePageSignature), ObjectElement(page->GetObject()), page->pageId, page->blockId,
                  static_cast<uint64_t>(raw.Size()));
  }
  ORVIK_LOG_DEBUG(cache_->GetLogger(), "Cache retrieve: " << page->objectId << " (" << page->snapshotId << ") -> "
                                                          << block.index << "(ver=" << version.version
                                                          << "):" << page->storedBytes << " bytes");
  const auto saved = cache_->GetStore().Save(page->pageId, 0, raw.GetBuffer());
  saved->Get(*cache_->GetCurrentActor());
}

// One transaction covers the written and the failed pages, so leaving before the commit rolls back
// the sizes, the touches or pins and the unmapping together.
void RetrieveRequest::UpdatePageIndex(const PageDescriptors& stored, PageDescriptors* failed) {
  TransactionScope scope(cache_->GetTransaction());
  cache_->GetMapper().UpdateStoredSize(objectId_, stored);
  if (pinned_) {
    LockAndPinPages(stored);
  } else {
    cache_->GetAllocator().Touch(stored);
  }
  cache_->UnmapUnusedPages(objectId_, *failed);
  scope.Commit();
}

// Pages that failed their checks were erased from the list earlier, so just the served ones are
// marked as used. An empty list opens no transaction.
void RetrieveRequest::TouchHitPages(const PageDescriptors& pages) {
  if (pages.empty()) {
    return;
  }
  TransactionScope scope(cache_->GetTransaction());
  if (pinned_) {
    LockAndPinPages(pages);
  } else {
    cache_->GetAllocator().Touch(pages);
  }
  scope.Commit();
}

// Needs an open transaction, which both callers provide. Pages reported as locked leave the
// reservation: with 6 reserved and 4 locked, 2 remain for the destructor to release. The minimum
// keeps the unsigned count from wrapping when more are locked than remain reserved.
void RetrieveRequest::LockAndPinPages(const PageDescriptors& pages) {
  if (pages.empty()) {
    return;
  }
  const uint64_t locked = cache_->GetAllocator().Lock(pages);
  const uint64_t pinned = cache_->GetMapper().PinPages(pages);
  reservedPages_ -= std::min(locked, reservedPages_);
  newlyPinned_ += pinned;
}

// Grows the list with zeros up to the block. With range_.first at 10 and an empty list, block 13
// makes four entries: 0, 0, 0 and the value. Blocks fetched later overwrite their entries in
// place. The block must not lie below range_.first.
void RetrieveRequest::SetBlockSource(uint32_t block, uint8_t value) {
  const size_t index = block - range_.first;
  if (blockSources_.size() < index + 1) {
    blockSources_.resize(index + 1, 0);
  }
  blockSources_[index] = value;
}

// Lets no exception out, so the error that AwaitExecute saved is the one its caller sees.
void RetrieveRequest::AwaitIssuedGets() noexcept {
  if (gets_.empty()) {
    return;
  }
  try {
    std::vector<FutureMessageRef> futures;
    for (const auto& get : gets_) {
      futures.push_back(get->future);
    }
    AwaitAllFutures(*cache_->GetCurrentActor(), futures.begin(), futures.end());
    for (const auto& get : gets_) {
      if (get->future->IsReady() && get->future->IsDelivered()) {
        try {
          get->future->Get(*cache_->GetCurrentActor());
        } catch (...) {
          // The request fails with its own first error; later ones are
          // read here so that they are not reported as lost.
        }
      }
    }
  } catch (...) {
    // The actor stops: its calls, and with them the gets, end.
  }
}

}  // namespace BlockStore
