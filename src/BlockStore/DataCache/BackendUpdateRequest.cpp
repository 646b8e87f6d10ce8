/*
 * Takes one dirty page through its upload in three steps: Send prepares and starts it,
 * OnUploadFinished only notes the outcome, and Complete applies it to the global metadata and the
 * cache. The steps are apart so that the updater can complete an object's requests in send order
 * and mark later ones with MarkFailedByPrevious before their Complete runs. Meanwhile the cache's
 * flushing table is the shared state: Prepare enters the page as Flushing, and a Redirtied or
 * Removed found there later decides how much of the result still applies.
 */
#include "BlockStore/DataCache/BackendUpdateRequest.h"

#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheStoreBase.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Common/ObjectLockTable.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/CacheHelpers.h"
#include "BlockStore/DataCache/CacheTruncateRequest.h"
#include "BlockStore/DataCache/ObjectFlushManager.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "BlockStore/LogStore/Writer/OperationSet.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Profile/EventTracer.h"
#include "DevSupport/DebugPointManager.h"

namespace BlockStore {

namespace {

// The detailed text of a wrapped exception, else what() says.
std::string DetailedText(const std::exception& error) {
  if (const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&error)) {
    return wrapped->GetDetailedMessage();
  }
  return error.what();
}

}  // namespace

BackendUpdateRequest::BackendUpdateRequest(CacheBase* cache, const PageDescriptor& page)
    : cache_(cache), page_(page), startTime_(std::chrono::system_clock::now()) {}

// The entry is still there when a sent request is dropped without Complete. The listener is told
// after the entry is gone, and also when nothing was ever sent.
BackendUpdateRequest::~BackendUpdateRequest() {
  if (cache_->GetFlushingPages().Get(page_.pageId) != FlushingState::None) {
    RemoveFlushingEntry();
  }
  if (page_.listener != nullptr) {
    page_.listener->OnBackendUpdate(page_.objectId);
  }
}

void BackendUpdateRequest::RemoveFlushingEntry() { cache_->GetFlushingPages().Remove(page_.pageId); }

// Compares the page's identity as well as its time, since the same page id may hold another block
// by now. A current dirty time of 0 counts as a change even if the copy's time is 0 too.
bool BackendUpdateRequest::HasPageChanged() const {
  CacheMapper& mapper = cache_->GetMapper();
  const PageDescriptor current = mapper.LookupPage(page_.pageId);
  const uint64_t modTime = mapper.GetDirtyTime(page_.pageId);
  return current.objectId != page_.objectId || current.snapshotId != page_.snapshotId ||
         current.blockId != page_.blockId || current.pageId != page_.pageId || modTime == 0 ||
         modTime != page_.modTime;
}

bool BackendUpdateRequest::Prepare() {
  const Logger& logger = cache_->GetLogger();
  // A truncation under way removes or rewrites the page; asked again once
  // the lock is held, for one that began while this waited for it.
  if (CacheTruncateRequest::HoldsBack(cache_, page_.objectId, page_.blockId)) {
    return false;
  }
  // Locks a single block: block 7 gives the range [7, 8). The guard ends with Prepare, so the lock
  // covers the checks and the read but not the upload; from then on the flushing entry stands for
  // the page.
  const AwaitableBlockRangeGuard lock =
      cache_->LockBackend(page_.GetObject(), BlockInterval{page_.blockId, page_.blockId + 1});
  if (HasPageChanged() || CacheTruncateRequest::HoldsBack(cache_, page_.objectId, page_.blockId)) {
    return false;
  }
  Block block;
  block.buffer.AllocateRawBuffer(page_.storedBytes);
  try {
    cache_->GetStore().Load(page_.pageId, 0, &block.buffer.GetRawBuffer());
  } catch (...) {
    ORVIK_LOG_ERROR(logger, "Loading page " << page_.pageId << " from cache failed:");
    ORVIK_LOG_ERROR(logger, "Object id = " << page_.GetObject() << ", blockId = " << page_.blockId
                                           << ", stored size = " << page_.storedBytes);
    throw;
  }
  block.index = page_.blockId;
  // Asked again because the page may have changed during the read. This must come before the
  // checksum test: newer bytes would not match the old checksum, and a good page would be
  // discarded.
  if (HasPageChanged()) {
    return false;
  }
  // A block without the metadata attribute is discarded like a damaged one, as Complete would have
  // no file change to apply.
  if (!cache_->VerifyChecksum(page_.checksum, block) || !block.HasMetadataAttribute()) {
    cache_->DiscardPage(page_);
    return false;
  }
  modTime_ = page_.modTime;
  // Kept in the request for Complete, because the attribute is taken off the block before the
  // stage below gets it.
  block.GetMetadataAttribute(&metadataOperation_);
  ORVIK_LOG_TRACE(logger, "Sending a backend update for " << page_);
  bytesSent_ += page_.storedBytes;
  block.RemoveMetadataAttribute();
  auto request = std::make_unique<PutRequest>();
  request->id = page_.GetObject();
  request->blocks.push_back(std::move(block));
  request->pageTimes.push_back(BlockPageTime{page_.blockId, modTime_});
  putRequest_ = std::move(request);
  // Entered last, so a false return leaves no entry behind, yet before Put is called, so that a
  // write or removal during the upload can be noted on it.
  cache_->GetFlushingPages().Set(page_.pageId, FlushingState::Flushing);
  return true;
}

std::shared_ptr<Future<void>> BackendUpdateRequest::Send() {
  if (!Prepare()) {
    return nullptr;
  }
  ResumableActor& caller = *cache_->GetCurrentActor();
  // The call gets a bare pointer, so this object has to keep putRequest_ alive until the upload
  // ends. RecordBackendVersion later reads the block versions from that same request.
  std::shared_ptr<Future<void>> future = MakeQueryCall(caller, caller.GetCurrentPriority(), cache_->GetBackend(),
                                                       &BlockStoreBase::Put, putRequest_.get());
  future_ = future;
  return future;
}

void BackendUpdateRequest::OnUploadFinished(const FutureMessageRef& future) {
  const Logger& logger = cache_->GetLogger();
  // TakeResult rethrows the upload's failure. The handlers turn it into a status instead of
  // passing it on; the general ones come last, since they would also catch the specific types.
  try {
    future->TakeResult();
    ORVIK_LOG_TRACE(logger, "Backend update for " << page_ << " succeeded. ");
    status_ = BackendUpdateStatus::Succeeded;
  } catch (const DependentOperationException& error) {
    ORVIK_LOG_DEBUG(logger,
                    "Backend update for " << page_ << " failed because of other operation: " << error.what());
    status_ = BackendUpdateStatus::FailedByDependency;
  } catch (const InternalErrorException& error) {
    ORVIK_LOG_ERROR(logger, "Backend update for " << page_ << " failed: " << DetailedText(error));
    status_ = BackendUpdateStatus::Failed;
  } catch (const std::exception& error) {
    ORVIK_LOG_DEBUG(logger, "Backend update for " << page_ << " failed: " << DetailedText(error));
    status_ = BackendUpdateStatus::Failed;
  } catch (...) {
    ORVIK_LOG_DEBUG(logger, "Backend update for " << page_ << " failed: unknown exception");
    status_ = BackendUpdateStatus::Failed;
  }
  // Set for failures too: completed means that the outcome is known, and status_ tells which it
  // was.
  completed_ = true;
}

void BackendUpdateRequest::MarkFailedByPrevious(const INodeId& objectId) {
  // The second test keeps the log to one line when several earlier updates fail. The mark is never
  // taken back, so it holds even if this upload succeeds afterwards.
  if (objectId != page_.objectId || failedByPrevious_) {
    return;
  }
  ORVIK_LOG_DEBUG(cache_->GetLogger(),
                  "Backend update for " << page_ << " marked as failed due to previous failures.");
  failedByPrevious_ = true;
}

void BackendUpdateRequest::Complete() {
  // The page's flushing entry goes however Complete ends.
  struct FinalStep {
    // As the first local of Complete it is destroyed last, so the flushing entry goes only after
    // the transaction scope has ended, also when an exception passes through.
    BackendUpdateRequest* request;
    ~FinalStep() { request->RemoveFlushingEntry(); }
  } finalStep{this};

  // A request marked after an earlier update of its object failed is not
  // applied even when its own upload went through: the file's global
  // metadata would then cover a block that is not uploaded. Its page stays
  // dirty and goes again after the earlier one.
  if (!completed_ || status_ != BackendUpdateStatus::Succeeded || failedByPrevious_) {
    return;
  }
  // A truncation of the file began while the page was on its way: the size
  // it carries may lie past the new end. The page stays dirty: the
  // truncation removes or rewrites it.
  if (CacheTruncateRequest::HoldsBack(cache_, page_.objectId, page_.blockId)) {
    return;
  }
  const Logger& logger = cache_->GetLogger();
  PageTable<FlushingState>& flushing = cache_->GetFlushingPages();
  // Tested before the global metadata is touched, so that the size carried by a removed page is
  // not published.
  if (flushing.Get(page_.pageId) == FlushingState::Removed) {
    ORVIK_LOG_DEBUG(logger, "Backend update for " << page_ << " with metadata update " << metadataOperation_
                                                  << " discarded because the page was deleted or truncated.");
    return;
  }
  try {
    if (EventTracer* tracer = cache_->GetEventTracer(); tracer != nullptr && tracer->IsTracing()) {
      tracer->Trace(std::string("BlockStore::BackendUpdateRequest::Complete"), std::string("updateGlobalMetadata"),
                    page_.objectId.ToString(), page_.blockId, metadataOperation_.blockSize,
                    metadataOperation_.fileSize);
    }
    // Done ahead of the cache transaction: if the file's metadata cannot be stored, the page has
    // not been marked clean and its change is not lost.
    if (FileNodeUpdater* updater = cache_->GetFileNodeUpdater(); updater != nullptr) {
      updater->UpdateGlobalMetadata(page_.objectId, metadataOperation_);
    }
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(logger, "Backend update for " << page_ << " failed to update global metadata with "
                                                    << metadataOperation_ << ": " << DetailedText(error));
    // status_ remains Succeeded here; this flag alone sets the case apart from an applied update.
    metadataRefused_ = true;
    return;
  }
  // Read anew, as the state may have changed while the global metadata was updated. Flushing leads
  // to a recorded version and a clean page, Redirtied to a recorded version and a page still
  // dirty, Removed to neither.
  const FlushingState state = flushing.Get(page_.pageId);
  TransactionScope scope(cache_->GetTransaction());
  if (state != FlushingState::Removed) {
    RecordBackendVersion();
  }
  CleanupFlushingPage(state);
  scope.Commit();
  // Counted from the request's construction, so the time includes waiting for the lock, reading
  // the page and waiting for Complete, not just the upload.
  const auto elapsed = std::chrono::system_clock::now() - startTime_;
  cache_->AddBackendWriteTime(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
  cache_->CountBackendWrite();
}

void BackendUpdateRequest::RecordBackendVersion() {
  if (putRequest_ == nullptr || putRequest_->blockVersions.empty()) {
    return;
  }
  CacheMapper& mapper = cache_->GetMapper();
  PageDescriptor current = mapper.LookupPage(page_.pageId);
  // Unlike HasPageChanged this leaves out the modification time: a page written again still
  // belongs to the same block, and the version applies to it. The update goes through the freshly
  // looked-up descriptor, so newer fields are not overwritten with those of the old copy.
  if (!current.HasPage() || current.objectId != page_.objectId || current.snapshotId != page_.snapshotId ||
      current.blockId != page_.blockId) {
    return;
  }
  const Version& version = putRequest_->blockVersions.front().version;
  if (current.version != version) {
    current.version = version;
    mapper.UpdatePageVersion(current);
  }
}

void BackendUpdateRequest::CleanupFlushingPage(FlushingState state) const {
  if (EventTracer* tracer = cache_->GetEventTracer(); tracer != nullptr && tracer->IsTracing()) {
    tracer->Trace(std::string("BlockStore::BackendUpdateRequest::CleanupFlushingPage"), page_.objectId.ToString(),
                  page_.snapshotId, page_.pageId, page_.blockId, page_.storedBytes, page_.modTime,
                  static_cast<uint32_t>(state));
  }
  // A page written again holds data that this upload did not carry, so marking it clean would lose
  // that write.
  if (state == FlushingState::Redirtied || state == FlushingState::Removed) {
    return;
  }
  ORVIK_DEBUG_POINT("Cache.BackendUpdateRequest.beforeDirtyCleanup");
  CacheMapper& mapper = cache_->GetMapper();
  mapper.MarkPagesClean({page_});
  // Looked up now, because the pin may have changed since page_ was copied. A pinned page turns
  // clean but stays locked in the allocator and is not counted as released.
  if (mapper.LookupPage(page_.pageId).pinned) {
    return;
  }
  cache_->GetAllocator().Unlock({page_});
  cache_->ReleasePages(1);
}

}  // namespace BlockStore
