// Truncations through an opened cache over the log store: no page past the
// new end survives, the new last block (or the metadata block with the size
// change) is in the cache before the log store is told, and a truncation
// that cannot say what changed tells the log store nothing.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/DataCache/CacheTruncateRequest.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "ThrownBy.h"
#include "unit/DataCache/DataPathFixture.h"

namespace {

using BlockStore::Block;
using datacache_test::DataPathFixture;
using datacache_test::TaggedBlock;
using datacache_test::TextOf;

const FileId kFile(30, 1);
constexpr uint32_t kMetadataBlock = Block::kMetadataBlockIndex;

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

class CacheTruncateRequestTest : public DataPathFixture {
 protected:
  void SetUp() override {
    Options options;
    options.pages = 40;
    OpenOverBackend(options);
    // Blocks 0 to 7 in the log store, and in dirty pages with the file's
    // metadata block.
    BackendPut(kFile, Blocks(0, 8, "stored"));
    Write(kFile, Blocks(0, 8, "cached"));
    Write(kFile, {BlockStore::MakeMetadataBlock(SizeChange(8 * 100))});
  }

  void Truncate(Block lastBlock) {
    InCache([&](BlockStore::Cache& cache) {
      BlockStore::CacheTruncateParams params;
      params.objectId = kFile;
      params.lastBlock = std::move(lastBlock);
      BlockStore::CacheTruncateRequest request(&cache, params);
      EXPECT_EQ(params.lastBlock.index, Block::kMovedFromIndex);
      request.AwaitExecute();
    });
  }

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
  Truncate(TaggedBlock(4, "rest", "rest-tag"));
  EXPECT_EQ(CachedBlocks(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  const Retrieved read = Read(kFile, {0, 8});
  EXPECT_EQ(read.order, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(read.data.at(4), "rest");
  EXPECT_EQ(read.data.at(3), "cached 3");
  const uint64_t lastPage = PagesOf(kFile, {4, 5}).at(0).pageId;
  InCache([&](BlockStore::Cache& cache) { EXPECT_TRUE(cache.GetMapper().IsDirty(lastPage)); });
  EXPECT_EQ(log.Count("Cache Truncate: " + kFile.ToString() + " written last block 4"), 1) << log.Joined();
  // The log store was cut after block 4.
  const std::map<uint32_t, std::string> stored = BackendRead(kFile, 10);
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored.count(5), 0u);
}

TEST_F(CacheTruncateRequestTest, OnABlockBoundaryTheMetadataBlockCarriesTheChange) {
  Block boundary(4, BlockStore::BlockBuffer());
  boundary.SetMetadataAttribute(SizeChange(4 * 100));
  Truncate(std::move(boundary));
  EXPECT_EQ(CachedBlocks(), (std::vector<uint32_t>{0, 1, 2, 3, kMetadataBlock}));
  const BlockStore::PageDescriptor metadata = PagesOf(kFile, {kMetadataBlock, kMetadataBlock + 1}).at(0);
  InCache([&](BlockStore::Cache& cache) { EXPECT_TRUE(cache.GetMapper().IsDirty(metadata.pageId)); });
  // The page holds the new size change.
  const std::string page = PageBytes(metadata.pageId);
  Block stored(kMetadataBlock, BlockStore::BlockBuffer());
  stored.buffer.AllocateRawBuffer(metadata.storedBytes);
  std::copy(page.begin(), page.begin() + metadata.storedBytes, stored.buffer.GetRawBuffer().Data());
  FileMetadataOperation operation;
  ASSERT_TRUE(stored.GetMetadataAttribute(&operation));
  EXPECT_EQ(operation.fileSize, 400u);
  const std::map<uint32_t, std::string> backend = BackendRead(kFile, 10);
  EXPECT_EQ(backend.size(), 4u);
  EXPECT_EQ(backend.count(4), 0u);
}

TEST_F(CacheTruncateRequestTest, WithoutDataOrSizeChangeTheTailGoesButTheLogStoreIsNotTold) {
  const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { Truncate(Block(4, BlockStore::BlockBuffer())); });
  EXPECT_EQ(thrown.message, "Truncated block has no meta update");
  EXPECT_EQ(CachedBlocks(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(BackendRead(kFile, 10).size(), 8u);
  InCache([](BlockStore::Cache& cache) { EXPECT_EQ(cache.GetPagesInUse().Size(), 0u); });
}

TEST_F(CacheTruncateRequestTest, AnUploadOfATruncatedBlockIsDiscarded) {
  const uint64_t pageId = PagesOf(kFile, {4, 5}).at(0).pageId;
  InCache(
      [&](BlockStore::Cache& cache) { cache.GetFlushingPages().Set(pageId, BlockStore::FlushingState::Flushing); });
  Truncate(TaggedBlock(4, "rest", "rest-tag"));
  InCache([&](BlockStore::Cache& cache) {
    EXPECT_EQ(cache.GetFlushingPages().Get(pageId), BlockStore::FlushingState::Removed);
  });
}

TEST_F(CacheTruncateRequestTest, AFileWithoutCachedPagesIsStillWrittenAndTold) {
  const FileId other(31, 1);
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
