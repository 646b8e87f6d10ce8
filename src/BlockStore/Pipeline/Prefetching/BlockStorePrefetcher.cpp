#include "BlockStore/Pipeline/Prefetching/BlockStorePrefetcher.h"

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"

namespace BlockStore {

namespace {

PrefetchOutcome OutcomeOf(GetRequest& request) {
  PrefetchOutcome outcome;
  outcome.blockSources = std::move(request.blockSources);
  outcome.memCacheBlocks = request.memCacheBlocks;
  outcome.cacheBlocks = request.cacheBlocks;
  outcome.memCacheBytes = request.memCacheBytes;
  outcome.cacheBytes = request.cacheBytes;
  return outcome;
}

/// The size in blocks after a truncation: the boundary block counts when it
/// holds data.
uint32_t NewSizeInBlocks(const TruncateRequest& request) {
  if (request.blocks.empty()) {
    return 0;
  }
  const Block& boundary = request.blocks.front();
  return boundary.index + (boundary.buffer.IsEmpty() ? 0 : 1);
}

}  // namespace

BlockStorePrefetcher::BlockStorePrefetcher(const ActorRef& owner, MemCacheBlockStore* memCache, TimeSourcePtr time)
    : Logger("BlockStorePrefetcher"),
      manager_(std::make_unique<PrefetcherManager>(this, this, &PrefetcherSettings::Default(), std::move(time))),
      owner_(owner),
      memCache_(memCache) {
  SetEnabled(true);
}

BlockStorePrefetcher::~BlockStorePrefetcher() {
  fileSystem_.reset();
  owner_.reset();
}

// -- Block operations -----------------------------------------------------------------

void BlockStorePrefetcher::Put(PutRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  Prefetcher::PutFinishedCallback callback;
  if (IsActive()) {
    callback = manager_->OnPut(*request);
  }
  memCache_->Put(request);
  if (IsActive() && callback) {
    callback(*request);
  }
}

std::vector<Block> BlockStorePrefetcher::Get(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  Prefetcher::GetFinishedCallback callback;
  if (IsActive() && !BlockStore::HasFlag(*request, BlockStore::GetRequest::kPrefetch)) {
    callback = manager_->OnGet(*request);
  }
  std::vector<Block> blocks = memCache_->Get(request);
  if (IsActive() && callback) {
    callback(*request, blocks);
  }
  return blocks;
}

std::vector<Block> BlockStorePrefetcher::FetchAndFillCache(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  Prefetcher::GetFinishedCallback callback;
  if (IsActive() && !BlockStore::HasFlag(*request, BlockStore::GetRequest::kPrefetch)) {
    callback = manager_->OnGet(*request);
  }
  std::vector<Block> blocks = memCache_->FetchAndFillCache(request);
  if (callback) {
    callback(*request, blocks);
  }
  return blocks;
}

CachedResult BlockStorePrefetcher::GetCached(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  return memCache_->GetCached(request, false);
}

void BlockStorePrefetcher::NotifyCacheHit(const GetRequest& request, const CachedResult& cached) {
  if (!IsActive() || BlockStore::HasFlag(request, GetRequest::kPrefetch) || !cached.firstHit ||
      cached.blocks.empty()) {
    return;
  }
  std::unique_ptr<GetRequest> head;
  const GetRequest* seen = &request;
  if (cached.remainder != nullptr) {
    head = std::make_unique<GetRequest>(request);
    head->interval.end = cached.blocks.back()->index + 1;
    seen = head.get();
  }
  ORVIK_LOG_TRACE(*this, "GetCached cache hit " << seen->id.objectId << " (" << seen->interval.first << ", "
                                                << seen->interval.end << ")");
  Prefetcher::GetFinishedCallback callback = manager_->OnGet(*seen);
  if (callback) {
    callback(*seen, {});
  }
}

void BlockStorePrefetcher::Truncate(TruncateRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  const uint32_t size = NewSizeInBlocks(*request);
  memCache_->Truncate(request);
  if (IsActive()) {
    manager_->OnTruncate(*request, size);
  }
}

void BlockStorePrefetcher::Delete(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  memCache_->Delete(id);
  if (IsActive()) {
    manager_->OnDelete(id);
  }
}

void BlockStorePrefetcher::FlushAll() {
  ORVIK_PROFILE_FUNCTION();
  memCache_->FlushAll();
}

void BlockStorePrefetcher::Flush(const VecINodeIds& ids) {
  ORVIK_PROFILE_FUNCTION();
  memCache_->Flush(ids);
}

// -- Prefetch reads -------------------------------------------------------------------

void BlockStorePrefetcher::Fetch(const GetRequest& request, Callback callback) {
  GetRequest copy(request);
  const bool entered = fetchIoTracker_.TryEnter();
  // Left however the fetch ends, a throwing callback included: a stop waits
  // for every fetch that entered.
  ScopedAction leave([this, entered] {
    if (entered) {
      fetchIoTracker_.Leave();
    }
  });
  std::exception_ptr failure;
  if (entered) {
    try {
      memCache_->Get(&copy);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    ORVIK_LOG_DEBUG(*this, "Error prefetching for "
                               << copy.id.objectId
                               << ExceptionToString(failure, "", ExceptionDetails::Level::Detailed));
  }
  // The callback runs once per fetch, also when nothing was read: the
  // manager's outstanding counts come back down through it.
  callback(OutcomeOf(copy));
}

void BlockStorePrefetcher::FetchAsync(const GetRequest& request, Callback callback) {
  ResumableActor* current = CurrentActor();
  static_cast<void>(
      MakeQueryCall(*current, current->GetCurrentPriority(), owner_, &Fetcher::Fetch, request, std::move(callback)));
}

void BlockStorePrefetcher::AwaitFetchIos() {
  ORVIK_LOG_INFO(*this, "Awaiting the completion of " << fetchIoTracker_.GetRunningCount() << " fetch IOs");
  fetchIoTracker_.Stop();
}

// -- Directories ----------------------------------------------------------------------

ExtendedObjectId BlockStorePrefetcher::AwaitGetParentDirectory(const ExtendedObjectId& id) {
  ORVIK_PROFILE_FUNCTION();
  if (fileSystem_ == nullptr) {
    return {};
  }
  const FileId parent =
      AwaitCallInCurrentActor(fileSystem_, &FileSystemInternal::GetEntryParentId, id.objectId, id.snapshotId);
  ORVIK_LOG_TRACE(*this, "GetDirectory(" << id << ") -> " << parent);
  return ExtendedObjectId(parent, id.snapshotId);
}

std::shared_ptr<std::vector<FileId>> BlockStorePrefetcher::AwaitReadDirFiles(const ExtendedObjectId& dir,
                                                                             uint32_t count) {
  ORVIK_PROFILE_FUNCTION();
  if (fileSystem_ == nullptr) {
    return std::make_shared<std::vector<FileId>>();
  }
  return std::make_shared<std::vector<FileId>>(AwaitCallInCurrentActor(
      fileSystem_, &FileSystemInternal::ReadDirForPrefetch, dir.objectId, count, dir.snapshotId));
}

// -- Control --------------------------------------------------------------------------

void BlockStorePrefetcher::SetEnabled(bool enabled) {
  if (enabled == enabled_) {
    return;
  }
  enabled_ = enabled;
  UpdateManager();
}

void BlockStorePrefetcher::SetCacheAvailable(bool available) {
  if (available == cacheAvailable_) {
    return;
  }
  cacheAvailable_ = available;
  UpdateManager();
}

void BlockStorePrefetcher::UpdateManager() {
  if (IsActive()) {
    manager_->Enable();
  } else {
    manager_->Disable();
  }
}

PrefetcherPerformance BlockStorePrefetcher::GetPerformance() {
  return IsActive() ? manager_->GetPerformance() : PrefetcherPerformance();
}

}  // namespace BlockStore
