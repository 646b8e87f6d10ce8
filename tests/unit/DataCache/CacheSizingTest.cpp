// Growing and shrinking the data cache on a real data file: a full disk
// refuses growth, a lowered size shrinks the pools and cuts the file's free
// tail, and held (dirty) pages are never dropped to make room.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CacheFixture.h"
#include "FileTestSupport.h"
#include "LogCapture.h"
#include "MissingPrerequisite.h"

namespace {

using BlockStore::Cache;
using BlockStore::CacheResizeStatus;
using datacache_test::DiskCache;
using datacache_test::kPageSize;
using datacache_test::MemoryCache;

const FileId kDirty = FileId(1, 42);
const FileId kClean = FileId(2, 42);

std::string DirtyData(uint32_t block) { return "written here " + std::to_string(block) + std::string(3000, 'd'); }

class CacheSizingTest : public datacache_test::CacheFixture {
 protected:
  // Dirty blocks written through the cache, one page each.
  void WriteDirty(uint32_t first, uint32_t count) {
    InCache([&](Cache& cache) {
      BlockStore::PutRequest put;
      put.id = BlockStore::ExtendedObjectId(kDirty);
      for (uint32_t block = first; block < first + count; ++block) {
        put.blocks.emplace_back(block, BlockStore::BlockBuffer(DirtyData(block)));
      }
      cache.Update(&put);
    });
  }
  void WriteClean(uint32_t count) {
    InCache([&](Cache& cache) {
      for (uint32_t block = 0; block < count; ++block) {
        PutPage(cache, kClean, block, "clean " + std::to_string(block), false);
      }
    });
  }
  // Every dirty block reads back from the cache as written and is still
  // dirty (no write-back runs here).
  void ExpectDirtyBlocks(uint32_t first, uint32_t count) {
    InCache([&](Cache& cache) {
      BlockStore::GetRequest get;
      get.id = BlockStore::ExtendedObjectId(kDirty);
      get.interval = {first, first + count};
      const std::vector<BlockStore::Block> blocks = cache.Retrieve(&get);
      ASSERT_EQ(blocks.size(), count);
      EXPECT_EQ(get.memCacheBlocks, count);
      for (const BlockStore::Block& block : blocks) {
        EXPECT_EQ(std::string(block.buffer.Data(), block.buffer.Size()), DirtyData(block.index)) << block.index;
      }
      EXPECT_EQ(cache.GetMapper().GetDirtyBytes(), static_cast<int64_t>(count * (1024 + DirtyData(0).size())));
    });
  }
  uint64_t StorePages() {
    uint64_t pages = 0;
    InCache([&](Cache& cache) { pages = cache.GetStorePageCount(); });
    return pages;
  }
  CacheResizeStatus Apply() {
    CacheResizeStatus status = CacheResizeStatus::None;
    InCache([&](Cache& cache) { status = cache.ApplyConfiguredSize(); });
    return status;
  }
};

TEST_F(CacheSizingTest, OnAFullDiskTheCacheRefusesToGrowThenShrinksWithoutLosingDirtyData) {
  TempDir dir;
  SmallTmpfs disk(dir.Path(), "size=1m");
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  Make(DiskCache(64, {}, dir.Path()));
  ASSERT_TRUE(Open());
  WriteDirty(0, 8);  // pages 0 to 7
  WriteClean(30);    // pages 8 to 37
  disk.Fill();
  ASSERT_LT(disk.FreeBytes(), kPageSize);

  // The owner asks for more room than the disk has.
  owner_.expand = true;
  owner_.configuredSize = 128 * kPageSize;
  EXPECT_EQ(Apply(), CacheResizeStatus::NoSpace);
  EXPECT_EQ(StorePages(), 64u);

  // The owner gives up and lowers the size: the pools shrink, the clean
  // pages at the tail go, the file is cut and the disk has room again.
  owner_.configuredSize = 16 * kPageSize;
  EXPECT_EQ(Apply(), CacheResizeStatus::None);
  EXPECT_EQ(StorePages(), 16u);
  EXPECT_GE(disk.FreeBytes(), 48 * kPageSize);
  InCache([](Cache& cache) {
    EXPECT_EQ(cache.GetLastResizeStatus(), CacheResizeStatus::None);
    const BlockStore::CachePagePools& pools = cache.GetPools();
    EXPECT_EQ(pools.GetAvailablePagesTotal() + pools.GetReadReserveTotal() + pools.GetWriteReserveTotal(), 16u);
    EXPECT_EQ(cache.GetSettings().pageCount, 16u);
    // The clean blocks that lived beyond the new end are gone from the index.
    EXPECT_LE(cache.GetMapper().GetPages(BlockStore::ExtendedObjectId(kClean), {0, 30}).size(), 8u);
  });
  ExpectDirtyBlocks(0, 8);

  // Reopened, the smaller cache still holds every dirty block.
  Close();
  Make(DiskCache(64, {}, dir.Path()));
  ASSERT_TRUE(Open());
  EXPECT_EQ(StorePages(), 16u);
  ExpectDirtyBlocks(0, 8);
}

TEST_F(CacheSizingTest, AWriteThatCannotGetPagesWithinTheTimeOutFailsWithItsCauseAndLosesNothing) {
  struct Case {
    std::string label;
    bool diskFull;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"TheDiskRefusesTheGrowth", true,
       "space: No cache page came free for the write within 50ms: the disk has no room to expand the cache."},
      {"NoUploadFreesAPage", false,
       "time-out: No cache page came free for the write within 50ms: the dirty pages were not uploaded in time."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    SmallTmpfs disk(dir.Path(), "size=1m");
    if (!disk.Mounted()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    }
    pageWaitTimeout = 50;
    // Each case's own page index, beside the small disk.
    TempDir index;
    Make(DiskCache(8, index.Path(), dir.Path()));
    // The data file is below its configured size and may only grow; no
    // stage below takes the dirty pages.
    owner_.configuredSize = 64 * kPageSize;
    ASSERT_TRUE(Open());
    if (c.diskFull) {
      disk.Fill();
      owner_.expand = true;
      EXPECT_EQ(Apply(), CacheResizeStatus::NoSpace);
    }
    // Dirty blocks, one write each, until a write finds no page.
    uint32_t written = 0;
    std::string failure;
    for (; written <= 8 && failure.empty(); ++written) {
      InCache([&](Cache& cache) {
        BlockStore::PutRequest put;
        put.id = BlockStore::ExtendedObjectId(kDirty);
        put.blocks.emplace_back(written, BlockStore::BlockBuffer(DirtyData(written)));
        try {
          cache.Update(&put);
        } catch (const NotEnoughDiskSpaceException& e) {
          failure = std::string("space: ") + GetOriginalExceptionMessage(e);
        } catch (const TimeoutException& e) {
          failure = std::string("time-out: ") + GetOriginalExceptionMessage(e);
        }
      });
    }
    --written;
    EXPECT_EQ(failure, c.failure);
    EXPECT_GT(written, 0u);
    ExpectDirtyBlocks(0, written);
    Destroy();
  }
}

TEST_F(CacheSizingTest, DirtyPagesAtTheTailHoldTheContractionUntilTheyAreFreed) {
  Make(DiskCache(64));
  ASSERT_TRUE(Open());
  WriteClean(20);    // pages 0 to 19
  WriteDirty(0, 8);  // pages 20 to 27
  owner_.configuredSize = 16 * kPageSize;
  EXPECT_EQ(Apply(), CacheResizeStatus::Compact);
  // The free tail above the dirty pages is cut; the dirty pages stay.
  EXPECT_EQ(StorePages(), 28u);
  // A read of the dirty pages lets them go again: the cache asks its owner
  // to go on, which finds them still held.
  int notices = owner_.resizeNotices;
  ExpectDirtyBlocks(0, 8);
  EXPECT_GT(owner_.resizeNotices, notices);
  InCache([](Cache& cache) {
    cache.ContinueContraction();
    EXPECT_EQ(cache.GetLastResizeStatus(), CacheResizeStatus::Compact);
  });
  EXPECT_EQ(StorePages(), 28u);
  // Once the pages above the new end are freed, the cache asks again, and
  // the contraction completes.
  notices = owner_.resizeNotices;
  InCache([](Cache& cache) { cache.RemovePages(BlockStore::ExtendedObjectId(kDirty), {0, 8}); });
  EXPECT_GT(owner_.resizeNotices, notices);
  InCache([](Cache& cache) {
    cache.ContinueContraction();
    EXPECT_EQ(cache.GetLastResizeStatus(), CacheResizeStatus::None);
  });
  EXPECT_EQ(StorePages(), 16u);
}

TEST_F(CacheSizingTest, GrowingFollowsTheOwnersStepAndShrinkingKeepsFourPages) {
  Make(MemoryCache(20));
  ASSERT_TRUE(Open());
  owner_.expand = true;
  owner_.configuredSize = 50 * kPageSize;
  // Without an answer about the disk, growth is allowed.
  owner_.diskPath = "";
  EXPECT_EQ(Apply(), CacheResizeStatus::None);
  EXPECT_EQ(StorePages(), 50u);
  InCache([](Cache& cache) {
    const BlockStore::CachePagePools& pools = cache.GetPools();
    EXPECT_EQ(pools.GetReadReserveTotal(), 5u);
    EXPECT_EQ(pools.GetWriteReserveTotal(), 5u);
    EXPECT_EQ(pools.GetAvailablePagesTotal(), 40u);
    EXPECT_EQ(cache.GetSettings().configuredSize, 50 * kPageSize);
  });
  owner_.configuredSize = 0;
  EXPECT_EQ(Apply(), CacheResizeStatus::None);
  InCache([](Cache& cache) {
    EXPECT_EQ(cache.GetSettings().pageCount, 4u);
    EXPECT_EQ(cache.GetStorePageCount(), 4u);
  });
}

TEST_F(CacheSizingTest, DroppingAndPruningFreeCleanPagesOnly) {
  Make(DiskCache(64));
  ASSERT_TRUE(Open());
  WriteDirty(0, 4);  // pages 0 to 3
  WriteClean(10);    // pages 4 to 13
  {
    LogCapture log("DataCache");
    InCache([](Cache& cache) { cache.DropCache(); });
    EXPECT_EQ(log.Count("Reclaimed evictable pages = 10"), 1) << log.Joined();
  }
  InCache([](Cache& cache) {
    EXPECT_EQ(cache.GetMapper().GetPages(BlockStore::ExtendedObjectId(kClean), {0, 10}).size(), 0u);
    EXPECT_EQ(cache.GetStorePageCount(), 64u);
  });
  ExpectDirtyBlocks(0, 4);
  // A prune keeps 200 MiB worth of pages at least: more than this file has.
  InCache([](Cache& cache) {
    const BlockStore::PruneResult result = cache.PruneCache();
    EXPECT_EQ(result.reclaimedPages, 0u);
    EXPECT_EQ(result.storePages, 64u);
    EXPECT_EQ(result.pageSize, kPageSize);
  });
  ExpectDirtyBlocks(0, 4);
}

}  // namespace
