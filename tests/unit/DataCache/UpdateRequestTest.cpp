// Writes through an opened cache: a write is acknowledged once its blocks
// sit in dirty pages, which later reads serve byte for byte; a page write
// that fails leaves the pages written before it recorded and the new pages
// after it unmapped; overlapping reads and writes of one object take turns in
// arrival order; a full cache, a lost object store and disabled write-back
// fail the writers that cannot get pages.
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/DataCache/UpdateRequest.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "unit/DataCache/DataPathFixture.h"

namespace {

using BlockStore::FlushingState;
using datacache_test::DataPathFixture;
using datacache_test::TaggedBlock;

const FileId kFile(20, 1);

std::vector<BlockStore::Block> Blocks(uint32_t first, uint32_t count, const std::string& stem) {
  std::vector<BlockStore::Block> blocks;
  for (uint32_t i = first; i < first + count; ++i) {
    blocks.push_back(TaggedBlock(i, stem + " " + std::to_string(i), stem + "-tag-" + std::to_string(i)));
  }
  return blocks;
}

class UpdateRequestTest : public DataPathFixture {
 protected:
  void SetUp() override { OpenWith(40, false); }
  // The engines go before their directories.
  void TearDown() override { Destroy(); }

  // Each engine in a directory of its own, so that one case's pages are not
  // the next one's.
  void OpenWith(uint64_t pages, bool inMemory) {
    directories_.emplace_back();
    Options options;
    options.pages = pages;
    options.inMemory = inMemory;
    options.directory = directories_.back().Path();
    OpenOverBackend(options);
    EnsureFile(kFile);
  }

  std::list<TempDir> directories_;

  static uint64_t AvailableUnits(BlockStore::Cache& cache) {
    return const_cast<BlockStore::CachePagePools&>(cache.GetPools()).AvailablePages().GetUnits();
  }
  static uint64_t WriteReserveUnits(BlockStore::Cache& cache) {
    return const_cast<BlockStore::CachePagePools&>(cache.GetPools()).WriteReserve().GetUnits();
  }
};

TEST_F(UpdateRequestTest, WrittenBlocksAreDirtyPagesThatReadsServeWithoutTheBackend) {
  const BlockStore::UpdateOutcome outcome = Write(kFile, Blocks(4, 3, "new"));
  EXPECT_EQ(outcome.pagesWritten, 3u);
  EXPECT_EQ(outcome.bytesWritten, 3 * std::string("new 4").size());
  const BlockStore::PageDescriptors pages = PagesOf(kFile, {4, 7});
  ASSERT_EQ(pages.size(), 3u);
  InCache([&](BlockStore::Cache& cache) {
    for (const BlockStore::PageDescriptor& page : pages) {
      EXPECT_TRUE(cache.GetMapper().IsDirty(page.pageId));
      EXPECT_EQ(page.checksum, "new-tag-" + std::to_string(page.blockId));
      EXPECT_EQ(page.storedBytes, BlockStore::BlockBuffer::kAuxBufferSize + std::string("new 4").size());
    }
    EXPECT_EQ(cache.GetPagesInUse().Size(), 0u);
  });
  // Nothing is in the object store yet: the read is served by the pages.
  EXPECT_TRUE(BucketKeys().empty());
  const Retrieved read = Read(kFile, {4, 7});
  EXPECT_EQ(read.sources, (std::vector<uint8_t>(3, 1)));
  EXPECT_EQ(read.data.at(5), "new 5");
}

TEST_F(UpdateRequestTest, RewritingCachedBlocksTakesNoNewPage) {
  Write(kFile, Blocks(0, 4, "first"));
  const BlockStore::PageDescriptors before = PagesOf(kFile, {0, 4});
  uint64_t freePages = 0;
  InCache([&](BlockStore::Cache& cache) { freePages = cache.GetAllocator().GetFreePageCount(); });
  Write(kFile, Blocks(0, 4, "second, longer"));
  const BlockStore::PageDescriptors after = PagesOf(kFile, {0, 4});
  ASSERT_EQ(after.size(), 4u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].pageId, before[i].pageId);
  }
  InCache([&](BlockStore::Cache& cache) { EXPECT_EQ(cache.GetAllocator().GetFreePageCount(), freePages); });
  EXPECT_EQ(Read(kFile, {0, 4}).data.at(3), "second, longer 3");
}

// The page writes of the data file fail on the armed passes: the first
// write of a single block, then the third page of a five-block write.
TEST_F(UpdateRequestTest, AFailedPageWriteKeepsThePagesWrittenBeforeAndUnmapsTheNewOnesAfter) {
  Write(kFile, Blocks(3, 1, "old"));
  const BlockStore::PageDescriptor old = PagesOf(kFile, {3, 4}).at(0);
  DebugPointManager::Enable();
  DebugPointManager::Instance().GetControl()->Arm("Cache.CacheStore.Save", "RaiseIoException", 4, 3);
  EXPECT_THROW(Write(kFile, Blocks(9, 1, "lost")), std::exception);
  EXPECT_TRUE(PagesOf(kFile, {9, 10}).empty()) << "the page never written is unmapped";

  LogCapture log("DataCache");
  const Thrown thrown = ThrownBy<IoException>([&] { Write(kFile, Blocks(0, 5, "new")); });
  DebugPointManager::Instance().GetControl()->Disarm("Cache.CacheStore.Save");
  EXPECT_EQ(thrown.message, "I/O error.");
  EXPECT_EQ(log.Count("Unexpected error while writing new data for"), 1) << log.Joined();

  const BlockStore::PageDescriptors pages = PagesOf(kFile, {0, 5});
  ASSERT_EQ(pages.size(), 3u) << "blocks 0 and 1 were written, block 3 had its page before";
  EXPECT_EQ(pages[0].blockId, 0u);
  EXPECT_EQ(pages[1].blockId, 1u);
  EXPECT_EQ(pages[2].blockId, 3u);
  InCache([&](BlockStore::Cache& cache) {
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(cache.GetMapper().IsDirty(pages[i].pageId));
      EXPECT_EQ(pages[i].checksum, "new-tag-" + std::to_string(i));
    }
    EXPECT_EQ(cache.GetPagesInUse().Size(), 0u);
  });
  EXPECT_EQ(pages[2].checksum, old.checksum) << "a page not reached keeps its content";
  EXPECT_EQ(pages[2].storedBytes, old.storedBytes);
  const Retrieved read = Read(kFile, {0, 2});
  EXPECT_EQ(read.data.at(1), "new 1");
  EXPECT_EQ(Read(kFile, {3, 4}).data.at(3), "old 3");
}

// A write of blocks whose pages follow each other, the first ones written
// before and the last ones new, goes out in one vectored request, which
// overwrites the earlier pages in place; the request then counts as failed
// (an armed point after it ended, as a disk that fills part-way through
// it). No earlier write is lost: every page is written again on its own
// and recorded with its new content, checksum and all.
TEST_F(UpdateRequestTest, AVectoredWriteThatFailsAfterOverwritingPagesLosesNoWrite) {
  Write(kFile, Blocks(0, 4, "old"));
  ASSERT_EQ(PagesOf(kFile, {0, 4}).size(), 4u);
  DebugPointManager::Enable();
  DebugPointManager::Instance().GetControl()->Arm("Cache.CacheStore.SavedRun", "RaiseIoException", 1, 1);
  Write(kFile, Blocks(0, 8, "new"));
  DebugPointManager::Instance().GetControl()->Disarm("Cache.CacheStore.SavedRun");

  const BlockStore::PageDescriptors pages = PagesOf(kFile, {0, 8});
  ASSERT_EQ(pages.size(), 8u);
  const Retrieved read = Read(kFile, {0, 8});
  EXPECT_EQ(read.sources, (std::vector<uint8_t>(8, 1))) << "every page's content matches its checksum";
  for (uint32_t block = 0; block < 8; ++block) {
    EXPECT_EQ(read.data.count(block) != 0 ? read.data.at(block) : "(missing)", "new " + std::to_string(block));
  }
  InCache([&](BlockStore::Cache& cache) {
    for (const BlockStore::PageDescriptor& page : pages) {
      EXPECT_TRUE(cache.GetMapper().IsDirty(page.pageId));
      EXPECT_EQ(page.checksum, "new-tag-" + std::to_string(page.blockId));
    }
  });
}

TEST_F(UpdateRequestTest, AWriteIntoAPageBeingUploadedTellsTheUpload) {
  struct Case {
    std::string label;
    FlushingState before;
    bool truncation;
    FlushingState after;
  };
  const std::vector<Case> cases = {
      {"IdleStaysIdle", FlushingState::None, false, FlushingState::None},
      {"UploadingIsRedirtied", FlushingState::Flushing, false, FlushingState::Redirtied},
      {"RedirtiedStays", FlushingState::Redirtied, false, FlushingState::Redirtied},
      {"RemovedStays", FlushingState::Removed, false, FlushingState::Removed},
      {"TruncationRemovesAnUpload", FlushingState::Flushing, true, FlushingState::Removed},
      {"TruncationRemovesARedirtiedUpload", FlushingState::Redirtied, true, FlushingState::Removed},
      {"TruncationLeavesIdle", FlushingState::None, true, FlushingState::None},
  };
  Write(kFile, Blocks(0, 1, "cached"));
  const uint64_t pageId = PagesOf(kFile, {0, 1}).at(0).pageId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InCache([&](BlockStore::Cache& cache) {
      if (c.before != FlushingState::None) {
        cache.GetFlushingPages().Set(pageId, c.before);
      }
      const std::vector<BlockStore::Block> blocks = Blocks(0, 1, "again");
      BlockStore::UpdateParams params;
      params.objectId = kFile;
      params.blocks = blocks.data();
      params.blockCount = 1;
      params.truncation = c.truncation;
      params.lockFrontend = !c.truncation;
      BlockStore::UpdateRequest(&cache, params).AwaitExecute();
      EXPECT_EQ(cache.GetFlushingPages().Get(pageId), c.after);
      EXPECT_EQ(cache.GetFlushingPages().Contains(pageId), c.after != FlushingState::None);
      if (cache.GetFlushingPages().Contains(pageId)) {
        cache.GetFlushingPages().Remove(pageId);
      }
    });
  }
}

// The page writes of the data file park the writer, so the requests below
// really run side by side on the actor.
TEST_F(UpdateRequestTest, OverlappingReadsAndWritesOfAnObjectTakeTurnsInArrivalOrder) {
  BackendPut(kFile, Blocks(0, 4, "stored"));
  std::vector<std::string> seen;
  std::vector<std::future<void>> running;
  running.push_back(Start([&] { WriteInCache(*cache_, kFile, Blocks(0, 4, "one"), false); }));
  running.push_back(Start([&] { seen.push_back(ReadInCache(*cache_, kFile, {2, 3}, 0).data.at(2)); }));
  running.push_back(Start([&] { WriteInCache(*cache_, kFile, Blocks(2, 1, "two"), false); }));
  running.push_back(Start([&] { seen.push_back(ReadInCache(*cache_, kFile, {1, 3}, 0).data.at(2)); }));
  for (std::future<void>& call : running) {
    call.get();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one 2", "two 2"}));
  const Retrieved read = Read(kFile, {0, 4});
  EXPECT_EQ(read.data.at(0), "one 0");
  EXPECT_EQ(read.data.at(2), "two 2");
  EXPECT_EQ(read.data.at(3), "one 3");
}

TEST_F(UpdateRequestTest, AFullCacheFailsTheWriterThatFindsNoPageAndTakesNothing) {
  struct Case {
    std::string label;
    std::function<void(BlockStore::Cache&)> cut;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ObjectStoreLost", [](BlockStore::Cache& cache) { cache.SetBackendPutLimit(0); },
       "Object store is not accessible."},
      {"WriteBackOff", [](BlockStore::Cache& cache) { cache.DisableBackendWrites(); }, "Offline mode - cache full!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpenWith(40, true);
    uint32_t next = 0;
    InCache([&](BlockStore::Cache& cache) {
      c.cut(cache);
      // All but one page a writer may take become dirty.
      const uint64_t writable = cache.GetStorePageCount() - cache.GetPools().GetReadReserveTotal();
      for (; next + 1 < writable; ++next) {
        WriteInCache(cache, kFile, Blocks(next, 1, "fill"), false);
      }
      const uint64_t available = AvailableUnits(cache);
      const uint64_t reserve = WriteReserveUnits(cache);
      const Thrown thrown =
          ThrownBy<ObjectStoreException>([&] { WriteInCache(cache, kFile, Blocks(next, 2, "over"), false); });
      EXPECT_EQ(thrown.message, c.message);
      EXPECT_EQ(AvailableUnits(cache), available);
      EXPECT_EQ(WriteReserveUnits(cache), reserve);
      EXPECT_TRUE(cache.GetMapper().GetPages(BlockStore::ExtendedObjectId(kFile), {next, next + 2}).empty());
    });
    EXPECT_EQ(Read(kFile, {0, next}).data.size(), next) << "every acknowledged block is still there";
  }
}

// Writers wait for pages while the data file may still grow; losing the
// object store or disabling write-back fails every one of them, in the order
// they came, and the cache goes on serving.
TEST_F(UpdateRequestTest, WaitingWritersFailInArrivalOrderWhenTheBackendGoes) {
  struct Case {
    std::string label;
    std::function<void(BlockStore::Cache&)> cut;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"PutLimitZero", [](BlockStore::Cache& cache) { cache.SetBackendPutLimit(0); },
       "Object store is not accessible."},
      {"WritesDisabled", [](BlockStore::Cache& cache) { cache.DisableBackendWrites(); }, "Backend writes disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpenWith(20, true);
    owner_.configuredSize = 1000 * datacache_test::kPageSize;
    uint32_t next = 0;
    InCache([&](BlockStore::Cache& cache) {
      const uint64_t writable = cache.GetStorePageCount() - cache.GetPools().GetReadReserveTotal();
      for (; next < writable; ++next) {
        WriteInCache(cache, kFile, Blocks(next, 1, "fill"), false);
      }
    });
    std::vector<std::string> failures;
    std::vector<std::future<void>> writers;
    for (uint32_t i = 0; i < 2; ++i) {
      writers.push_back(Start([&, i] {
        try {
          WriteInCache(*cache_, kFile, Blocks(next + i, 1, "waiting"), false);
          failures.push_back("written " + std::to_string(i));
        } catch (const std::exception& e) {
          failures.push_back(std::to_string(i) + ": " + GetOriginalExceptionMessage(e));
        }
      }));
    }
    InCache([&](BlockStore::Cache& cache) { c.cut(cache); });
    for (std::future<void>& writer : writers) {
      writer.get();
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"0: " + c.message, "1: " + c.message}));
    EXPECT_EQ(Read(kFile, {0, 1}).data.at(0), "fill 0");
  }
}

}  // namespace
