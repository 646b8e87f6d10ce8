// The engine's block operations as the cache actor runs them: a read cut
// into chunks of at most the read reserve, a write cut into runs of
// consecutive blocks, a truncation; each chunk or run one request of the
// engine, run to its end before the next begins.
#pragma once

#include <cstdint>
#include <vector>

#include "BlockStore/Common/BlockRequests.h"

namespace BlockStore {

class Cache;

namespace Internal {

/// The blocks of the request (none for a fetch-only read); `fetchedBlocks`
/// receives the number of blocks read from the stage below, also when a
/// later chunk fails.
std::vector<Block> RetrieveBlocks(Cache& cache, GetRequest* request, uint64_t* fetchedBlocks);
/// Stores the blocks dirty; the metadata block's change goes to the file
/// store through the engine. InvalidArgumentException "The request is too
/// big to fit in the cache" when the put has more blocks than the cache has
/// pages.
void UpdateBlocks(Cache& cache, PutRequest* request);
/// The request's first block becomes the file's last one.
void TruncateBlocks(Cache& cache, TruncateRequest* request);

}  // namespace Internal
}  // namespace BlockStore
