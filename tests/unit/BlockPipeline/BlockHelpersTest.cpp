// Blocks made for the pipeline and the attribute map in their aux area.
#include <cstring>

#include <gtest/gtest.h>

#include "BlockStore/Pipeline/Common/BlockHelpers.h"
#include "unit/BlockPipeline/PipelineTestSupport.h"

namespace PipelineTest {
namespace {

using BlockStore::AuxData;
using BlockStore::Block;

class BlockHelpersTest : public ::testing::Test {
 protected:
  // The block size is set through a static call, and gtest builds a new fixture for each test, so
  // it is set again before every test body.
  BlockHelpersTest() { BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize); }
};

TEST_F(BlockHelpersTest, MadeBlocksAndTheirViews) {
  // A payload of 0 bytes still yields an allocated buffer, because the aux area exists apart from
  // the payload.
  const auto empty = BlockStore::MakeBlockWithPayload(7, 0);
  EXPECT_EQ(empty->index, 7u);
  EXPECT_TRUE(empty->buffer.IsAllocated());
  EXPECT_EQ(empty->buffer.Size(), 0u);
  const BasicMutableBuffer aux = BlockStore::AuxView(empty->buffer);
  ASSERT_EQ(aux.Size(), 1024u);
  EXPECT_EQ(std::count(aux.Data(), aux.Data() + aux.Size(), 0), 1024);

  // The size given here includes the aux area: 5120 bytes in total leave 4096 for the payload,
  // which starts 1024 bytes into the raw buffer.
  const auto block = BlockStore::MakeBlock(1, 1024 + 4096);
  const BasicMutableBuffer payload = BlockStore::PayloadView(block->buffer);
  EXPECT_EQ(payload.Size(), 4096u);
  EXPECT_EQ(payload.Data(), block->buffer.GetRawBuffer().Data() + 1024);
  EXPECT_EQ(BlockStore::GetBlockSize(), kBlockSize);
  // One byte less than the aux area needs, so no block can be made.
  EXPECT_THROW(BlockStore::MakeBlock(1, 1023), InvalidArgumentException);
}

TEST_F(BlockHelpersTest, WritingAMapReplacesTheOneStoredBefore) {
  Block block;
  block.index = 3;
  // The block has no buffer yet; writing the map allocates one with an empty payload.
  BlockStore::WriteAuxAttributes(&block, {{"compr_scheme", "lz4"}, {"raw_size", "4096"}});
  EXPECT_TRUE(block.buffer.IsAllocated());
  EXPECT_EQ(block.buffer.Size(), 0u);
  EXPECT_EQ(BlockStore::ParseAuxAttributes(block), (AuxData{{"compr_scheme", "lz4"}, {"raw_size", "4096"}}));
  // The key left out here must be gone afterwards, since a write does not merge with the stored
  // map.
  BlockStore::WriteAuxAttributes(&block, {{"raw_size", "4096"}});
  EXPECT_EQ(BlockStore::ParseAuxAttributes(block), (AuxData{{"raw_size", "4096"}}));

  // Binary values (vectors and tags) keep every byte, zeros included.
  const std::string iv("\0\1\0\2\0\3\0\4\0\5\0\6", 12);
  BlockStore::WriteAuxAttributes(&block, {{"iv", iv}});
  EXPECT_EQ(BlockStore::ParseAuxAttributes(block).at("iv"), iv);

  // The layout the stages below store: signature, then the header length.
  Block one;
  BlockStore::WriteAuxAttributes(&one, {{"a", "b"}});
  const char* aux = one.buffer.GetAuxBuffer().Data();
  EXPECT_EQ(std::memcmp(aux, "\xC0\xDE\xBA\x5E", 4), 0);
  uint32_t length = 0;
  std::memcpy(&length, aux + 5, 4);
  // The length leaves out the 4 signature bytes, so the map ends at 4 + 30 = 34 and the rest of
  // the aux area must be zero.
  EXPECT_EQ(length, 30u);
  EXPECT_EQ(std::count(aux + 34, aux + 1024, 0), 1024 - 34);

  BlockStore::WriteAuxAttributes(&one, {});
  EXPECT_TRUE(BlockStore::ParseAuxAttributes(one).empty());
  // A block that never got a buffer reads as an empty map and does not throw.
  EXPECT_TRUE(BlockStore::ParseAuxAttributes(Block()).empty());
}

TEST_F(BlockHelpersTest, MapTooLargeForTheAuxAreaLeavesTheStoredOneAlone) {
  Block block = MakeDataBlock(0, 100, true);
  const AuxData stored = {{"iv", std::string(12, 'i')}, {"tag", std::string(16, 't')}};
  BlockStore::WriteAuxAttributes(&block, stored);
  AuxData oversized = stored;
  oversized["metadata"] = std::string(2000, 'm');
  // The 2000-byte value alone exceeds the 1024-byte area. The write must fail before it touches
  // the stored bytes, or the next check would not find the old map.
  EXPECT_THROW(BlockStore::WriteAuxAttributes(&block, oversized), std::out_of_range);
  EXPECT_EQ(BlockStore::ParseAuxAttributes(block), stored);
}

TEST_F(BlockHelpersTest, DamagedMapIsRefused) {
  Block block = MakeDataBlock(0, 100, true);
  BlockStore::WriteAuxAttributes(&block, {{"a", "b"}, {"c", "d"}});
  char* aux = block.buffer.GetAuxBuffer().Data();
  // The entry count now announces more entries than are stored.
  const uint32_t count = 7;
  // The offset is 4 + 15 + 1 = 20: the signature, three five-byte fields and one more byte come
  // before the count.
  std::memcpy(aux + 4 + 5 * 3 + 1, &count, 4);
  EXPECT_THROW(BlockStore::ParseAuxAttributes(block), std::out_of_range);
  // With the signature broken, the area counts as holding no map, so the wrong count no longer
  // causes a throw.
  aux[0] = 0;
  EXPECT_TRUE(BlockStore::ParseAuxAttributes(block).empty());
}

}  // namespace
}  // namespace PipelineTest
