/*
 * Splits a block request into engine requests, awaits each one before building the next, and folds
 * the results back into the caller's request.
 */
#include "BlockStore/CacheAdapter/Internal/EngineCalls.h"

#include <utility>

#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/CacheTruncateRequest.h"
#include "BlockStore/DataCache/RequestSplitting.h"
#include "BlockStore/DataCache/RetrieveRequest.h"
#include "BlockStore/DataCache/UpdateRequest.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace BlockStore::Internal {

std::vector<Block> RetrieveBlocks(Cache& cache, GetRequest* request, uint64_t* fetchedBlocks) {
  *fetchedBlocks = 0;
  BlockInterval range = request->interval;
  // A block count of zero sets no limit, and a larger one than the interval changes nothing.
  // Blocks 10 to 50 (end exclusive) with a count of 8 become 10 to 18.
  if (request->blockCount != 0 && request->blockCount < range.Size()) {
    range.end = range.first + request->blockCount;
  }
  const bool fetchOnly = (request->flags & GetRequest::kFetchOnly) != 0;
  std::vector<Block> blocks;
  bool pinned = true;
  for (const BlockInterval& chunk : ChunkInterval(range, ChunkSize(cache.GetPools().GetReadReserveTotal()))) {
    RetrieveParams params;
    params.key = request->key;
    params.objectId = request->id;
    params.range = chunk;
    params.fetchOnly = fetchOnly;
    params.tracedFlag = (request->flags & GetRequest::kPrefetch) != 0;
    params.pin = (request->flags & GetRequest::kPin) != 0;
    RetrieveRequest retrieve(&cache, params);
    std::vector<Block> chunkBlocks = retrieve.AwaitExecute();
    *fetchedBlocks += retrieve.GetFetchedBlocks();
    request->cacheBlocks += retrieve.GetHitBlocks();
    request->cacheBytes += retrieve.GetCacheBytes();
    // A single chunk that was not pinned makes the answer for the whole read false.
    pinned = pinned && retrieve.IsPinned();
    for (Block& block : chunkBlocks) {
      blocks.push_back(std::move(block));
    }
  }
  if ((request->flags & GetRequest::kPin) != 0) {
    request->pinned = pinned;
  }
  if (fetchOnly) {
    return {};
  }
  return blocks;
}

void UpdateBlocks(Cache& cache, PutRequest* request) {
  if (request->blocks.size() > cache.GetStorePageCount()) {
    ORVIK_THROW(InvalidArgumentException("The request is too big to fit in the cache"));
  }
  const bool metadataOnly = request->blocks.back().index == Block::kMetadataBlockIndex;
  bool pinned = true;
  // Blocks 3, 4, 5 and 9 make two runs: offset 0 with three blocks, then offset 3 with one.
  for (const ListRun& run : ConsecutiveRuns(request->blocks.data(), request->blocks.size())) {
    UpdateParams params;
    params.objectId = request->id.objectId;
    params.blocks = request->blocks.data() + run.offset;
    params.blockCount = run.count;
    // A put whose last block is the metadata block is not asked to pin, whatever its flags say.
    params.pin = (request->flags & PutRequest::kPin) != 0 && !metadataOnly;
    UpdateRequest update(&cache, params);
    // AwaitExecute stands left of the && so that a run is still executed after an earlier one came
    // back unpinned.
    pinned = update.AwaitExecute().pinned && pinned;
  }
  if ((request->flags & PutRequest::kPin) != 0) {
    request->pinned = pinned;
  }
}

void TruncateBlocks(Cache& cache, TruncateRequest* request) {
  if ((request->flags & PutRequest::kPin) != 0) {
    ORVIK_THROW(InvalidArgumentException("pin blocks when truncating"));
  }
  CacheTruncateParams params;
  params.objectId = request->id.objectId;
  // The block is moved out, so the request's first block must not be read afterwards.
  params.lastBlock = std::move(request->blocks.front());
  CacheTruncateRequest truncate(&cache, params);
  truncate.AwaitExecute();
}

}  // namespace BlockStore::Internal
