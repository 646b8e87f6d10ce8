// The engine's read and write entries as the cache actor calls them, with
// get, put and truncate requests, over the log store: reads and writes
// larger than a reserve run in pieces the pools can serve, a put runs one
// write per run of consecutive blocks, pins are reported back in the
// request, and the statistics add up.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/Common/MetadataOperationUtils.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "ThrownBy.h"
#include "unit/DataCache/DataPathFixture.h"

namespace {

using BlockStore::Block;
using BlockStore::CacheStatistics;
using BlockStore::GetRequest;
using BlockStore::PutRequest;
using datacache_test::DataPathFixture;
using datacache_test::TaggedBlock;
using datacache_test::TextOf;

// Builds put and get requests for one file, runs them on a cache opened over a backend, and checks
// both the blocks returned and the result fields that the cache writes into the request itself.
// Each test opens its cache with a page count first. It then seeds the cache through Put or the
// backend alone through BackendPut, and that choice decides whether a later read hits or misses.
// The counters keep growing while a cache is open, so some tests compare two snapshots instead of
// absolute values.
const FileId kFile(60, 1);

// Expected contents can be rebuilt from the index and the stem alone: block 7 of "stored" holds
// "stored 7".
std::string DataOf(uint32_t index, const std::string& stem) { return stem + " " + std::to_string(index); }

// Keeps the order of the indices: {3, 2} gives block 3 and then block 2, which the descending put
// below depends on.
std::vector<Block> BlocksAt(const std::vector<uint32_t>& indices, const std::string& stem) {
  std::vector<Block> blocks;
  for (uint32_t i : indices) {
    blocks.push_back(TaggedBlock(i, DataOf(i, stem), stem + "-tag-" + std::to_string(i)));
  }
  return blocks;
}

// The end is excluded, as in the block intervals: Range(0, 4) gives 0 to 3, and an end at or below
// first gives an empty list.
std::vector<uint32_t> Range(uint32_t first, uint32_t end) {
  std::vector<uint32_t> indices;
  for (uint32_t i = first; i < end; ++i) {
    indices.push_back(i);
  }
  return indices;
}

class CacheReadWriteTest : public DataPathFixture {
 protected:
  // Has to run before any request, because a cache that is not open refuses reads and writes. The
  // page count also fixes the pool sizes the tests reason with.
  void OpenWith(uint64_t pages) {
    Options options;
    options.pages = pages;
    options.inMemory = true;
    OpenOverBackend(options);
    EnsureFile(kFile);
  }

  /// A put as the cache actor hands it on; the request is kept for its
  /// results.
  void Put(PutRequest* put) {
    InCache([&](BlockStore::Cache& cache) { cache.Update(put); });
  }
  PutRequest PutOf(const std::vector<uint32_t>& indices, const std::string& stem, uint32_t flags = 0) {
    PutRequest put;
    put.id = BlockStore::ExtendedObjectId(kFile);
    put.flags = flags;
    put.blocks = BlocksAt(indices, stem);
    return put;
  }
  // The caller keeps the request, because blockSources, cacheBlocks and memCacheBlocks are filled
  // in there and not in the returned blocks.
  std::vector<Block> Get(GetRequest* get) {
    std::vector<Block> blocks;
    InCache([&](BlockStore::Cache& cache) { blocks = cache.Retrieve(get); });
    return blocks;
  }
  GetRequest GetOf(BlockStore::BlockInterval interval, uint32_t flags = 0) {
    GetRequest get;
    get.id = BlockStore::ExtendedObjectId(kFile);
    get.interval = interval;
    get.flags = flags;
    return get;
  }
  // Copies the counters out of the cache, so a snapshot taken before a request stays as it was
  // while the request runs.
  std::array<uint64_t, CacheStatistics::kCount> Counters() {
    std::array<uint64_t, CacheStatistics::kCount> counters{};
    InCache([&](BlockStore::Cache& cache) { counters = cache.GetStatistics().counters; });
    return counters;
  }
};

// 1000 pages: reserves of 100 each. With 700 pages dirty only 100 available
// pages and the read reserve are left, fewer than a 250-block read needs at
// once; read in pieces of 100 it keeps every block.
TEST_F(CacheReadWriteTest, AReadLargerThanTheReadReserveRunsInPiecesAndKeepsEveryBlock) {
  OpenWith(1000);
  // The dirty pages belong to another file, so the reads of kFile cannot find any of its blocks in
  // the cache by accident.
  const FileId other(61, 1);
  PutRequest dirty;
  dirty.id = BlockStore::ExtendedObjectId(other);
  dirty.blocks = BlocksAt(Range(0, 700), "dirty");
  Put(&dirty);
  // Stored in the backend only, which makes all 250 blocks misses on the first read. The 700 dirty
  // pages and these 250 come to 950 of the 1000 pages, so there is room to keep every block.
  BackendPut(kFile, BlocksAt(Range(0, 250), "stored"));

  GetRequest first = GetOf({0, 250});
  const std::vector<Block> blocks = Get(&first);
  ASSERT_EQ(blocks.size(), 250u);
  for (uint32_t i = 0; i < 250; ++i) {
    EXPECT_EQ(blocks[i].index, i);
    EXPECT_EQ(TextOf(blocks[i]), DataOf(i, "stored"));
  }
  // One entry per block: 0 for a block fetched from the backend, 1 for a block found in the cache.
  EXPECT_EQ(first.blockSources, std::vector<uint8_t>(250, 0));
  EXPECT_EQ(first.cacheBlocks, 250u) << "fetched from the backend";
  EXPECT_EQ(first.memCacheBlocks, 0u);

  // With the stored objects gone, the second read can succeed only from the pages the first one
  // left behind.
  EmptyBucket();
  GetRequest second = GetOf({0, 250});
  EXPECT_EQ(Get(&second).size(), 250u);
  EXPECT_EQ(second.blockSources, std::vector<uint8_t>(250, 1));
  EXPECT_EQ(second.memCacheBlocks, 250u);
  const auto counters = Counters();
  // Reads, hits and misses count blocks, not requests: two reads of 250 blocks give 500, half of
  // them missed and half hit.
  EXPECT_EQ(counters[CacheStatistics::kTotalReads], 500u);
  EXPECT_EQ(counters[CacheStatistics::kTotalHits], 250u);
  EXPECT_EQ(counters[CacheStatistics::kTotalMisses], 250u);
  EXPECT_EQ(counters[CacheStatistics::kOutstandingReads], 0u);
  EXPECT_EQ(counters[CacheStatistics::kTotalBytesRead],
            counters[CacheStatistics::kTotalBytesHit] + counters[CacheStatistics::kTotalBytesMissed]);
  EXPECT_EQ(counters[CacheStatistics::kTotalWrites], 700u) << "the 700-block put ran in pieces too";
}

TEST_F(CacheReadWriteTest, APutWritesEachRunOfConsecutiveBlocksOnItsOwn) {
  // mapped is in ascending block order, as PagesOf lists the pages, whatever the order of the put.
  // In "AGap" the runs are 5 to 7 and 9 to 10, and block 8 must stay unmapped. In "Descending"
  // block 2 does not follow block 3, so each is a run of its own.
  struct Case {
    std::string label;
    std::vector<uint32_t> blocks;
    std::vector<uint32_t> mapped;
  };
  const std::vector<Case> cases = {
      {"AGap", {5, 6, 7, 9, 10}, {5, 6, 7, 9, 10}},
      {"Descending", {3, 2}, {2, 3}},
  };
  OpenWith(40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PutRequest put = PutOf(c.blocks, c.label);
    Put(&put);
    std::vector<uint32_t> mapped;
    for (const BlockStore::PageDescriptor& page : PagesOf(kFile, {0, 20})) {
      mapped.push_back(page.blockId);
    }
    EXPECT_EQ(mapped, c.mapped) << "no page for a block the put does not carry";
    const Retrieved read = Read(kFile, {0, 20});
    for (uint32_t block : c.blocks) {
      EXPECT_EQ(read.data.at(block), DataOf(block, c.label));
    }
    // The cases share one cache and one file. Without this removal the pages of "AGap" would show
    // up in the list expected for "Descending".
    InCache([](BlockStore::Cache& cache) { cache.RemovePages(BlockStore::ExtendedObjectId(kFile), {0, 20}); });
  }
}

TEST_F(CacheReadWriteTest, APutReportsItsPinInTheRequest) {
  // pinnedBefore is put into the request ahead of the call. Starting "Pinned" at false shows that
  // the cache sets the field, and starting "NotAsked" at true shows that a put without the flag
  // does not clear it.
  struct Case {
    std::string label;
    std::vector<Block> blocks;
    uint32_t flags;
    bool pinnedBefore;
    bool pinnedAfter;
    uint64_t pinnedPages;
  };
  std::vector<Case> cases;
  cases.push_back({"Pinned", BlocksAt({0, 1, 2}, "pin"), PutRequest::kPin, false, true, 3});
  cases.push_back({"NotAsked", BlocksAt({3}, "plain"), 0, true, true, 0});
  // A put without blocks has no last block that could be pinned: it does not
  // ask for a pin, and its request keeps what it said.
  cases.push_back({"NothingToPin", {}, PutRequest::kPin, true, true, 0});
  // A metadata block counts as a write but takes no pin: this case expects one more write and no
  // more pins.
  std::vector<Block> metadata;
  metadata.push_back(BlockStore::MakeMetadataBlock(FileMetadataOperation(1, 2, 300, 300, TieringData{})));
  cases.push_back({"MetadataOnly", std::move(metadata), PutRequest::kPin, true, true, 0});
  OpenWith(40);
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases run on one cache, so only the difference between two snapshots belongs to a single
    // put.
    const auto before = Counters();
    PutRequest put;
    put.id = BlockStore::ExtendedObjectId(kFile);
    put.flags = c.flags;
    put.blocks = std::move(c.blocks);
    put.pinned = c.pinnedBefore;
    Put(&put);
    EXPECT_EQ(put.pinned, c.pinnedAfter);
    const auto after = Counters();
    EXPECT_EQ(after[CacheStatistics::kTotalPins] - before[CacheStatistics::kTotalPins], c.pinnedPages);
    // The size comes from the request, since the blocks of the case were moved into it. This also
    // needs Update to leave put.blocks in place.
    EXPECT_EQ(after[CacheStatistics::kTotalWrites] - before[CacheStatistics::kTotalWrites], put.blocks.size());
  }
  // Only the first case pinned anything, and none of the later puts took its 3 pins away.
  InCache(
      [](BlockStore::Cache& cache) { EXPECT_EQ(cache.GetPinnedPages(BlockStore::ExtendedObjectId(kFile)), 3u); });
}

TEST_F(CacheReadWriteTest, APinningTruncationIsRefusedBeforeAnythingChanges) {
  OpenWith(40);
  PutRequest put = PutOf({0, 1, 2}, "kept");
  Put(&put);
  const auto before = Counters();
  InCache([](BlockStore::Cache& cache) {
    BlockStore::TruncateRequest truncate;
    truncate.id = BlockStore::ExtendedObjectId(kFile);
    // The truncation uses the same flag bit as a put.
    truncate.flags = PutRequest::kPin;
    truncate.blocks.push_back(TaggedBlock(1, "rest", "rest-tag"));
    const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { cache.Truncate(&truncate); });
    EXPECT_EQ(thrown.message, "pin blocks when truncating");
  });
  // The refused request must not leave a store write counted as outstanding.
  EXPECT_EQ(Counters()[CacheStatistics::kOutstandingStoreWrites], before[CacheStatistics::kOutstandingStoreWrites]);
  // Block 2 lies behind block 1, the one the truncation carried, and still reads back as it was
  // put.
  EXPECT_EQ(Read(kFile, {0, 3}).data.at(2), DataOf(2, "kept"));
}

TEST_F(CacheReadWriteTest, AReadCountsAsAPrefetchOnlyWhenItCarriesThePrefetchFlag) {
  OpenWith(40);
  BackendPut(kFile, BlocksAt(Range(0, 4), "stored"));
  GetRequest prefetch = GetOf({0, 4}, GetRequest::kPrefetch);
  Get(&prefetch);
  auto counters = Counters();
  // Prefetches have their own set of counters, in the same order as the ordinary ones and shifted
  // by kPrefetchBase. The 4 blocks must appear there and leave the ordinary kTotalReads at 0.
  EXPECT_EQ(counters[CacheStatistics::kPrefetchBase + CacheStatistics::kTotalReads], 4u);
  EXPECT_EQ(counters[CacheStatistics::kPrefetchBase + CacheStatistics::kTotalMisses], 4u);
  EXPECT_EQ(counters[CacheStatistics::kTotalReads], 0u);
  // A fetch-only read hands back no blocks, yet it is counted. Its 4 blocks are hits because the
  // prefetch has already brought them in.
  GetRequest fetchOnly = GetOf({0, 4}, GetRequest::kFetchOnly);
  EXPECT_TRUE(Get(&fetchOnly).empty());
  counters = Counters();
  EXPECT_EQ(counters[CacheStatistics::kTotalReads], 4u) << "a fetch-only read counts like any other";
  EXPECT_EQ(counters[CacheStatistics::kTotalHits], 4u);
}

TEST_F(CacheReadWriteTest, AnEmptyReadReturnsNothingAndCountsNothing) {
  OpenWith(40);
  BackendPut(kFile, BlocksAt(Range(0, 4), "stored"));
  const auto before = Counters();
  // The interval is half open, so {2, 2} holds no block although block 2 exists in the backend.
  // The pin flag is set to show that nothing gets pinned either.
  GetRequest empty = GetOf({2, 2}, GetRequest::kPin);
  empty.pinned = true;
  EXPECT_TRUE(Get(&empty).empty());
  EXPECT_TRUE(empty.blockSources.empty());
  // Only the clocks move: the read's time, and the wait for the one get of
  // the empty range that still goes to the backend.
  const auto after = Counters();
  // Walks every counter instead of a chosen few, so a counter added later is checked too, and a
  // failure names the one that moved.
  for (size_t i = 0; i < CacheStatistics::kCount; ++i) {
    if (i != CacheStatistics::kTotalReadTime && i != CacheStatistics::kTotalHitTime &&
        i != CacheStatistics::kTotalMissTime) {
      EXPECT_EQ(after[i], before[i]) << CacheStatistics::Name(i);
    }
  }
}

}  // namespace
