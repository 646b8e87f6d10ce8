/*
 * Answers block reads from memory as far as it can and fetches the rest from the stage below,
 * keeping what comes back. Waiting for that stage lets other work of this actor run, so cached
 * state may change across each such call. Two things guard against that: the range lock makes
 * overlapping fetches wait for each other, and the count of file drops shows whether fetched or
 * written data may have become old meanwhile. Writes, truncations and deletions go down first and
 * drop the affected blocks afterwards, even on failure.
 */
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"

#include <algorithm>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace {

constexpr uint32_t kNoBlock = 0xFFFFFFFF;

/// A full copy of the request: every member, the key and the vectors.
std::unique_ptr<GetRequest> CopyRequest(const GetRequest& request) { return std::make_unique<GetRequest>(request); }

/// What a sub-request served carries over into the request being served.
void Merge(const GetRequest& part, GetRequest* request) {
  // Appended, not assigned: the request already lists its blocks served from memory. For [4, 8)
  // with 4 and 5 cached it holds two entries, and those of the part for 6 and 7 follow.
  request->blockSources.insert(request->blockSources.end(), part.blockSources.begin(), part.blockSources.end());
  request->cacheBlocks += part.cacheBlocks;
  request->cacheBytes += part.cacheBytes;
  request->pinned = false;
}

// Carries over the index and the buffer only; the copy's attribute map stays empty.
Block CopyBlock(const Block& block) {
  Block copy;
  copy.index = block.index;
  copy.buffer = BlockBuffer(block.buffer);
  return copy;
}

}  // namespace

MemCacheBlockStore::MemCacheBlockStore(ActorRef downstream)
    : downstream_(std::move(downstream)), blockSize_(BlockBuffer::BlockDataSize()) {}

MemCacheBlockStore::~MemCacheBlockStore() = default;

// -- Reads --------------------------------------------------------------------------

std::vector<Block> MemCacheBlockStore::Get(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  if (!prefetch_ && BlockStore::HasFlag(*request, BlockStore::GetRequest::kPrefetch)) {
    // Without "MemCachePrefetch" a prefetch never fills the memory cache,
    // but it still loads the stages below.
    request->flags |= GetRequest::kFetchOnly;
    return DoFetchOnly(request);
  }
  if (BlockStore::HasFlag(*request, BlockStore::GetRequest::kFetchOnly)) {
    return DoFetchOnly(request);
  }
  return DoGet(request);
}

std::vector<Block> MemCacheBlockStore::DoGet(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  CachedResult cached = GetCached(request, false);
  std::vector<Block> result;
  result.reserve(request->interval.end > request->interval.first ? request->interval.end - request->interval.first
                                                                 : 0);
  // Callers get copies because cached blocks are shared and must not change. The cached run starts
  // at the front of the interval, so appending the fetched blocks afterwards keeps the result in
  // order.
  for (const Block* block : cached.blocks) {
    result.push_back(CopyBlock(*block));
  }
  if (cached.remainder == nullptr) {
    return result;
  }
  const std::vector<Block> fetched = FetchAndFillCache(cached.remainder.get());
  // Has to follow the fetch, which is what fills in the remainder's sources and counters.
  Merge(*cached.remainder, request);
  AppendFetchedBlocks(&result, fetched);
  return result;
}

// Neither looks in the memory cache nor fills it, and returns no blocks. The stage below works on
// a copy, so only what Merge carries over reaches the caller's request.
std::vector<Block> MemCacheBlockStore::DoFetchOnly(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<GetRequest> copy = CopyRequest(*request);
  FetchFromDownstream(copy.get());
  Merge(*copy, request);
  return {};
}

MemCacheBlockStore::CachedBlocks MemCacheBlockStore::GetCachedBlocks(const ExtendedObjectId& objectId,
                                                                     const BlockInterval& range) const {
  ORVIK_PROFILE_FUNCTION();
  CachedBlocks found;
  // Room for a read's run at once; a request up to the end of the object
  // (an end of 0xFFFFFFFF) must not reserve for blocks that are not there.
  constexpr uint32_t kReservedRun = 1024;
  const uint32_t reserved = range.end > range.first ? std::min(range.end - range.first, kReservedRun) : 0;
  found.blocks.reserve(reserved);
  found.owners.reserve(reserved);
  // Stops at the first gap, so the result is one unbroken run from the start of the range. With
  // 10, 11 and 13 cached, [10, 15) yields 10 and 11, and 13 is fetched again with the rest.
  for (uint32_t index = range.first; index < range.end; ++index) {
    int32_t hits = 0;
    std::shared_ptr<const Block> owner;
    const Block* block = cache_.Get(objectId, index, &hits, &owner);
    if (block == nullptr) {
      break;
    }
    found.blocks.push_back(block);
    // The shared owner keeps the raw pointer beside it good even if the entry is evicted or
    // replaced while the caller still uses it.
    found.owners.push_back(std::move(owner));
    if (hits == 1) {
      found.firstHit = true;
    }
  }
  return found;
}

// Splits a request into the run found in memory and a remainder to fetch, null when nothing is
// left. The statistics go to the request passed in, so a second call after a wait counts on that
// call's request.
CachedResult MemCacheBlockStore::GetCached(GetRequest* request, bool afterLock) {
  ORVIK_PROFILE_FUNCTION();
  const ExtendedObjectId objectId = request->id;
  CachedBlocks cached = GetCachedBlocks(objectId, request->interval);
  const uint64_t n = cached.blocks.size();
  performance_.hitBlocks += n;
  // Counts whole blocks, so a short last block weighs as much as a full one here; the request's
  // own sizes below are the real ones.
  performance_.hitBytes += n * blockSize_;
  if (afterLock) {
    (BlockStore::HasFlag(*request, BlockStore::GetRequest::kPrefetch) ? performance_.prefHitAfterLock
                                                                      : performance_.hitAfterLock) += n;
  }

  // The request is copied (its key with it) only when blocks remain to be
  // fetched: a read served whole from memory makes no copy.
  std::unique_ptr<GetRequest> remainder;
  const uint32_t remainderFirst =
      n > 0 ? std::max(cached.blocks.back()->index + 1, request->interval.first) : request->interval.first;
  // With 4 and 5 cached, [4, 8) leaves [6, 8). An empty interval finds no blocks, so it too gets a
  // remainder and goes down.
  if (n == 0 || remainderFirst != request->interval.end) {
    remainder = CopyRequest(*request);
    if (prefetch_) {
      remainder->flags |= GetRequest::kMemoryCacheMiss;
    }
    remainder->interval.first = remainderFirst;
  }

  request->blockSources.assign(n, 1);
  request->blockSizes.resize(n);
  for (size_t i = 0; i < n; ++i) {
    request->blockSizes[i] = cached.blocks[i]->buffer.Size();
    request->memCacheBytes += request->blockSizes[i];
  }
  request->memCacheBlocks += n;
  // Cleared after the remainder was copied, so the flag set on the remainder survives.
  request->flags &= ~static_cast<uint32_t>(GetRequest::kMemoryCacheMiss);
  return {std::move(cached.blocks), std::move(cached.owners), std::move(remainder), cached.firstHit};
}

std::vector<Block> MemCacheBlockStore::FetchAndFillCache(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  const ExtendedObjectId objectId = request->id;
  const BlockInterval range = request->interval;
  // Must be asked before the guard is taken, since afterwards the range is locked by this call
  // itself. It tells whether another fetch of the range has to be waited for.
  const bool inFlight = !range.IsEmpty() && lockTable_.IsLocked(objectId, range);
  // Held until the method returns, and so past FillCache: whoever waits for this range looks in
  // the cache only after the blocks have been put there.
  const AwaitableBlockRangeGuard lock(&lockTable_, objectId, range);

  std::vector<Block> result;
  std::unique_ptr<GetRequest> remainder;
  GetRequest* toFetch = request;
  if (inFlight) {
    if (BlockStore::HasFlag(*request, BlockStore::GetRequest::kPrefetch) && range.end - range.first == 1) {
      // The fetch just waited for brought the one block in.
      request->blockSources.assign(1, 1);
      request->blockSizes.assign(1, blockSize_);
      request->memCacheBytes += blockSize_;
      ++performance_.hitBlocks;
      performance_.hitBytes += blockSize_;
      ++performance_.prefHitAfterLock;
      return {};
    }
    // The fetch waited for may have brought in some or all of the blocks. If [6, 8) was wanted and
    // 6 has arrived, only [7, 8) still goes down.
    CachedResult cached = GetCached(request, true);
    // A prefetch wants the cache filled, not the data, so nothing is copied for it here or after
    // the fetch.
    if (!BlockStore::HasFlag(*request, BlockStore::GetRequest::kPrefetch)) {
      for (const Block* block : cached.blocks) {
        result.push_back(CopyBlock(*block));
      }
    }
    if (cached.remainder == nullptr) {
      return result;
    }
    remainder = std::move(cached.remainder);
    toFetch = remainder.get();
  }

  const bool prefetch = BlockStore::HasFlag(*toFetch, BlockStore::GetRequest::kPrefetch);
  const bool fetchOnly = BlockStore::HasFlag(*toFetch, BlockStore::GetRequest::kFetchOnly);
  uint64_t* outstanding = nullptr;
  if (prefetch) {
    // The counter is picked once and remembered, so the closing action lowers the same one that
    // was raised, also when the fetch throws.
    outstanding = fetchOnly ? &performance_.outstandingPrefetchesFO : &performance_.outstandingPrefetches;
    ++*outstanding;
  }
  ScopedAction closeScope([outstanding] {
    if (outstanding != nullptr) {
      --*outstanding;
    }
  });

  const uint64_t dropsBefore = fileDrops_;
  std::vector<Block> fetched = FetchFromDownstream(toFetch);
  // Taken now because the vector is moved into the cache further down.
  const uint64_t m = fetched.size();
  if (!fetchOnly) {
    if (prefetch) {
      performance_.prefetchBlocks += m;
      performance_.prefetchBytes += m * blockSize_;
      if (inFlight) {
        performance_.prefMissAfterLock += m;
      }
    } else {
      performance_.missBlocks += m;
      performance_.missBytes += m * blockSize_;
      if (inFlight) {
        performance_.missAfterLock += m;
      }
    }
  }
  // Without a remainder the stage below filled in the request itself, and merging would count its
  // sources twice.
  if (remainder != nullptr) {
    Merge(*remainder, request);
  }
  if (!prefetch) {
    // Copied before FillCache, which takes the buffers out of the fetched blocks.
    AppendFetchedBlocks(&result, fetched);
  }
  // A file dropped while the fetch was out (another node's change of it
  // came in) may have been answered from what was dropped.
  if (fileDrops_ == dropsBefore) {
    // The counter covers all files, so a drop of any file during the fetch skips the fill: 7
    // before and 8 after means the blocks are returned but not kept. That costs a later miss at
    // most.
    FillCache(toFetch->id, std::move(fetched));
  }
  return result;
}

// Other work of this actor can run until the answer arrives. The request goes down by pointer, so
// the caller must keep it alive until this returns.
std::vector<Block> MemCacheBlockStore::FetchFromDownstream(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  return AwaitCallInCurrentActor(downstream_, &BlockStoreBase::Get, request);
}

void MemCacheBlockStore::FillCache(const ExtendedObjectId& objectId, std::vector<Block>&& blocks) {
  ORVIK_PROFILE_FUNCTION();
  // The cache may have been stopped while the fetch was out; returning here also keeps the put
  // counter right.
  if (!cache_.IsRunning()) {
    return;
  }
  for (Block& block : blocks) {
    // Skipped blocks stay uncached, so a later read stops its run there and asks below again.
    if (block.buffer.IsEmpty()) {
      continue;
    }
    const uint32_t index = block.index;
    cache_.Put(objectId, index, std::move(block));
    ++performance_.memCachePuts;
  }
}

void MemCacheBlockStore::AppendFetchedBlocks(std::vector<Block>* result, const std::vector<Block>& fetched) {
  ORVIK_PROFILE_FUNCTION();
  for (const Block& block : fetched) {
    result->push_back(CopyBlock(block));
  }
}

// -- Writes -------------------------------------------------------------------------

void MemCacheBlockStore::Put(PutRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  // Kept before anything goes down: the stages below change the request's
  // blocks in place.
  std::unique_ptr<Block> last;
  if (!request->blocks.empty()) {
    last = std::make_unique<Block>(CopyBlock(request->blocks.back()));
  }
  std::vector<uint32_t> indices;
  // Noted before the call, like the copy above, so that the drop does not depend on what the
  // stages below leave in the request.
  indices.reserve(request->blocks.size());
  for (const Block& block : request->blocks) {
    indices.push_back(block.index);
  }
  const ExtendedObjectId objectId(request->id.objectId);
  const uint64_t dropsBefore = fileDrops_;
  {
    // The inner scope makes the drop run as soon as the write ends and before the last block is
    // stored; at the end of the method it would remove that block again. It also clears blocks
    // that a read put in while the write was out. After writing 3, 4 and 5, only 5 can be cached
    // from this write.
    ScopedAction drop([this, &objectId, &indices] { cache_.InvalidateBlocks(objectId, indices); });
    AwaitCallInCurrentActor(downstream_, &BlockStoreBase::Put, request);
  }
  // The last block holds the bytes around the write as read before it: a
  // drop of the file meanwhile (another node's change of it came in) made
  // them old.
  if (last != nullptr && cache_.IsRunning() && !last->buffer.IsEmpty() && fileDrops_ == dropsBefore) {
    const uint32_t index = last->index;
    cache_.Put(objectId, index, std::move(*last));
    ++performance_.memCachePuts;
  }
}

void MemCacheBlockStore::Truncate(TruncateRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  // Refused before anything is sent down or dropped, because the first block's index is what marks
  // the cut.
  if (request->blocks.empty()) {
    ORVIK_THROW(AssertionFailedException("Empty blocks"));
  }
  const ExtendedObjectId objectId(request->id.objectId);
  const uint32_t boundary = request->blocks.front().index;
  // Drops the boundary block too, as its content changes with the cut: with a boundary of 7,
  // blocks 0 to 6 stay. Running after the call, it also removes what reads cached in the meantime.
  ScopedAction drop([this, objectId, boundary] { cache_.InvalidateRange(objectId, {boundary, kNoBlock}); });
  AwaitCallInCurrentActor(downstream_, &BlockStoreBase::Truncate, request);
}

void MemCacheBlockStore::Delete(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  // Built from the file id alone, so blocks cached under another snapshot id stay.
  const ExtendedObjectId objectId(id);
  ScopedAction drop([this, objectId] { cache_.InvalidateFile(objectId); });
  AwaitCallInCurrentActor(downstream_, &BlockStoreBase::Delete, id);
}

// Nothing here waits to be written, since Put returns only after the stage below has taken the
// data; a flush just passes through.
void MemCacheBlockStore::FlushAll() {
  ORVIK_PROFILE_FUNCTION();
  AwaitCallInCurrentActor(downstream_, &BlockStoreBase::FlushAll);
}

void MemCacheBlockStore::Flush(const VecINodeIds& ids) {
  ORVIK_PROFILE_FUNCTION();
  AwaitCallInCurrentActor(downstream_, &BlockStoreBase::Flush, ids);
}

void MemCacheBlockStore::InvalidateCachedFiles(const VecINodeIds& ids) {
  ORVIK_PROFILE_FUNCTION();
  // Raised once per call, whatever the number of ids. Fetches and writes now waiting on the stage
  // below see the change when they resume and do not cache their blocks.
  ++fileDrops_;
  for (const INodeId& id : ids) {
    cache_.InvalidateFile(ExtendedObjectId(FileId(id)));
  }
}

// -- Control and settings -------------------------------------------------------------

void MemCacheBlockStore::ApplySettings(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == "MemCacheSize") {
      uint64_t size = setting.GetUInt64();
      // An unchanged size is skipped because a restart would throw away every cached block.
      if (size == memCacheSize_) {
        continue;
      }
      // A limit of 0 means no limit; otherwise a larger size is cut down to it.
      if (maxSize_ != 0 && maxSize_ < size) {
        size = maxSize_;
      }
      memCacheSize_ = size;
      // Start throws on a running cache, so the old one has to go first, and its blocks go with
      // it.
      cache_.Stop();
      cache_.Start(memCacheSize_);
      LogCacheState();
    } else if (setting.name == "MemCachePrefetch") {
      // Where prefetching into memory is not allowed, the setting is ignored and the flag keeps
      // its value.
      if (prefetchAllowed_) {
        prefetch_ = setting.GetBool();
      }
    }
  }
}

void MemCacheBlockStore::SetEnabled(bool enable) {
  // Returning early keeps the blocks of a running cache and avoids a second Start, which would
  // throw.
  if (cache_.IsRunning() == enable) {
    return;
  }
  if (enable) {
    // Begins empty at the last size applied; with a size of 0 the cache stays stopped.
    cache_.Start(memCacheSize_);
  } else {
    cache_.Stop();
  }
  LogCacheState();
}

void MemCacheBlockStore::LogCacheState() const {
  const Logger& log = LoggingSystem::Instance();
  // A running cache has room for at least one block, so 0 here means stopped.
  if (cache_.Capacity() == 0) {
    ORVIK_LOG_NOTICE(log, "Memory cache disabled.");
  } else {
    ORVIK_LOG_NOTICE(log, "Activated " << FormatSizeWithUnit(memCacheSize_, false) << " memory cache ("
                                       << cache_.Capacity() << " pages).");
  }
}

}  // namespace BlockStore
