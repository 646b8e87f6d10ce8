// The engine core on an opened cache: the split of its pools, its
// reservations, its counters, checksum checks and the removal of pages.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/Common/AuxDataHelper.h"
#include "CacheFixture.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using BlockStore::Cache;
using BlockStore::CacheBase;
using BlockStore::CacheStatistics;
using BlockStore::FlushingState;
using BlockStore::PageDescriptor;
using datacache_test::DiskCache;
using datacache_test::MemoryCache;

// Exercises the cache object directly, below the level of whole requests where it can: page pools
// and reservations, status, counters, checksums, invalidation, eviction and pins. Make creates a
// cache that is still closed and Open makes it usable. Most checks then run inside InCache, which
// hands them the cache. Many tests follow the free units of the pools: a dirty or pinned page is
// held and has no free unit, while a clean unpinned page counts as free even though it still holds
// data.
const FileId kFile = FileId::FromString("1:42");

class CacheTest : public datacache_test::CacheFixture {};

// Each reserve is a tenth of the pages, rounded down, and the rest is available. For 19 pages that
// is 1 and 1, leaving 17; for 20 pages it is 2 and 2, leaving 16.
struct Split {
  uint64_t pages;
  uint64_t readReserve;
  uint64_t writeReserve;
  uint64_t available;
};

TEST_F(CacheTest, AnOpenSplitsThePagesIntoTheReservesAndTheAvailablePages) {
  // 19 and 20 sit on either side of a rounding step, where one more page adds one to both reserves
  // and takes one from the available pages.
  for (const Split& split :
       {Split{19, 1, 1, 17}, Split{20, 2, 2, 16}, Split{100, 10, 10, 80}, Split{1000, 100, 100, 800}}) {
    Make(MemoryCache(split.pages));
    ASSERT_TRUE(Open()) << split.pages;
    InCache([&](Cache& cache) {
      const BlockStore::CacheStatus status = cache.GetStatus();
      EXPECT_TRUE(status.enabled);
      EXPECT_EQ(status.totalPages, split.pages);
      EXPECT_EQ(status.readReserveTotal, split.readReserve);
      EXPECT_EQ(status.writeReserveTotal, split.writeReserve);
      EXPECT_EQ(status.availablePages, split.available);
      EXPECT_EQ(status.pageSize, datacache_test::kPageSize);
      EXPECT_EQ(status.maxConfiguredSize, split.pages * datacache_test::kPageSize);
      EXPECT_EQ(status.cacheId.size(), 36u);
      EXPECT_EQ(status.cacheId, cache.GetConfiguredId());
      // Every page of a fresh cache may be taken now, each pool full.
      const BlockStore::CachePagePools& pools = cache.GetPools();
      EXPECT_EQ(pools.GetAvailablePagesTotal() + pools.GetReadReserveTotal() + pools.GetWriteReserveTotal(),
                split.pages);
      // Counts only pages that have been written, so it is 0 here although the pools are full. The
      // counter test below sees it grow to two pages after two writes.
      EXPECT_EQ(cache.GetInitializedSize(), 0u);
    });
  }
}

TEST_F(CacheTest, AClosedCacheReportsNothing) {
  Make(MemoryCache(20));
  // GetStatus answers on a cache that was never opened, while reads, writes and reservations throw
  // there.
  InCache([](Cache& cache) {
    const BlockStore::CacheStatus status = cache.GetStatus();
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(status.totalPages, 0u);
    EXPECT_EQ(status.cacheId, "");
  });
  ASSERT_TRUE(Open());
  Close();
  InCache([](Cache& cache) {
    EXPECT_FALSE(cache.GetStatus().enabled);
    // An ordinary close is not a reason for the cache to ask for termination.
    EXPECT_FALSE(cache.ShouldTerminate());
  });
}

TEST_F(CacheTest, ReservationsTakeFromTheAvailablePagesAndTheReserveOfTheirKind) {
  Make(MemoryCache(100));
  ASSERT_TRUE(Open());
  InCache([](Cache& cache) {
    // 101 blocks exceed all 100 pages, so no release could ever satisfy the request. It is refused
    // with an exception and not with the 0 that means too few pages are free now.
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
                cache.TryReservePages({0, 101});
              }),
              "The request is too big to fit in the cache.");
    // An empty range needs no pages, and all three entries answer 0 at once.
    EXPECT_EQ(cache.TryReservePages({7, 7}), 0u);
    EXPECT_EQ(cache.AwaitReserveWritePages({7, 7}), 0u);
    EXPECT_EQ(cache.TryReserveAvailablePages({7, 7}), 0u);
    // 74 of the 80 available pages taken for pinning: 6 are left.
    ASSERT_EQ(cache.TryReserveAvailablePages({0, 74}), 74u);
    // A reservation takes all it asks for or nothing. Only 6 available pages are left for these 7,
    // and this entry does not turn to the read reserve for the missing one.
    EXPECT_EQ(cache.TryReserveAvailablePages({0, 7}), 0u);
    // A read takes the 6 and 4 of the read reserve; a second read of 10
    // finds only 6 in the read reserve and takes nothing.
    EXPECT_EQ(cache.TryReservePages({0, 10}), 10u);
    // This 0 means that nothing was taken: the 6 units left in the read reserve are still there in
    // the next check.
    EXPECT_EQ(cache.TryReservePages({0, 10}), 0u);
    // GetPools gives const access, while the accessors of the single pools need a mutable object,
    // hence the cast here and in the tests below.
    EXPECT_EQ(BlockStore::CachePagePools::FreeUnits(
                  const_cast<BlockStore::CachePagePools&>(cache.GetPools()).ReadReserve()),
              6u);
    // Pages given back fill the read reserve before the available pages.
    cache.ReleasePages(5);
    auto& pools = const_cast<BlockStore::CachePagePools&>(cache.GetPools());
    // The read reserve held 6 of its 10 units. Of the 5 given back, 4 fill it up and the last one
    // goes to the available pages.
    EXPECT_EQ(pools.ReadReserve().GetUnits(), 10u);
    EXPECT_EQ(pools.AvailablePages().GetUnits(), 1u);
    // Reads never drew on the write reserve, so it is still full.
    EXPECT_EQ(pools.WriteReserve().GetUnits(), 10u);
  });
}

TEST_F(CacheTest, AWriterAtTheConfiguredSizeWithoutWriteBackFailsAndGivesItsPagesBack) {
  Make(MemoryCache(20));
  ASSERT_TRUE(Open());
  InCache([](Cache& cache) {
    auto& pools = const_cast<BlockStore::CachePagePools&>(cache.GetPools());
    // A cache of 20 pages starts with 16 available and 2 in each reserve. Together with the next
    // line this leaves a writer 2 available pages and 1 in the write reserve, 3 in all, one short
    // of the 4 it will ask for.
    ASSERT_EQ(cache.TryReserveAvailablePages({0, 14}), 14u);   // 2 available left
    ASSERT_EQ(pools.WriteReserve().TryAcquire(1, false), 1u);  // 1 in the write reserve
    // Write-back switched off: no upload can make room and the data file
    // cannot grow, so the writer of 4 pages fails instead of waiting for
    // ever.
    cache.DisableBackendWrites();
    EXPECT_EQ(WrappedMessageOf<ObjectStoreException>([&] {
                cache.AwaitReserveWritePages({0, 4});
              }),
              "Offline mode - cache full!");
    // The 2 pages it took came back, topping up the write reserve first.
    EXPECT_EQ(pools.AvailablePages().GetUnits(), 1u);
    // The free total is 3 as before, but split differently: one returned page fills the write
    // reserve to its 2 and the other becomes available.
    EXPECT_EQ(pools.WriteReserve().GetUnits(), 2u);
    // The object store out of reach (a put limit of 0).
    cache.SetBackendPutLimit(0);
    EXPECT_EQ(WrappedMessageOf<ObjectStoreInaccessibleException>([&] {
                cache.AwaitReserveWritePages({0, 4});
              }),
              "Object store is not accessible.");
    // The second failure leaves the pools exactly as they were, so repeated failures do not leak
    // pages.
    EXPECT_EQ(pools.AvailablePages().GetUnits(), 1u);
    EXPECT_EQ(pools.WriteReserve().GetUnits(), 2u);
    // A writer short of pages does not borrow from the read reserve.
    EXPECT_EQ(pools.ReadReserve().GetUnits(), 2u);
    // The same error comes from the plain check, without any reservation.
    EXPECT_EQ(WrappedMessageOf<ObjectStoreInaccessibleException>([&] { cache.CheckBackendAccessible(); }),
              "Object store is not accessible.");
  });
}

TEST_F(CacheTest, AChecksumIsTheBlocksTagAndAMismatchIsLogged) {
  // The cache is never opened in this test, because the checksum comparison needs no pages.
  Make(MemoryCache(20));
  // In the logged text "Expected" is the tag of the block and "actual" is the checksum passed in,
  // both as upper-case hex. A block without a tag counts as having an empty one, so it matches an
  // empty checksum and fails against the byte 01.
  struct Case {
    const char* tag;  // null: the block has no "tag"
    std::string checksum;
    bool equal;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {nullptr, "", true, nullptr},
      {nullptr, std::string("\x01", 1), false, "Checksum mismatch. Expected= , actual= 01"},
      {"\x0a\x0b", "\x0a\x0b", true, nullptr},
      {"\x0a\x0b", "\x0a\x0c", false, "Checksum mismatch. Expected= 0A0B, actual= 0A0C"},
  };
  for (const Case& c : cases) {
    BlockStore::Block block(3, BlockStore::BlockBuffer(std::string(100, 'x')));
    if (c.tag != nullptr) {
      block.WriteAuxAttributes({{"tag", c.tag}});
    }
    LogCapture log("DataCache");
    bool equal = false;
    InCache([&](Cache& cache) { equal = cache.VerifyChecksum(c.checksum, block); });
    EXPECT_EQ(equal, c.equal) << c.logged;
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1) << log.Joined();
    } else {
      // Looks for the common start of the message, so a mismatch logged with any values would be
      // noticed.
      EXPECT_EQ(log.Count("Checksum mismatch"), 0) << log.Joined();
    }
  }
}

TEST_F(CacheTest, RemovingPagesKeepsDirtyOnesWhenAskedAndMarksRunningUploads) {
  Make(MemoryCache(40));
  ASSERT_TRUE(Open());
  InCache([this](Cache& cache) {
    // Blocks 0, 1 and 2 lie inside the range {0, 5} used below. Block 5 is the excluded end and
    // has to survive both calls.
    const PageDescriptor clean = PutPage(cache, kFile, 0, "clean", false);
    const PageDescriptor dirty = PutPage(cache, kFile, 1, "dirty", true);
    const PageDescriptor uploading = PutPage(cache, kFile, 2, "uploading", true);
    const PageDescriptor other = PutPage(cache, kFile, 5, "outside", false);
    // Stands for an upload in progress; no real one runs in this test.
    cache.GetFlushingPages().Set(uploading.pageId, FlushingState::Flushing);
    auto& pools = const_cast<BlockStore::CachePagePools&>(cache.GetPools());
    // Taken after the puts, so the clean pages are already counted as free and only the release of
    // dirty ones can raise it.
    const uint64_t freeBefore = pools.AvailablePages().GetUnits();

    // KeepDirty drops the clean page alone. The data of the other two exists only in the cache,
    // and the upload state must not change.
    cache.InvalidateRange(kFile, {0, 5}, CacheBase::InvalidationStrategy::KeepDirty);
    EXPECT_FALSE(cache.GetMapper().LookupPage(clean.pageId).HasPage());
    EXPECT_TRUE(cache.GetMapper().LookupPage(dirty.pageId).HasPage());
    EXPECT_TRUE(cache.GetMapper().LookupPage(uploading.pageId).HasPage());
    EXPECT_EQ(cache.GetFlushingPages().Get(uploading.pageId), FlushingState::Flushing);

    cache.InvalidateRange(kFile, {0, 5}, CacheBase::InvalidationStrategy::RemoveAll);
    EXPECT_FALSE(cache.GetMapper().LookupPage(dirty.pageId).HasPage());
    EXPECT_FALSE(cache.GetMapper().LookupPage(uploading.pageId).HasPage());
    // The entry is not erased but turns to Removed, which leaves a mark for the upload that is
    // still running.
    EXPECT_EQ(cache.GetFlushingPages().Get(uploading.pageId), FlushingState::Removed);
    EXPECT_TRUE(cache.GetMapper().LookupPage(other.pageId).HasPage());
    // Both dirty pages were inside the range, so nothing is left to upload.
    EXPECT_EQ(cache.GetMapper().GetDirtyBytes(), 0);
    // The two dirty pages were held: freeing them gives their units back
    // (the clean one was a unit already).
    EXPECT_EQ(pools.AvailablePages().GetUnits(), freeBefore + 2);
    // An empty range invalidates nothing and counts nothing.
    cache.InvalidateRange(kFile, {3, 3}, CacheBase::InvalidationStrategy::RemoveAll);
    // Three calls were made, and the empty range {3, 3} is not counted.
    EXPECT_EQ(cache.GetStatistics().counters[CacheStatistics::kInvalidatedRanges], 2u);
  });
}

TEST_F(CacheTest, ADiscardedPageIsGoneFromTheIndexAndItsUnitIsBack) {
  Make(MemoryCache(40));
  ASSERT_TRUE(Open());
  LogCapture log("DataCache");
  InCache([this](Cache& cache) {
    // The page is dirty, so it is held. That is why discarding it gives back a unit, where a clean
    // page would not change the count.
    const PageDescriptor page = PutPage(cache, kFile, 4, "changed behind the cache", true);
    auto& pools = const_cast<BlockStore::CachePagePools&>(cache.GetPools());
    const uint64_t freeBefore = pools.AvailablePages().GetUnits();
    cache.DiscardPage(page);
    EXPECT_FALSE(cache.GetMapper().LookupPage(page.pageId).HasPage());
    // Checks the second way into the index: the page must be gone by its file and block as well as
    // by its page id.
    EXPECT_EQ(cache.GetMapper().GetPages(page.GetObject(), {0, 10}).size(), 0u);
    EXPECT_EQ(pools.AvailablePages().GetUnits(), freeBefore + 1);
  });
  // A discard is logged twice, once when it begins and once when it is done.
  EXPECT_EQ(log.Count("Discarding page Page(objectId="), 1) << log.Joined();
  EXPECT_EQ(log.Count("Page was discarded: Page(objectId="), 1) << log.Joined();
}

TEST_F(CacheTest, CountersAddUpAndTheComputedOnesComeFromTheParts) {
  Make(MemoryCache(40));
  ASSERT_TRUE(Open());
  InCache([this](Cache& cache) {
    PutPage(cache, kFile, 0, std::string(100, 'a'), true);
    PutPage(cache, kFile, 1, std::string(50, 'b'), false);
    cache.AddBackendBytesWritten(7);
    cache.AddBackendBytesWritten(5);
    cache.CountBackendWrite();
    cache.CountFailedBackendRequest();
    cache.CountInvalidateRequest();
    cache.AddBackendWriteTime(30);
    cache.AddOutstandingStoreReads(3);
    // The outstanding counters take signed changes, so 3 and then -1 leave 2.
    cache.AddOutstandingStoreReads(-1);
    cache.AddOutstandingStoreWrites(2);
    const auto c = cache.GetStatistics().counters;
    EXPECT_EQ(c[CacheStatistics::kTotalBytesWrittenBackend], 12u);
    EXPECT_EQ(c[CacheStatistics::kTotalBackendWrites], 1u);
    EXPECT_EQ(c[CacheStatistics::kFailedBackendRequests], 1u);
    EXPECT_EQ(c[CacheStatistics::kInvalidateRequests], 1u);
    EXPECT_EQ(c[CacheStatistics::kTotalBackendWriteTime], 30u);
    EXPECT_EQ(c[CacheStatistics::kOutstandingStoreReads], 2u);
    EXPECT_EQ(c[CacheStatistics::kOutstandingStoreWrites], 2u);
    // A page counts its data plus 1024 bytes. The dirty page gives 1024 + 100, and the next line
    // adds the clean page of 50 bytes, which makes 2048 + 150.
    EXPECT_EQ(c[CacheStatistics::kDirtyBytes], 1024u + 100u);
    EXPECT_EQ(c[CacheStatistics::kCachedBytes], 2 * 1024u + 150u);
    EXPECT_EQ(c[CacheStatistics::kUsedPages], 2u);
    EXPECT_EQ(c[CacheStatistics::kInitializedPages], 2u);
    EXPECT_EQ(c[CacheStatistics::kPinnedPages], 0u);
    EXPECT_EQ(cache.GetInitializedSize(), 2 * datacache_test::kPageSize);
  });
  EXPECT_EQ(CacheStatistics::Name(CacheStatistics::kTotalBytesRead), "totalBytesRead");
  EXPECT_EQ(CacheStatistics::Name(CacheStatistics::kPrefetchBase), "prefetchBytes");
  // Written as plain numbers on purpose of the check: the names are tied to fixed positions, so
  // inserting a counter ahead of them makes this fail.
  EXPECT_EQ(CacheStatistics::Name(13), "prefetches");
  EXPECT_EQ(CacheStatistics::Name(19), "outstandingPrefetches");
  EXPECT_EQ(CacheStatistics::Name(CacheStatistics::kPinnedPages), "pinnedPages");
}

TEST_F(CacheTest, APageInUseIsNeverEvictedAndAnEvictedPageLeavesTheIndex) {
  Make(MemoryCache(20));
  ASSERT_TRUE(Open());
  InCache([this](Cache& cache) {
    // Every page of the data file holds a clean block.
    std::vector<PageDescriptor> pages;
    // 20 blocks fill all 20 pages, so the allocator has no empty page to give and must evict one.
    // Block 0 is written first and is therefore the oldest.
    for (uint32_t block = 0; block < 20; ++block) {
      pages.push_back(PutPage(cache, kFile, block, "block " + std::to_string(block), false));
    }
    // The least recently used page is in use by a running request: the
    // allocator must give the next one.
    cache.GetPagesInUse().Set(pages[0].pageId, true);
    BlockStore::PageDescriptors taken;
    {
      // The allocation changes the index, so it runs in a transaction that is committed before the
      // checks look at the result.
      BlockStore::TransactionScope scope(cache.GetTransaction());
      taken = cache.GetAllocator().New(1);
      scope.Commit();
    }
    ASSERT_EQ(taken.size(), 1u);
    // The page in use is passed over, not waited for, and the next oldest is taken.
    EXPECT_EQ(taken[0].pageId, pages[1].pageId);
    EXPECT_TRUE(cache.GetMapper().LookupPage(pages[0].pageId).HasPage());
    EXPECT_FALSE(cache.GetMapper().LookupPage(pages[1].pageId).HasPage());
    // {1, 2} covers block 1 alone, whose mapping must have gone together with its page.
    EXPECT_EQ(cache.GetMapper().GetPages(pages[1].GetObject(), {1, 2}).size(), 0u);
  });
}

}  // namespace

namespace {

TEST_F(CacheTest, AWriteThroughTheCacheIsReadBackFromItsDirtyPages) {
  Make(DiskCache(40));
  ASSERT_TRUE(Open());
  InCache([](Cache& cache) {
    BlockStore::PutRequest put;
    put.id = BlockStore::ExtendedObjectId(kFile);
    // Block 8 is left out, so the put consists of two runs, 5 to 7 and 9.
    for (uint32_t block : {5U, 6U, 7U, 9U}) {
      put.blocks.emplace_back(block, BlockStore::BlockBuffer("data of block " + std::to_string(block)));
    }
    cache.Update(&put);
    const auto c = cache.GetStatistics().counters;
    EXPECT_EQ(c[CacheStatistics::kTotalWrites], 4u);
    // "data of block 5" is 15 bytes long, and so are the others because their indices have one
    // digit. Each page adds 1024 to that.
    EXPECT_EQ(c[CacheStatistics::kDirtyBytes], 4 * 1024u + 4 * 15u);

    BlockStore::GetRequest get;
    get.id = BlockStore::ExtendedObjectId(kFile);
    // Ends before the gap at block 8, so every block asked for is in the cache.
    get.interval = {5, 8};
    const std::vector<BlockStore::Block> blocks = cache.Retrieve(&get);
    ASSERT_EQ(blocks.size(), 3u);
    for (const BlockStore::Block& block : blocks) {
      EXPECT_EQ(std::string(block.buffer.Data(), block.buffer.Size()),
                "data of block " + std::to_string(block.index));
    }
    // Counts blocks found in the cache even though this one keeps its pages in a data file.
    // cacheBlocks, which counts fetches from the backend, stays 0.
    EXPECT_EQ(get.memCacheBlocks, 3u);
    EXPECT_EQ(get.cacheBlocks, 0u);
    EXPECT_EQ(cache.GetStatistics().counters[CacheStatistics::kTotalHits], 3u);
  });
}

}  // namespace

namespace {

TEST_F(CacheTest, NothingIsServedBeforeTheOpenNorAfterTheClose) {
  Make(MemoryCache(20));
  // The same four calls, a read, a write and both kinds of reservation, must fail alike in both
  // closed states, so they are written once and run twice.
  const auto refused = [this] {
    InCache([](Cache& cache) {
      BlockStore::GetRequest get;
      get.id = BlockStore::ExtendedObjectId(kFile);
      get.interval = {0, 1};
      EXPECT_EQ(WrappedMessageOf<CacheStoppedException>([&] { cache.Retrieve(&get); }), "Cache stopping.");
      BlockStore::PutRequest put;
      put.id = BlockStore::ExtendedObjectId(kFile);
      put.blocks.emplace_back(0, BlockStore::BlockBuffer(std::string("x")));
      EXPECT_EQ(WrappedMessageOf<CacheStoppedException>([&] { cache.Update(&put); }), "Cache stopping.");
      EXPECT_EQ(WrappedMessageOf<CacheStoppedException>([&] { cache.TryReservePages({0, 1}); }), "Cache stopping.");
      EXPECT_EQ(WrappedMessageOf<CacheStoppedException>([&] {
                  cache.AwaitReserveWritePages({0, 1});
                }),
                "Cache stopping.");
    });
  };
  refused();
  ASSERT_TRUE(Open());
  Close();
  refused();
}

TEST_F(CacheTest, UnpinningGivesTheCleanPinnedPagesBackAndKeepsTheDirtyOnesHeld) {
  Make(MemoryCache(40));
  ASSERT_TRUE(Open());
  LogCapture log("DataCache");
  InCache([](Cache& cache) {
    BlockStore::PutRequest put;
    put.id = BlockStore::ExtendedObjectId(kFile);
    put.flags = BlockStore::PutRequest::kPin;
    for (uint32_t block = 0; block < 3; ++block) {
      put.blocks.emplace_back(block, BlockStore::BlockBuffer("pinned " + std::to_string(block)));
    }
    cache.Update(&put);
    EXPECT_TRUE(put.pinned);
    // One count covers the whole cache and the next only this file. They agree because nothing
    // else is pinned.
    EXPECT_EQ(cache.GetMapper().GetPinnedPageCount(), 3u);
    EXPECT_EQ(cache.GetPinnedPages(put.id), 3u);
    // Two of them uploaded: clean, yet held while pinned.
    BlockStore::PageDescriptors pages = cache.GetMapper().GetPages(put.id, {0, 2});
    // MarkPagesClean gets descriptors whose modTime equals the dirty time the page has now. The
    // checks below need both pages to become clean.
    for (BlockStore::PageDescriptor& page : pages) {
      page.modTime = cache.GetMapper().GetDirtyTime(page.pageId);
    }
    {
      BlockStore::TransactionScope scope(cache.GetTransaction());
      cache.GetMapper().MarkPagesClean(pages);
      scope.Commit();
    }
    auto& pools = const_cast<BlockStore::CachePagePools&>(cache.GetPools());
    // Taken after the two pages became clean. They are still pinned and so still held, which
    // leaves their units for Unpin to give back.
    const uint64_t freeBefore = pools.AvailablePages().GetUnits();
    cache.Unpin(kFile);
    EXPECT_EQ(cache.GetMapper().GetPinnedPageCount(), 0u);
    // Only the two clean pages become free. The third is still dirty and remains the one locked
    // page checked below.
    EXPECT_EQ(pools.AvailablePages().GetUnits(), freeBefore + 2);
    // Counts every page that lost its pin, the dirty one included.
    EXPECT_EQ(cache.GetStatistics().counters[CacheStatistics::kTotalUnpins], 3u);
    EXPECT_EQ(cache.GetAllocator().GetLockedPageCount(), 1u);

    // Pinned again and unpinned all at once.
    put.blocks.clear();
    // The request is used again with its pin flag still set, so these 4 new blocks are pinned as
    // well.
    for (uint32_t block = 5; block < 9; ++block) {
      put.blocks.emplace_back(block, BlockStore::BlockBuffer("again " + std::to_string(block)));
    }
    cache.Update(&put);
    EXPECT_EQ(cache.GetMapper().GetPinnedPageCount(), 4u);
    EXPECT_FALSE(cache.IsUnpinAllRunning());
    cache.UnpinAll();
    EXPECT_EQ(cache.GetMapper().GetPinnedPageCount(), 0u);
    // The counter goes on from before: 3 from the first unpin and 4 from this one.
    EXPECT_EQ(cache.GetStatistics().counters[CacheStatistics::kTotalUnpins], 7u);
  });
  // The message reports the state at the time of Unpin: 3 pinned pages, of which 2 had been marked
  // clean.
  EXPECT_EQ(log.Count("with 3 pinned pages, of which 1 were dirty."), 1) << log.Joined();
  EXPECT_EQ(log.Count("All pages unpinned."), 1) << log.Joined();
}

}  // namespace
