/*
 * Checks how block lists and intervals are cut into requests, by runs of consecutive indices and
 * by a largest chunk size. Intervals exclude their end, while a ListRun is an offset and a count
 * within a list, so a helper turns runs back into block indices for comparison.
 */
#include "BlockStore/DataCache/RequestSplitting.h"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

namespace {

using BlockStore::Block;
using BlockStore::BlockInterval;
using BlockStore::ListRun;

std::vector<Block> Blocks(const std::vector<uint32_t>& indices) {
  std::vector<Block> blocks;
  for (uint32_t index : indices) {
    Block block;
    block.index = index;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Each run as the interval of its update request.
std::vector<BlockInterval> RunIntervals(const std::vector<uint32_t>& indices) {
  const std::vector<Block> blocks = Blocks(indices);
  std::vector<BlockInterval> intervals;
  for (const ListRun& run : BlockStore::ConsecutiveRuns(blocks.data(), blocks.size())) {
    // Needs a count of at least 1. For 5, 6, 7, 9, 10 the second run has offset 3 and count 2,
    // which gives 9 and 10 + 1, so [9, 11).
    intervals.push_back(BlockInterval{blocks[run.offset].index, blocks[run.offset + run.count - 1].index + 1});
  }
  return intervals;
}

TEST(RequestSplitting, AWriteRunsOneRequestPerRunOfConsecutiveBlocks) {
  struct Case {
    std::string label;
    std::vector<uint32_t> indices;
    std::vector<BlockInterval> runs;
  };
  // Only a step of exactly one up continues a run, so descending and repeated indices split.
  const std::vector<Case> cases = {
      {"Gap", {5, 6, 7, 9, 10}, {{5, 8}, {9, 11}}},
      {"Descending", {3, 2}, {{3, 4}, {2, 3}}},
      {"Repeated", {4, 4}, {{4, 5}, {4, 5}}},
      {"One", {0}, {{0, 1}}},
      {"None", {}, {}},
      {"TheMetadataBlockAfterItsData", {0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE}, {{0xFFFFFFFC, 0xFFFFFFFF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RunIntervals(c.indices), c.runs);
  }
}

TEST(RequestSplitting, LargeRequestsComeInChunksOfTheReserve) {
  EXPECT_EQ(BlockStore::ChunkInterval({0, 250}, 100),
            (std::vector<BlockInterval>{{0, 100}, {100, 200}, {200, 250}}));
  EXPECT_EQ(BlockStore::ChunkInterval({7, 7}, 100), std::vector<BlockInterval>{});
  // A full second chunk would end at 0xFFFFFFFA + 10, which wraps to 4 in 32 bits; the end has to
  // stop at the interval's own.
  EXPECT_EQ(BlockStore::ChunkInterval({0xFFFFFFF0, 0xFFFFFFFF}, 10),
            (std::vector<BlockInterval>{{0xFFFFFFF0, 0xFFFFFFFA}, {0xFFFFFFFA, 0xFFFFFFFF}}));
  EXPECT_EQ(BlockStore::ChunkList(250, 100), (std::vector<ListRun>{{0, 100}, {100, 100}, {200, 50}}));
  EXPECT_EQ(BlockStore::ChunkList(0, 100), std::vector<ListRun>{});
}

TEST(RequestSplitting, ChunkSizes) {
  EXPECT_EQ(BlockStore::ChunkSize(100), 100u);
  EXPECT_EQ(BlockStore::ChunkSize(0), 1u) << "before the pools are open, one block at a time";
  // One more than 32 bits can hold: refused, not cut down to 0.
  EXPECT_THROW(BlockStore::ChunkSize(uint64_t{1} << 32), boost::numeric::positive_overflow);
}

}  // namespace
