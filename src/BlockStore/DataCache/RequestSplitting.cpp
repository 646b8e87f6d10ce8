/*
 * Cuts block intervals and block lists into pieces of bounded size, and groups a list into runs of
 * consecutive block indexes.
 */
#include "BlockStore/DataCache/RequestSplitting.h"

#include <algorithm>

#include <boost/numeric/conversion/cast.hpp>

namespace BlockStore {

uint32_t ChunkSize(uint64_t reserveTotal) {
  // Throws for a total above 4294967295 rather than truncating it; zero becomes 1 because the
  // chunking loops would never advance by 0.
  const uint32_t chunk = boost::numeric_cast<uint32_t>(reserveTotal);
  return chunk == 0 ? 1 : chunk;
}

std::vector<BlockInterval> ChunkInterval(const BlockInterval& interval, uint32_t chunk) {
  std::vector<BlockInterval> chunks;
  // 64-bit steps: the last chunk of an interval ending near 2^32 must not
  // wrap around to its start.
  for (uint64_t first = interval.first; first < interval.end; first += chunk) {
    const uint64_t end = std::min<uint64_t>(first + chunk, interval.end);
    chunks.push_back(BlockInterval{static_cast<uint32_t>(first), static_cast<uint32_t>(end)});
  }
  return chunks;
}

std::vector<ListRun> ChunkList(size_t count, uint32_t chunk) {
  std::vector<ListRun> pieces;
  for (size_t offset = 0; offset < count; offset += chunk) {
    // Ten entries with a chunk of 4 give {0, 4}, {4, 4} and {8, 2}.
    pieces.push_back(ListRun{offset, std::min<size_t>(chunk, count - offset)});
  }
  return pieces;
}

std::vector<ListRun> ConsecutiveRuns(const Block* blocks, size_t count) {
  std::vector<ListRun> runs;
  for (size_t i = 0; i < count; ++i) {
    // Indexes 3, 4, 5, 9 give the runs {0, 3} and {3, 1}; a repeated index starts a new run.
    if (!runs.empty() && static_cast<uint64_t>(blocks[i - 1].index) + 1 == blocks[i].index) {
      ++runs.back().count;
    } else {
      runs.push_back(ListRun{i, 1});
    }
  }
  return runs;
}

}  // namespace BlockStore
