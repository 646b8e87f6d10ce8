// Reads through an opened cache over the log store: misses come from the
// log store and stay in pages, hits never reach it, a page whose bytes no
// longer carry their tag is fetched again instead of being served, and a
// read that fails gives back every page, reservation and lock it held.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/DataCache/RetrieveRequest.h"
#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/DataCache/DataPathFixture.h"

namespace {

using BlockStore::BlockInterval;
using BlockStore::GetRequest;
using datacache_test::DataPathFixture;
using datacache_test::TaggedBlock;

const FileId kFile(10, 1);

std::string DataOf(uint32_t index) { return "block " + std::to_string(index) + " of the file"; }
std::string TagOf(uint32_t index) { return "tag-" + std::to_string(index) + "-0123456789abcdef"; }

class RetrieveRequestTest : public DataPathFixture {
 protected:
  void SetUp() override {
    Options options;
    options.pages = 40;
    OpenOverBackend(options);
  }

  /// Blocks [0, count) of the file in the log store, each with its tag.
  void StoreInBackend(uint32_t count) {
    std::vector<BlockStore::Block> blocks;
    for (uint32_t i = 0; i < count; ++i) {
      blocks.push_back(TaggedBlock(i, DataOf(i), TagOf(i)));
    }
    BackendPut(kFile, std::move(blocks));
  }

  // The free units of the available pages (the engine's pools are read, not
  // changed, here).
  static uint64_t AvailableUnits(BlockStore::Cache& cache) {
    return const_cast<BlockStore::CachePagePools&>(cache.GetPools()).AvailablePages().GetUnits();
  }

  uint64_t PagesInUse() {
    uint64_t count = 0;
    InCache([&](BlockStore::Cache& cache) { count = cache.GetPagesInUse().Size(); });
    return count;
  }
};

TEST_F(RetrieveRequestTest, MissesComeFromTheBackendOnceAndAreThenServedFromPages) {
  StoreInBackend(6);
  const Retrieved first = Read(kFile, {0, 6});
  EXPECT_EQ(first.order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(first.sources, (std::vector<uint8_t>(6, 0)));
  EXPECT_EQ(first.fetched, 6u);
  EXPECT_EQ(first.hits, 0u);
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(first.data.at(i), DataOf(i));
  }
  const BlockStore::PageDescriptors pages = PagesOf(kFile, {0, 6});
  ASSERT_EQ(pages.size(), 6u);
  for (const BlockStore::PageDescriptor& page : pages) {
    EXPECT_EQ(page.checksum, TagOf(page.blockId)) << "the page records the block's tag";
    EXPECT_EQ(page.modTime, 0u) << "a fetched page is clean";
  }

  // The bucket is gone: only pages can answer now.
  EmptyBucket();
  const Retrieved second = Read(kFile, {0, 6});
  EXPECT_EQ(second.sources, (std::vector<uint8_t>(6, 1)));
  EXPECT_EQ(second.hits, 6u);
  EXPECT_EQ(second.fetched, 0u);
  EXPECT_EQ(second.data, first.data);
  EXPECT_EQ(second.cacheBytes, first.backendBytes);
  EXPECT_EQ(PagesInUse(), 0u);
}

TEST_F(RetrieveRequestTest, AFetchedPageKeepsTheVersionTheLogStoreGaveItsBlock) {
  std::vector<BlockStore::Block> blocks;
  for (uint32_t i = 0; i < 3; ++i) {
    blocks.push_back(TaggedBlock(i, DataOf(i), TagOf(i)));
  }
  const std::vector<BlockStore::BlockVersion> versions = BackendPut(kFile, std::move(blocks));
  ASSERT_EQ(versions.size(), 3u);
  Read(kFile, {0, 3});
  for (const BlockStore::PageDescriptor& page : PagesOf(kFile, {0, 3})) {
    EXPECT_EQ(page.version, versions.at(page.blockId).version) << "block " << page.blockId;
    EXPECT_FALSE(page.version.IsNil());
  }
}

TEST_F(RetrieveRequestTest, CachedBlocksInTheMiddleSplitTheFetchAroundThem) {
  StoreInBackend(8);
  Read(kFile, {3, 5});
  const Retrieved read = Read(kFile, {1, 8});
  EXPECT_EQ(read.order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(read.sources, (std::vector<uint8_t>{0, 0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(read.hits, 2u);
  EXPECT_EQ(read.fetched, 5u);
  for (uint32_t i = 1; i < 8; ++i) {
    EXPECT_EQ(read.data.at(i), DataOf(i));
  }
}

// Cached pages that follow each other in the data file are read together:
// a run of them with a page gone from the middle, a page whose bytes were
// changed behind the cache's back and a block written anew through the
// cache still gives every block its own bytes, the gone and the changed ones
// fetched again, the rewritten one as written.
TEST_F(RetrieveRequestTest, ARunOfPagesWithPagesGoneChangedOrRewrittenInsideGivesEachBlockItsBytes) {
  constexpr uint32_t kBlocks = 12;
  StoreInBackend(kBlocks);
  Read(kFile, {0, kBlocks});
  const BlockStore::PageDescriptors pages = PagesOf(kFile, {0, kBlocks});
  ASSERT_EQ(pages.size(), kBlocks);
  InCache([&](BlockStore::Cache& cache) { cache.DiscardPage(pages[4]); });
  OverwritePage(pages[6].pageId, BlockStore::BlockBuffer::kAuxBufferSize, "CORRUPT");
  OverwritePage(pages[6].pageId, PageBytes(pages[6].pageId).find(TagOf(6)) + 4, "X");
  const std::string rewritten = "block 9 written again";
  Write(kFile, {TaggedBlock(9, rewritten, "tag-9-again")});

  LogCapture log("DataCache");
  const Retrieved read = Read(kFile, {0, kBlocks});
  std::vector<uint8_t> sources(kBlocks, 1);
  sources[4] = 0;
  sources[6] = 0;
  EXPECT_EQ(read.sources, sources);
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    order.push_back(i);
    EXPECT_EQ(read.data.at(i), i == 9 ? rewritten : DataOf(i)) << "block " << i;
  }
  EXPECT_EQ(read.order, order);
  EXPECT_EQ(log.Count("Checksum mismatch"), 1) << log.Joined();
  // The data file cut inside the run's last page: the read fails and gives
  // back what it held, as a page it cannot load always did.
  uint64_t dataOffset = 0;
  InCache([&](BlockStore::Cache& cache) {
    dataOffset = dynamic_cast<BlockStore::CacheStore&>(cache.GetStore()).GetDataOffset();
  });
  const uint64_t last = PagesOf(kFile, {kBlocks - 1, kBlocks}).at(0).pageId;
  ASSERT_EQ(
      ::truncate(DataFilePath().c_str(), static_cast<off_t>(dataOffset + last * datacache_test::kPageSize + 100)),
      0);
  InCache([&](BlockStore::Cache& cache) {
    const Thrown thrown = ThrownBy<IoException>([&] { ReadInCache(cache, kFile, {0, kBlocks}, 0); });
    EXPECT_TRUE(thrown.message == "Short read" || thrown.message == "Mismatch between expected and read bytes")
        << thrown.message;
    EXPECT_EQ(cache.GetPagesInUse().Size(), 0u);
  });
}

// Bytes of a cached page changed behind the cache's back: the tag or the
// attribute area no longer match what the page index recorded. The block
// is fetched again, its page replaced, and the changed bytes never reach
// the reader.
TEST_F(RetrieveRequestTest, APageChangedBehindTheCachesBackIsFetchedAgainNeverServed) {
  struct Case {
    std::string label;
    // Where to overwrite inside the page (-1: inside the tag's text), and
    // with what.
    int64_t offset;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"ATagByte", -1, "X"},
      {"TheAttributeSignature", 0, std::string(4, '\0')},
      {"TheAttributeHeaderLength", 5, std::string(4, '\0')},
  };
  StoreInBackend(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Read(kFile, {0, 3});
    const BlockStore::PageDescriptors pages = PagesOf(kFile, {1, 2});
    ASSERT_EQ(pages.size(), 1u);
    const uint64_t pageId = pages[0].pageId;
    const std::string before = PageBytes(pageId);
    const size_t tagAt = before.find(TagOf(1));
    ASSERT_NE(tagAt, std::string::npos);
    const uint64_t offset = c.offset < 0 ? tagAt + 4 : static_cast<uint64_t>(c.offset);
    OverwritePage(pageId, offset, c.bytes);
    // The data changes too, so that serving the page would show.
    OverwritePage(pageId, BlockStore::BlockBuffer::kAuxBufferSize, "CORRUPT");

    LogCapture log("DataCache");
    const Retrieved read = Read(kFile, {0, 3});
    EXPECT_EQ(read.data.at(1), DataOf(1));
    EXPECT_EQ(read.sources, (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(read.fetched, 1u);
    EXPECT_GE(log.Count("Checksum mismatch"), 1) << log.Joined();

    // The block has a sound page again, served from there.
    EmptyBucket();
    const Retrieved again = Read(kFile, {0, 3});
    EXPECT_EQ(again.sources, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(again.data.at(1), DataOf(1));
    EXPECT_EQ(PagesOf(kFile, {1, 2}).at(0).checksum, TagOf(1));
    StoreInBackend(3);
  }
}

// The page record of a block's page no longer names the block (another
// block or file took the page, or the record is gone) while the block's own
// record still points at the page: the page holds someone else's bytes, or
// none, so the block is fetched, whether it is read alone or in a run, and
// the page is not read for it.
TEST_F(RetrieveRequestTest, APageWhoseRecordNamesAnotherBlockIsNotServedForIt) {
  const FileId kOther(11, 1);
  struct Case {
    std::string label;
    // Changes the page record of `page` (the page of block 1), inside a
    // cache transaction.
    std::function<void(BlockStore::Cache&, BlockStore::PageDescriptor)> change;
  };
  const std::vector<Case> cases = {
      {"AnotherBlockOfTheFile",
       [](BlockStore::Cache& cache, BlockStore::PageDescriptor page) {
         page.blockId = 7;
         cache.GetMapper().MapPages(page.GetObject(), {page});
       }},
      {"AnotherFile",
       [&](BlockStore::Cache& cache, BlockStore::PageDescriptor page) {
         page.objectId = kOther;
         cache.GetMapper().MapPages(page.GetObject(), {page});
       }},
      {"NoRecord",
       [](BlockStore::Cache& cache, const BlockStore::PageDescriptor& page) {
         cache.GetPageIndexStore()->Delete(BlockStore::CacheRecords::PageRecordKey(page.pageId).GetRange());
       }},
  };
  uint64_t nextFile = 20;
  for (const BlockInterval range : {BlockInterval{1, 2}, BlockInterval{0, 3}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label + " reading [" + std::to_string(range.first) + ", " + std::to_string(range.end) + ")");
      // A file of its own for each case: what the change left behind stays
      // with it.
      const FileId file(nextFile++, 1);
      std::vector<BlockStore::Block> blocks;
      for (uint32_t i = 0; i < 3; ++i) {
        blocks.push_back(TaggedBlock(i, DataOf(i), TagOf(i)));
      }
      BackendPut(file, std::move(blocks));
      ASSERT_EQ(Read(file, {0, 3}).fetched, 3u);
      ASSERT_EQ(Read(file, {0, 3}).hits, 3u);
      const BlockStore::PageDescriptor page = PagesOf(file, {1, 2}).at(0);
      // Serving the page would show: its bytes are no longer the block's.
      OverwritePage(page.pageId, BlockStore::BlockBuffer::kAuxBufferSize, "CORRUPT");
      InCache([&](BlockStore::Cache& cache) {
        BlockStore::TransactionScope scope(cache.GetTransaction());
        c.change(cache, page);
        scope.Commit();
      });

      LogCapture log("DataCache");
      const Retrieved read = Read(file, range);
      EXPECT_EQ(read.data.at(1), DataOf(1));
      EXPECT_EQ(read.fetched, 1u);
      EXPECT_EQ(read.hits, range.Size() - 1);
      EXPECT_EQ(read.sources.at(1 - range.first), 0);
      EXPECT_EQ(PagesInUse(), 0u);
      // The page is left to whoever holds it now: not read for the block,
      // so neither taken for damaged nor discarded.
      EXPECT_EQ(log.Count("Checksum mismatch"), 0) << log.Joined();
    }
  }
}

// A page index entry whose stored size no block can have (an index damaged
// behind the cache's back) is not read at all: the block comes from the
// backend and gets a sound page.
TEST_F(RetrieveRequestTest, APageWhoseRecordedSizeCannotBeABlockIsFetchedAgain) {
  StoreInBackend(2);
  Read(kFile, {0, 2});
  BlockStore::PageDescriptor page = PagesOf(kFile, {1, 2}).at(0);
  for (const uint32_t size : {uint32_t{100}, static_cast<uint32_t>(BlockStore::BlockBuffer::RawBufferSize() + 1)}) {
    SCOPED_TRACE(size);
    InCache([&](BlockStore::Cache& cache) {
      BlockStore::TransactionScope scope(cache.GetTransaction());
      page.storedBytes = size;
      cache.GetMapper().UpdateStoredSize(page.GetObject(), {page});
      scope.Commit();
    });
    const Retrieved read = Read(kFile, {0, 2});
    EXPECT_EQ(read.sources, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(read.data.at(1), DataOf(1));
    page = PagesOf(kFile, {1, 2}).at(0);
    EXPECT_EQ(page.storedBytes, BlockStore::BlockBuffer::kAuxBufferSize + DataOf(1).size());
  }
}

TEST_F(RetrieveRequestTest, AFailedFetchReachesTheReaderAndLeavesNothingHeld) {
  StoreInBackend(4);
  Read(kFile, {1, 2});
  EmptyBucket();
  InCache([&](BlockStore::Cache& cache) {
    const uint64_t units = AvailableUnits(cache);
    EXPECT_THROW(ReadInCache(cache, kFile, {0, 4}, 0), std::exception);
    EXPECT_EQ(cache.GetPagesInUse().Size(), 0u) << "no page stays in use";
    EXPECT_EQ(AvailableUnits(cache), units) << "the reservation came back";
  });
  // The range is not locked any more, and the cached block still serves.
  const Retrieved hit = Read(kFile, {1, 2});
  EXPECT_EQ(hit.sources, (std::vector<uint8_t>{1}));
  EXPECT_EQ(hit.data.at(1), DataOf(1));
}

// The data file refuses the write of the first fetched block: the reader
// still gets every block, and the block whose page was not written has no
// page, so that it is fetched again next time instead of being served from
// a page that does not hold it.
TEST_F(RetrieveRequestTest, AFetchedBlockThatCannotBeKeptIsStillReturned) {
  StoreInBackend(3);
  DebugPointManager::Enable();
  DebugPointManager::Instance().GetControl()->Arm("Cache.CacheStore.Save", "RaiseIoException", 1, 1);
  LogCapture log("DataCache");
  const Retrieved read = Read(kFile, {0, 3});
  DebugPointManager::Instance().GetControl()->Disarm("Cache.CacheStore.Save");
  EXPECT_EQ(read.order, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(read.data.at(0), DataOf(0));
  EXPECT_EQ(log.Count("Unexpected error while writing retrieved "), 1) << log.Joined();
  std::vector<uint32_t> kept;
  for (const BlockStore::PageDescriptor& page : PagesOf(kFile, {0, 3})) {
    kept.push_back(page.blockId);
  }
  EXPECT_EQ(kept, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(PagesInUse(), 0u);
  const Retrieved again = Read(kFile, {0, 3});
  EXPECT_EQ(again.sources, (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(again.data.at(0), DataOf(0));
}

// The data file lost its pages behind the cache's back: a read of a page
// fails while the get of the miss before it is still on its way. The reader
// gets the data file's error, the get is waited out, and nothing stays held.
TEST_F(RetrieveRequestTest, APageThatCannotBeLoadedFailsTheReadAndLeavesNothingHeld) {
  StoreInBackend(3);
  Read(kFile, {1, 2});
  uint64_t dataOffset = 0;
  InCache([&](BlockStore::Cache& cache) {
    dataOffset = dynamic_cast<BlockStore::CacheStore&>(cache.GetStore()).GetDataOffset();
  });
  ASSERT_EQ(::truncate(DataFilePath().c_str(), static_cast<off_t>(dataOffset)), 0);
  // Several times: the failed read parks for the get with the error in hand,
  // and resumes on whichever thread the actor gets next.
  for (int attempt = 0; attempt < 40; ++attempt) {
    InCache([&](BlockStore::Cache& cache) {
      const uint64_t units = AvailableUnits(cache);
      const Thrown thrown = ThrownBy<IoException>([&] { ReadInCache(cache, kFile, {0, 3}, 0); });
      EXPECT_EQ(thrown.message, "Mismatch between expected and read bytes");
      EXPECT_EQ(cache.GetPagesInUse().Size(), 0u);
      EXPECT_EQ(AvailableUnits(cache), units);
    });
  }
  // The range is free again: a read of the block before it is served.
  const Retrieved before = Read(kFile, {0, 1});
  EXPECT_EQ(before.data.at(0), DataOf(0));
}

TEST_F(RetrieveRequestTest, AnInaccessibleObjectStoreFailsMissesButNotHits) {
  StoreInBackend(4);
  Read(kFile, {0, 2});
  InCache([](BlockStore::Cache& cache) { cache.SetBackendPutLimit(0); });
  const Thrown thrown = ThrownBy<ObjectStoreInaccessibleException>([&] { Read(kFile, {0, 4}); });
  EXPECT_EQ(thrown.message, "Object store is not accessible.");
  const Retrieved hit = Read(kFile, {0, 2});
  EXPECT_EQ(hit.sources, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(PagesInUse(), 0u);
}

TEST_F(RetrieveRequestTest, AFetchOnlyReadReturnsNothingButFillsThePages) {
  StoreInBackend(4);
  Read(kFile, {0, 1});
  const Retrieved fetch = Read(kFile, {0, 4}, GetRequest::kFetchOnly);
  EXPECT_TRUE(fetch.order.empty());
  EXPECT_EQ(fetch.sources, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(fetch.hits, 1u);
  EXPECT_EQ(fetch.fetched, 3u);
  EmptyBucket();
  const Retrieved read = Read(kFile, {0, 4});
  EXPECT_EQ(read.sources, (std::vector<uint8_t>(4, 1)));
  EXPECT_EQ(read.data.at(3), DataOf(3));
}

TEST_F(RetrieveRequestTest, APinningReadPinsItsPagesOnce) {
  StoreInBackend(4);
  const Retrieved first = Read(kFile, {0, 4}, GetRequest::kPin);
  EXPECT_TRUE(first.pinned);
  EXPECT_EQ(first.newlyPinned, 4u);
  EXPECT_EQ(first.failedPins, 0u);
  for (const BlockStore::PageDescriptor& page : PagesOf(kFile, {0, 4})) {
    EXPECT_TRUE(page.pinned);
  }
  const Retrieved second = Read(kFile, {0, 4}, GetRequest::kPin);
  EXPECT_TRUE(second.pinned);
  EXPECT_EQ(second.newlyPinned, 0u) << "pinned pages are not pinned again";
  InCache(
      [](BlockStore::Cache& cache) { EXPECT_EQ(cache.GetPinnedPages(BlockStore::ExtendedObjectId(kFile)), 4u); });
}

TEST_F(RetrieveRequestTest, PinningASnapshotIsRefusedBeforeAnythingIsTaken) {
  InCache([](BlockStore::Cache& cache) {
    BlockStore::RetrieveParams params = ReadOf(kFile, {0, 2}, GetRequest::kPin);
    params.objectId = BlockStore::ExtendedObjectId(kFile, 3);
    const Thrown thrown =
        ThrownBy<InvalidArgumentException>([&] { BlockStore::RetrieveRequest request(&cache, params); });
    EXPECT_EQ(thrown.message, "Pinning not supported for snapshots");
    EXPECT_EQ(cache.GetPagesInUse().Size(), 0u);
  });
}

TEST_F(RetrieveRequestTest, WithoutPagesToSpareBlocksAreReturnedButNotKept) {
  StoreInBackend(4);
  // Every page a read may take is dirty: nothing can be reserved for it.
  InCache([&](BlockStore::Cache& cache) {
    const uint64_t pages = cache.GetStorePageCount() - cache.GetPools().GetWriteReserveTotal();
    for (uint32_t block = 0; block < pages; ++block) {
      PutPage(cache, FileId(11, 1), block, "dirty", true);
    }
  });
  const Retrieved read = Read(kFile, {0, 4}, GetRequest::kPin);
  EXPECT_EQ(read.order, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(read.data.at(2), DataOf(2));
  EXPECT_FALSE(read.pinned);
  EXPECT_EQ(read.failedPins, 4u);
  EXPECT_TRUE(PagesOf(kFile, {0, 4}).empty());
}

// Pages served from the cache become the most recently used ones, and the
// eviction that a later miss needs follows that: the pages not read again
// are the ones taken.
TEST_F(RetrieveRequestTest, PagesReadAgainOutliveThePagesNotReadSinceWhenMissesEvict) {
  StoreInBackend(30);
  Read(kFile, {0, 15});
  Read(kFile, {15, 30});
  EXPECT_EQ(Read(kFile, {0, 5}).hits, 5u);
  const FileId other(11, 1);
  std::vector<BlockStore::Block> blocks;
  for (uint32_t i = 0; i < 16; ++i) {
    blocks.push_back(TaggedBlock(i, DataOf(i), TagOf(i)));
  }
  BackendPut(other, std::move(blocks));
  // 40 pages, 30 in use: the 10 never used, then the 6 least recently used.
  EXPECT_EQ(Read(other, {0, 16}).fetched, 16u);
  EXPECT_EQ(PagesOf(other, {0, 16}).size(), 16u);
  EXPECT_EQ(PagesOf(kFile, {0, 5}).size(), 5u);
  EXPECT_TRUE(PagesOf(kFile, {5, 11}).empty());
  EXPECT_EQ(PagesOf(kFile, {11, 30}).size(), 19u);
}

}  // namespace
