// A read or a write never needs more pages at once than its reserve holds:
// the engine cuts it into chunks of at most the reserve's total, and a write
// further into runs of consecutive blocks, each reserving its pages in one
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"

namespace BlockStore {

/// A stretch [offset, offset + count) of a list.
struct ListRun {
  size_t offset = 0;
  size_t count = 0;
  friend bool operator==(const ListRun&, const ListRun&) = default;
};

/// The chunk size of a reserve total: the total, or 1 when it is 0; a total
/// beyond 32 bits throws boost::numeric::positive_overflow.
uint32_t ChunkSize(uint64_t reserveTotal);

/// [first, end) cut into intervals of at most `chunk` blocks, in order.
std::vector<BlockInterval> ChunkInterval(const BlockInterval& interval, uint32_t chunk);

/// `count` list entries cut into pieces of at most `chunk`, in order.
std::vector<ListRun> ChunkList(size_t count, uint32_t chunk);

/// Maximal runs of blocks whose index is one above the one before; a gap,
/// or a smaller index, starts a new run.
std::vector<ListRun> ConsecutiveRuns(const Block* blocks, size_t count);

}  // namespace BlockStore
