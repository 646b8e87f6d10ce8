// Truncations through an opened cache over the log store: no page past the
// new end survives, the new last block (or the metadata block with the size
// change) is in the cache, the log store is cut and the new size reaches the
// file's metadata. The truncation is recorded in the page index before
// anything changes: one that cannot say what changed, or that the log store
// refuses, leaves everything as it was; one cut off after its record (as a
// crash leaves it) is carried out when the cache opens again; a step that
// fails after the log store's cut is carried out again.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/DataCache/CacheTruncateRequest.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ScopedDebugPoints.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "ThrownBy.h"
#include "unit/DataCache/DataPathFixture.h"

namespace {

using BlockStore::Block;
using datacache_test::DataPathFixture;
using datacache_test::TaggedBlock;
using datacache_test::TextOf;

// The one file that SetUp fills; the last test uses a second id to get a file with no cached
// pages.
const FileId kFile(30, 1);
constexpr uint32_t kMetadataBlock = Block::kMetadataBlockIndex;

// The stem goes into both text and tag, so Blocks(0, 8, "stored") yields "stored 0" to "stored 7"
// with tags "stored-tag-0" to "stored-tag-7". A different stem for each layer lets a test tell
// which one served a block.
std::vector<Block> Blocks(uint32_t first, uint32_t count, const std::string& stem) {
  std::vector<Block> blocks;
  for (uint32_t i = first; i < first + count; ++i) {
    blocks.push_back(TaggedBlock(i, stem + " " + std::to_string(i), stem + "-tag-" + std::to_string(i)));
  }
  return blocks;
}

FileMetadataOperation SizeChange(uint64_t fileSize) {
  FileMetadataOperation operation(1, 2, fileSize, fileSize, TieringData{});
  return operation;
}

/// The block with the size change the file store gives the new last block.
Block Sized(Block block, uint64_t fileSize) {
  // The block is taken by value, so the attribute lands on a copy and the caller's block stays as
  // it was.
  block.SetMetadataAttribute(SizeChange(fileSize));
  return block;
}

class CacheTruncateRequestTest : public DataPathFixture {
 protected:
  // Two tests call this again inside their loops to start each case afresh, so it has to work on a
  // fixture that is already open.
  void SetUp() override {
    Options options;
    options.pages = 40;
    OpenOverBackend(options);
    // Blocks 0 to 7 in the log store, and in dirty pages with the file's
    // metadata block.
    BackendPut(kFile, Blocks(0, 8, "stored"));
    // The same indexes as in the log store but other text: reading "cached 4" proves that the page
    // answered, not the block stored below.
    Write(kFile, Blocks(0, 8, "cached"));
    // Sizes in these tests count a nominal 100 bytes per block, so eight blocks make 800; the real
    // length of the texts plays no part.
    Write(kFile, {BlockStore::MakeMetadataBlock(SizeChange(8 * 100))});
  }

  void Truncate(Block lastBlock) {
    InCache([&](BlockStore::Cache& cache) {
      BlockStore::CacheTruncateParams params;
      params.objectId = kFile;
      params.lastBlock = std::move(lastBlock);
      BlockStore::CacheTruncateRequest request(&cache, params);
      // Although params is passed as an lvalue, the constructor moves the block out of it. The
      // same params therefore cannot serve a second request unless lastBlock is filled again.
      EXPECT_EQ(params.lastBlock.index, Block::kMovedFromIndex);
      request.AwaitExecute();
    });
  }

  /// The truncation records the page index holds.
  size_t Records() {
    size_t count = 0;
    InCache([&](BlockStore::Cache& cache) {
      for (auto walk = cache.GetPageIndexStore()->GetIterator(BlockStore::CacheRecords::TruncationRange(), nullptr);
           walk->IsValid(); walk->MoveNext()) {
        ++count;
      }
    });
    return count;
  }

  // Ranges exclude their end, as {4, 5} for block 4 alone shows. This one still covers the
  // metadata block, whose high index puts it last in the expected lists.
  std::vector<uint32_t> CachedBlocks() {
    std::vector<uint32_t> blocks;
    for (const BlockStore::PageDescriptor& page : PagesOf(kFile, {0, 0xFFFFFFFF})) {
      blocks.push_back(page.blockId);
    }
    return blocks;
  }
};

TEST_F(CacheTruncateRequestTest, InsideABlockTheTailGoesAndTheBlockKeepsWhatRemains) {
  LogCapture log("DataCache");
  // A last block with data is itself kept: index 4 means blocks 0 to 4 stay and 5 to 7 go. The old
  // metadata block lies past the new end too, so it is missing from the list below.
  Truncate(TaggedBlock(4, "rest", "rest-tag"));
  EXPECT_EQ(CachedBlocks(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // The read deliberately asks past the new end, where blocks 5 to 7 must not come back from
  // either layer.
  const Retrieved read = Read(kFile, {0, 8});
  EXPECT_EQ(read.order, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(read.data.at(4), "rest");
  EXPECT_EQ(read.data.at(3), "cached 3");
  const uint64_t lastPage = PagesOf(kFile, {4, 5}).at(0).pageId;
  // The shortened block has so far been written to the cache only, so its page must be dirty or
  // the new content would never be uploaded.
  InCache([&](BlockStore::Cache& cache) { EXPECT_TRUE(cache.GetMapper().IsDirty(lastPage)); });
  EXPECT_EQ(log.Count("Cache Truncate: " + kFile.ToString() + " written last block 4"), 1) << log.Joined();
  // The log store was cut after block 4.
  const std::map<uint32_t, std::string> stored = BackendRead(kFile, 10);
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored.count(5), 0u);
}

TEST_F(CacheTruncateRequestTest, OnABlockBoundaryTheMetadataBlockCarriesTheChange) {
  // With an empty buffer the index means something else: block 4 is now the first one removed, not
  // the last one kept. The size change has no data block to travel on and so goes to the metadata
  // block.
  Block boundary(4, BlockStore::BlockBuffer());
  boundary.SetMetadataAttribute(SizeChange(4 * 100));
  Truncate(std::move(boundary));
  EXPECT_EQ(CachedBlocks(), (std::vector<uint32_t>{0, 1, 2, 3, kMetadataBlock}));
  const BlockStore::PageDescriptor metadata = PagesOf(kFile, {kMetadataBlock, kMetadataBlock + 1}).at(0);
  InCache([&](BlockStore::Cache& cache) { EXPECT_TRUE(cache.GetMapper().IsDirty(metadata.pageId)); });
  // The page holds the new size change.
  const std::string page = PageBytes(metadata.pageId);
  // Rebuilds a block from the raw page to read its attribute back. Only the first storedBytes of
  // the page belong to the block, so no more than that is copied.
  Block stored(kMetadataBlock, BlockStore::BlockBuffer());
  stored.buffer.AllocateRawBuffer(metadata.storedBytes);
  std::copy(page.begin(), page.begin() + metadata.storedBytes, stored.buffer.GetRawBuffer().Data());
  FileMetadataOperation operation;
  ASSERT_TRUE(stored.GetMetadataAttribute(&operation));
  // 4 * 100, in place of the 800 that SetUp wrote to the same metadata block.
  EXPECT_EQ(operation.fileSize, 400u);
  const std::map<uint32_t, std::string> backend = BackendRead(kFile, 10);
  EXPECT_EQ(backend.size(), 4u);
  EXPECT_EQ(backend.count(4), 0u);
}

TEST_F(CacheTruncateRequestTest, WithoutDataOrSizeChangeNothingChanges) {
  // No data and no size change: the request cannot tell what the file's new size is, so it has to
  // fail before it records anything.
  const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { Truncate(Block(4, BlockStore::BlockBuffer())); });
  EXPECT_EQ(thrown.message, "Truncated block has no meta update");
  EXPECT_EQ(CachedBlocks(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, kMetadataBlock}));
  EXPECT_EQ(BackendRead(kFile, 10).size(), 8u);
  EXPECT_EQ(Records(), 0u);
  // A refused request must not keep its hold on pages either.
  InCache([](BlockStore::Cache& cache) { EXPECT_EQ(cache.GetPagesInUse().Size(), 0u); });
}

TEST_F(CacheTruncateRequestTest, TheNewSizeReachesTheFileAndNoRecordStays) {
  // Four full blocks at the nominal 100 bytes plus the four characters of "rest" give 404.
  Truncate(Sized(TaggedBlock(4, "rest", "rest-tag"), 4 * 100 + 4));
  ASSERT_EQ(owner_.globalUpdates.size(), 1u);
  EXPECT_EQ(owner_.globalUpdates[0].first, kFile);
  EXPECT_TRUE(owner_.globalUpdates[0].second.truncate);
  // Despite its name, blockSize carries the size of the whole file here, not that of block 4.
  EXPECT_EQ(owner_.globalUpdates[0].second.blockSize, 404u);
  EXPECT_EQ(Records(), 0u);
  InCache([](BlockStore::Cache& cache) { EXPECT_TRUE(cache.GetRecordedTruncations().empty()); });
}

TEST_F(CacheTruncateRequestTest, ARefusalOfTheLogStoreTakesTheRecordBackAndChangesNothing) {
  ScopedDebugPoints points;
  // Raises the error right after the record is written, in place of a refusal by the log store
  // itself. The record has to be taken back: the next open would otherwise carry out a truncation
  // whose caller was told that it failed.
  points.Arm("Cache.Truncate.Recorded", "RaiseIoException");
  const Thrown thrown = ThrownBy<IoException>([&] { Truncate(Sized(TaggedBlock(4, "rest", "rest-tag"), 404)); });
  EXPECT_EQ(thrown.message, "I/O error.");
  EXPECT_EQ(CachedBlocks(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, kMetadataBlock}));
  EXPECT_EQ(Read(kFile, {4, 5}).data.at(4), "cached 4");
  EXPECT_EQ(BackendRead(kFile, 10).size(), 8u);
  EXPECT_TRUE(owner_.globalUpdates.empty());
  EXPECT_EQ(Records(), 0u);
}

TEST_F(CacheTruncateRequestTest, AStepThatFailsAfterTheCutIsCarriedOutAgain) {
  // All four points lie after the log store's cut, which cannot be undone, so the request has to
  // go forward. Truncate is expected to return normally here, whereas an error at the earlier
  // point reaches the caller.
  for (const char* point : {"Cache.Truncate.Forwarded", "Cache.Truncate.SizeCommitted",
                            "Cache.Truncate.PagesRemoved", "Cache.Truncate.BlockWritten"}) {
    SCOPED_TRACE(point);
    SetUp();
    LogCapture log("DataCache");
    ScopedDebugPoints points;
    points.Arm(point, "RaiseIoException");
    Truncate(Sized(TaggedBlock(4, "rest", "rest-tag"), 404));
    // Exactly one such line: the repeated round got through and no further one was needed.
    EXPECT_EQ(log.Count("The truncation of " + kFile.ToString() + " is carried out again"), 1) << log.Joined();
    EXPECT_EQ(CachedBlocks(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Read(kFile, {4, 5}).data.at(4), "rest");
    EXPECT_EQ(BackendRead(kFile, 10).size(), 5u);
    EXPECT_EQ(Records(), 0u);
    // The number of updates is left open, unlike in the undisturbed run, because a repeated round
    // may tell the file its size again. Only the last update is checked.
    ASSERT_FALSE(owner_.globalUpdates.empty());
    EXPECT_TRUE(owner_.globalUpdates.back().second.truncate);
  }
}

// What a crash right after the record leaves: the record in the page index
// and nothing else changed. Each of both kinds of truncation is carried out
// at the next open, before the cache serves anything.
TEST_F(CacheTruncateRequestTest, ATruncationCutOffAfterItsRecordIsCarriedOutWhenTheCacheOpens) {
  // One truncation with what must be left of it: the block indexes in the cache, the number of
  // blocks in the log store and the file size.
  struct Kind {
    Block lastBlock;
    std::vector<uint32_t> cached;
    size_t stored;
    uint64_t size;
  };
  Block boundary(4, BlockStore::BlockBuffer());
  boundary.SetMetadataAttribute(SizeChange(400));
  std::vector<Kind> kinds;
  kinds.push_back({Sized(TaggedBlock(4, "rest", "rest-tag"), 404), {0, 1, 2, 3, 4}, 5, 404});
  kinds.push_back({std::move(boundary), {0, 1, 2, 3, kMetadataBlock}, 4, 400});
  for (Kind& kind : kinds) {
    SCOPED_TRACE(kind.size);
    SetUp();
    BlockStore::CacheRecords::TruncationRecord record;
    record.fileId = kFile;
    // For last block 4 this gives 5 when the block holds data and stays, and 4 when it is empty
    // and the file ends before it.
    record.firstRemovedBlock = kind.lastBlock.buffer.Size() != 0 ? 5 : 4;
    // The record names the block to be written, which for a cut on a boundary is the metadata
    // block and not block 4.
    Block written =
        kind.lastBlock.buffer.Size() != 0 ? kind.lastBlock : BlockStore::MakeMetadataBlock(SizeChange(kind.size));
    record.blockIndex = written.index;
    const auto& raw = written.buffer.GetRawBuffer();
    record.blockBytes.assign(raw.Data(), raw.Size());
    InCache([&](BlockStore::Cache& cache) {
      // Both entries, the record and the bytes of its block, go in under one transaction, so the
      // index never holds one without the other.
      BlockStore::TransactionScope scope(cache.GetTransaction());
      cache.GetPageIndexStore()->Put(BlockStore::CacheRecords::TruncationKey(kFile).GetRange(),
                                     BlockStore::CacheRecords::TruncationValue(record).GetRange());
      const std::string bytes = BlockStore::CacheRecords::TruncationBlockValue(record);
      cache.GetPageIndexStore()->Put(BlockStore::CacheRecords::TruncationBlockKey(kFile).GetRange(),
                                     MemRange(bytes.data(), bytes.size()));
      scope.Commit();
    });
    Close();
    // Drops what was collected before the reopen, so that the single update expected below can
    // only come from Open.
    owner_.globalUpdates.clear();
    LogCapture log("DataCache");
    ASSERT_TRUE(Open());
    EXPECT_EQ(log.Count("Carrying out the truncation of " + kFile.ToString()), 1) << log.Joined();
    EXPECT_EQ(CachedBlocks(), kind.cached);
    EXPECT_EQ(BackendRead(kFile, 10).size(), kind.stored);
    ASSERT_EQ(owner_.globalUpdates.size(), 1u);
    EXPECT_TRUE(owner_.globalUpdates[0].second.truncate);
    EXPECT_EQ(owner_.globalUpdates[0].second.blockSize, kind.size);
    EXPECT_EQ(Records(), 0u);
    // Only the kind with data keeps a block 4; for the other one at(4) would throw.
    if (kind.stored == 5) {
      EXPECT_EQ(Read(kFile, {4, 5}).data.at(4), "rest");
    }
  }
}

TEST_F(CacheTruncateRequestTest, AnUploadOfATruncatedBlockIsDiscarded) {
  const uint64_t pageId = PagesOf(kFile, {4, 5}).at(0).pageId;
  // Marks the page as being uploaded without starting an upload. Block 4 survives the truncation,
  // but an upload under way would carry its old bytes, so the mark has to turn to Removed.
  InCache(
      [&](BlockStore::Cache& cache) { cache.GetFlushingPages().Set(pageId, BlockStore::FlushingState::Flushing); });
  Truncate(TaggedBlock(4, "rest", "rest-tag"));
  InCache([&](BlockStore::Cache& cache) {
    EXPECT_EQ(cache.GetFlushingPages().Get(pageId), BlockStore::FlushingState::Removed);
  });
}

TEST_F(CacheTruncateRequestTest, AFileWithoutCachedPagesIsStillWrittenAndTold) {
  const FileId other(31, 1);
  // These blocks go to the log store only, so the truncation finds no page to remove and has to
  // create the one for block 2.
  BackendPut(other, Blocks(0, 6, "stored"));
  InCache([&](BlockStore::Cache& cache) {
    BlockStore::CacheTruncateParams params;
    params.objectId = other;
    params.lastBlock = TaggedBlock(2, "rest", "rest-tag");
    BlockStore::CacheTruncateRequest(&cache, params).AwaitExecute();
  });
  EXPECT_EQ(PagesOf(other, {0, 0xFFFFFFFF}).size(), 1u);
  EXPECT_EQ(Read(other, {2, 3}).data.at(2), "rest");
  EXPECT_EQ(BackendRead(other, 10).size(), 3u);
}

}  // namespace
