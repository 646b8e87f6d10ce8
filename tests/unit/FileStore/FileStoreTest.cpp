// The file store's block mapping over a real client metadata store: byte
// ranges onto blocks, the partial boundary blocks of writes, the requests of
// reads, writes and truncations, the assembly of reads, and random writes,
// truncations and reads compared with a model of the file byte for byte.
#include "FileStore/FileStore.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "ThrownBy.h"
#include "unit/FileStore/FileStoreTestSupport.h"

namespace {

using FileStore::BlockInterval;
using FileStore::BlockVector;
using FileStore::OffsetInterval;
using FileStore::RequestOption;
using FileStore::RequestOptions;
using FileStoreTest::BlockShelf;
using FileStoreTest::FileStoreFixture;

// Has to equal the block size the fixture gives its stores, since every expected block number
// below is computed from it; the arithmetic test compares the two.
constexpr uint64_t kBlock = 4096;
const FileId kFile(41, FileStoreTest::kNode);
const SecureString kKey("file key");

// The same size and seed give the same bytes on each run. The remainder is 0 to 250, so the stored
// values are 1 to 251.
std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) {
    byte = static_cast<char>(random() % 251 + 1);  // never zero: holes stay visible
  }
  return bytes;
}

// Goes by the buffer's range and size, so it works alike for blocks that own their bytes and for
// those that borrow them.
std::string DataOf(const BlockStore::Block& block) {
  return std::string(block.buffer.GetRange().Data(), block.buffer.Size());
}

/// Runs the file store's call sequences as its actor does, over the shelf.
class Driver {
 public:
  // Keeps references only, so the store and the shelf must outlive the driver. Drivers built over
  // the same shelf see each other's blocks.
  Driver(FileStore::FileStore& store, BlockShelf& shelf) : store_(store), shelf_(shelf) {}

  // Reads the boundary blocks, prepares the put, stores the blocks and updates the metadata last.
  // Preparation compares the range with the old file size, so an earlier update would make new
  // blocks look like ones with old bytes to keep.
  void Write(const FileId& id, uint64_t offset, const std::string& data, RequestOptions options = {}) {
    const OffsetInterval interval{offset, offset + data.size()};
    BlockVector boundary;
    for (const auto& request : store_.PrepareBoundaryBlockRequests(id, interval, kKey, options)) {
      std::vector<BlockStore::Block> answer = shelf_.Get(*request);
      // The shelf may hold nothing for a boundary block that is a hole. It is then left out of the
      // list, and the store puts zeros ahead of the data itself.
      if (!answer.empty()) {
        boundary.push_back(std::move(answer.front()));
      }
      // Counts requests, whether or not the shelf had a block to answer with.
      ++boundaryReads;
    }
    // A lending store may leave pointers to the caller's data in the prepared blocks, so data has
    // to stay alive until the shelf has taken them.
    FileStore::FileStore::PreparedPutOperation prepared = store_.PreparePutWithBlocksOperation(
        id, MemRange(data.data(), data.size()), kKey, options, interval, std::move(boundary));
    shelf_.Put(prepared.request);
    store_.UpdateLocalMetadata(id, prepared.operation);
  }

  // No boundary blocks are read here, because an extension carries no file bytes, just a change of
  // the metadata.
  void Extend(const FileId& id, uint64_t offset) {
    FileStore::FileStore::PreparedPutOperation prepared = store_.PrepareExtendOperation(id, offset, kKey, {});
    shelf_.Put(prepared.request);
    store_.UpdateLocalMetadata(id, prepared.operation);
  }

  // ASSERT_TRUE returns from this helper only. The calling test goes on after a failure, with the
  // file left as it was.
  void Truncate(const FileId& id, uint64_t size) {
    FileMetadata metadata;
    ASSERT_TRUE(store_.GetMetadata(id, &metadata));
    BlockVector fetched;
    // No request comes back when the new size falls on a block boundary. The fetched list then
    // stays empty, which PrepareTruncateOperation accepts.
    if (std::optional<BlockStore::GetRequest> request = store_.CreateTruncateGetRequest(id, size, kKey)) {
      fetched = shelf_.Get(*request);
    }
    FileStore::FileStore::PreparedTruncateOperation prepared =
        store_.PrepareTruncateOperation(id, size, metadata.creationTime, kKey, &fetched);
    // The blocks are cut first and the new size is committed afterwards, in the same order as the
    // put and the metadata update of a write.
    shelf_.Truncate(prepared.request);
    store_.CommitTruncation(id, prepared.operation);
  }

  /// The read; `cachedShare` (0 to 1) of the longest run of answered blocks
  /// from the first one comes through the cached path, the rest is fetched.
  std::string Read(const FileId& id, uint64_t offset, size_t length, double cachedShare = 0) {
    // The store writes into this local storage through out, so the result has to be copied into a
    // string before the function returns.
    MutableBuffer storage(length);
    BasicMutableBuffer out(storage.Data(), length);
    FileStore::FileStore::PreparedGetOperation prepared = store_.PrepareGetRequest(id, offset, length, kKey, {}, {});
    // Clips with the file size found during preparation, so the cached path and the fetched path
    // work from one and the same size.
    const OffsetInterval interval = FileStore::ClipInterval(offset, prepared.operation.fileSize, length);
    if (prepared.request) {
      std::vector<BlockStore::Block> blocks = shelf_.Get(*prepared.request);
      size_t run = 0;
      // Stops at the first gap. With a first block of 0 and answers 0, 1 and 3 the run is 2, and
      // block 3 can come through the fetched path only.
      while (run < blocks.size() && blocks[run].index == prepared.request->interval.first + run) {
        ++run;
      }
      // The cast rounds down: a run of 3 with a share of 0.5 gives one cached block and leaves two
      // to be fetched.
      const size_t cachedCount = static_cast<size_t>(static_cast<double>(run) * cachedShare);
      // These pointers refer to the elements of blocks, which must not be changed or destroyed
      // until both processing calls are done.
      FileStore::BlockConstPointerVector all = FileStore::ToBlockPointers(blocks);
      FileStore::BlockConstPointerVector cached(all.begin(), all.begin() + static_cast<ptrdiff_t>(cachedCount));
      FileStore::BlockConstPointerVector fetched(all.begin() + static_cast<ptrdiff_t>(cachedCount), all.end());
      store_.ProcessCachedBlocks(cached, interval, &out);
      // Fetching starts right after the cached blocks, not at the first block that was answered,
      // so holes in between still belong to the fetched part and get their zeros.
      const auto firstFetched = static_cast<uint32_t>(prepared.request->interval.first + cachedCount);
      // When the cached blocks cover the whole request, firstFetched equals its end and nothing is
      // left to process.
      if (firstFetched < prepared.request->interval.end) {
        store_.ProcessFetchedBlocks(prepared.operation.fileSize, offset, firstFetched, fetched, &out);
      }
    }
    // Runs even when no request was built, as for a read at the end of the file, where the result
    // is an empty string.
    const MemRange read = store_.FinishGet(id, offset, &out, prepared.operation);
    return std::string(read.Data(), read.Size());
  }

  // Lets a test check that a write read no old blocks at all.
  int boundaryReads = 0;

 private:
  FileStore::FileStore& store_;
  BlockShelf& shelf_;
};

class FileStoreMappingTest : public FileStoreFixture {
 protected:
  // The store is called inside the actor, as everywhere in these tests; the helper does the switch
  // so that tests can call it from outside.
  void CreateFile(const FileId& id = kFile) {
    RunInActor([&] { store_->Create(id); });
  }
  // Passing true makes an unknown file throw instead of counting as size 0, so a missing file
  // can't pass for an empty one.
  uint64_t Size(const FileId& id = kFile) {
    uint64_t size = 0;
    RunInActor([&] { size = store_->GetFileSize(id, true); });
    return size;
  }
  // One shelf per test, shared by the drivers and stores in it, which is how a block written
  // through one store can be read through another.
  BlockShelf shelf_;
};

// ---- Block arithmetic ----------------------------------------------------------

TEST_F(FileStoreMappingTest, ByteRangesMapOntoTheBlocksThatHoldThem) {
  struct Case {
    OffsetInterval bytes;
    BlockInterval blocks;
  };
  // Both kinds of range exclude their end. The begin is rounded down and the end up: bytes 4095 to
  // 4097 give blocks 0 to 2, and byte end 4097 alone already needs a second block.
  const Case cases[] = {
      {{0, 0}, {0, 0}},
      {{0, 1}, {0, 1}},
      {{0, kBlock}, {0, 1}},
      {{0, kBlock + 1}, {0, 2}},
      {{kBlock - 1, kBlock + 1}, {0, 2}},
      {{kBlock, 2 * kBlock}, {1, 2}},
      {{5, 5}, {0, 1}},  // an empty range inside the file still names its block
      {{3 * kBlock, 3 * kBlock}, {3, 3}},
      {{0xFFFFFFFDULL * kBlock, 0xFFFFFFFEULL * kBlock}, {0xFFFFFFFD, 0xFFFFFFFE}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->ToBlockRange(c.bytes), c.blocks) << c.bytes.begin << ".." << c.bytes.end;
  }
  EXPECT_EQ(store_->GetBlockSize(), kBlock);
  // Byte 8199 is 2 * 4096 + 7, so it lies in block 2 at offset 7.
  EXPECT_EQ(store_->BlockIndex(2 * kBlock + 7), 2u);
  EXPECT_EQ(store_->BlockOffset(2 * kBlock + 7), 7u);
  EXPECT_EQ(store_->SizeInBlocks(0), 0u);
  EXPECT_EQ(store_->SizeInBlocks(kBlock), 1u);
  // Sizes are rounded up to whole blocks: 4097 bytes take two, while an empty file takes none.
  EXPECT_EQ(store_->SizeInBlocks(kBlock + 1), 2u);
}

TEST_F(FileStoreMappingTest, RangesThatReachTheReservedBlocksAreTooBig) {
  // The last case ends at the largest 64-bit value, where rounding up by adding 4095 would wrap
  // around to a small number. Such a range has to be refused as well, not mapped to low blocks.
  const OffsetInterval tooBig[] = {
      {0xFFFFFFFEULL * kBlock, 0xFFFFFFFEULL * kBlock + 1},  // the metadata block
      {0xFFFFFFFDULL * kBlock, 0xFFFFFFFEULL * kBlock + 1},  // ends in the metadata block
      {0, 0xFFFFFFFFULL * kBlock + 1},                       // end block past 32 bits
      {std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<uint64_t>::max()},
  };
  for (const OffsetInterval& bytes : tooBig) {
    EXPECT_EQ(ThrownBy<FileStore::FileTooBigException>([&] { (void)store_->ToBlockRange(bytes); }).message,
              "File size limit exceeded.")
        << bytes.begin << ".." << bytes.end;
  }
  EXPECT_EQ(
      ThrownBy<FileStore::FileTooBigException>([&] { FileStore::FileStore::CheckBlockId(0xFFFFFFFE); }).message,
      "File size limit exceeded.");
  // The highest block number that may hold data. The check passes simply by not throwing.
  FileStore::FileStore::CheckBlockId(0xFFFFFFFD);
  // The unchecked form lets the metadata block through; only 32 bits bound it.
  EXPECT_EQ(FileStore::FileStore::ToBlockRangeChecked({0, 0xFFFFFFFFULL * kBlock}, kBlock),
            (BlockInterval{0, 0xFFFFFFFF}));
  // The quotient is 2^32, one more than 32 bits can hold. The conversion throws here, where a
  // plain cast would silently give block 0.
  EXPECT_THROW((void)store_->BlockIndex(0x100000000ULL * kBlock), boost::numeric::positive_overflow);
}

TEST(FileStoreClipTest, ReadsAreCutAtTheEndOfTheFile) {
  struct Case {
    uint64_t offset, fileSize, length;
    OffsetInterval clipped;
  };
  // At or past the end the result is {0, 0}, not an empty range at the offset, whereas a read of
  // no bytes inside the file keeps its position. In the last case offset plus length would wrap
  // around to 9, so the cut must hold without relying on that sum.
  const Case cases[] = {
      {0, 100, 10, {0, 10}},  {95, 100, 10, {95, 100}}, {100, 100, 10, {0, 0}},
      {200, 100, 10, {0, 0}}, {50, 100, 0, {50, 50}},   {10, 100, std::numeric_limits<uint64_t>::max(), {10, 100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileStore::ClipInterval(c.offset, c.fileSize, c.length), c.clipped) << c.offset << "+" << c.length;
  }
}

// ---- Writes ----------------------------------------------------------------------

TEST_F(FileStoreMappingTest, AWriteReadsOnlyTheBoundaryBlocksThatKeepOldBytes) {
  CreateFile();
  // Fills blocks 0 to 3 completely, so in the cases below a block has old bytes exactly when its
  // number is under 4.
  RunInActor([&] { Driver(*store_, shelf_).Write(kFile, 0, Pattern(4 * kBlock, 1)); });
  struct Case {
    OffsetInterval bytes;
    std::vector<uint32_t> blocks;
  };
  // A block is read when the range covers it in part and it begins before the end of the file.
  // Bytes 10 to 8197 cut into blocks 0 and 2, while block 1 is overwritten whole and needs no
  // read.
  const Case cases[] = {
      {{0, kBlock}, {}},  // on block boundaries
      {{kBlock, 3 * kBlock}, {}},
      {{10, 20}, {0}},                 // inside one block, bytes kept on both sides: read once
      {{10, 2 * kBlock + 5}, {0, 2}},  // first before last
      {{kBlock, 2 * kBlock + 5}, {2}},
      {{10, 2 * kBlock}, {0}},
      {{3 * kBlock + 10, 5 * kBlock}, {3}},  // ends past the end of the file
      {{4 * kBlock - 5, 4 * kBlock + 5}, {3}},
      {{4 * kBlock, 4 * kBlock + 5}, {}},  // begins in a block without data
      {{5 * kBlock + 1, 6 * kBlock}, {}},
      {{2 * kBlock + 1, 4 * kBlock}, {2}},  // ends at the end of the file
  };
  RunInActor([&] {
    for (const Case& c : cases) {
      // Only requests are built here and nothing is written, so every case meets the same file of
      // four blocks.
      FileStore::FileStore::GetRequestPtrs requests =
          store_->PrepareBoundaryBlockRequests(kFile, c.bytes, kKey, RequestOption::Pin);
      std::vector<uint32_t> blocks;
      for (const auto& request : requests) {
        blocks.push_back(request->interval.first);
        EXPECT_EQ(request->interval.end, request->interval.first + 1);
        EXPECT_EQ(request->flags, BlockStore::GetRequest::kPartialBlockForWrite | BlockStore::GetRequest::kPin);
        // This is the size of the whole file in blocks, not the length of the request, which is
        // one block.
        EXPECT_EQ(request->sizeInBlocks, 4u);
        EXPECT_EQ(request->key, kKey);
        EXPECT_EQ(request->id, BlockStore::ExtendedObjectId(kFile));
      }
      EXPECT_EQ(blocks, c.blocks) << c.bytes.begin << ".." << c.bytes.end;
    }
    // Without Pin only the boundary mark; an unknown file is one of size 0.
    EXPECT_EQ(store_->PrepareBoundaryBlockRequests(kFile, {10, 20}, kKey, {}).front()->flags,
              BlockStore::GetRequest::kPartialBlockForWrite);
    // Unlike the preparation of the put, this call doesn't throw for an unknown file. With size 0
    // there are no old bytes to keep, so it returns no requests.
    EXPECT_TRUE(store_->PrepareBoundaryBlockRequests(FileId(99, 1), {10, 20}, kKey, {}).empty());
  });
}

TEST_F(FileStoreMappingTest, EachBlockOfAWriteCarriesTheChangeAsItStandsAfterThatBlock) {
  CreateFile();
  RunInActor([&] {
    Driver(*store_, shelf_).Write(kFile, 0, Pattern(3 * kBlock, 2));
    FileMetadata before;
    ASSERT_TRUE(store_->GetMetadata(kFile, &before));
    const uint64_t start = static_cast<uint64_t>(SystemClockNow());
    const std::string data = Pattern(2 * kBlock, 3);
    // Two blocks' worth of data starting in the middle of block 0 touches three blocks: half of
    // block 0, all of block 1 and half of block 2.
    FileStore::FileStore::PreparedPutOperation prepared =
        store_->PreparePutWithBlocksOperation(kFile, MemRange(data.data(), data.size()), kKey, RequestOption::Pin,
                                              {kBlock / 2, kBlock / 2 + 2 * kBlock}, {});
    ASSERT_EQ(prepared.request.blocks.size(), 3u);
    EXPECT_EQ(prepared.request.flags, BlockStore::PutRequest::kPin);
    EXPECT_EQ(prepared.request.key, kKey);
    EXPECT_FALSE(prepared.request.pinned);
    std::vector<FileMetadataOperation> stamps;
    for (size_t k = 0; k < 3; ++k) {
      const BlockStore::Block& block = prepared.request.blocks[k];
      EXPECT_EQ(block.index, k);
      FileMetadataOperation stamp;
      // Each block carries its own stamp, so the state of the file up to that block can be told
      // from the block alone.
      ASSERT_TRUE(block.GetMetadataAttribute(&stamp));
      stamps.push_back(stamp);
    }
    // The first block is stamped one tick after the clock reading, so taking one off recovers the
    // time the store read.
    const uint64_t now = stamps[0].updateTime - 1;
    EXPECT_GE(now, start);
    for (size_t k = 0; k < 3; ++k) {
      // The times rise by one from block to block, which makes the stamp of a later block newer
      // than those before it.
      EXPECT_EQ(stamps[k].updateTime, now + k + 1);
      EXPECT_EQ(stamps[k].createTime, before.creationTime);
      // The write ends at byte 10240, below the old size of 12288, so the old size is kept in all
      // three stamps.
      EXPECT_EQ(stamps[k].fileSize, 3 * kBlock);  // never below the old size
    }
    // Without boundary blocks the first one keeps zeros ahead of the data.
    EXPECT_EQ(prepared.request.blocks[0].buffer.Size(), kBlock);
    EXPECT_EQ(std::string(prepared.request.blocks[0].buffer.Data(), kBlock / 2), std::string(kBlock / 2, '\0'));
    EXPECT_EQ(stamps[0].blockSize, kBlock);
    // While fileSize stays put, blockSize follows the end of the data written so far: 4096 after
    // block 0 and 10240 after block 2.
    EXPECT_EQ(stamps[2].blockSize, 2 * kBlock + kBlock / 2);
    // The change applied to the local metadata is the stamp of the last block, so the metadata and
    // the newest block agree.
    EXPECT_EQ(prepared.operation, stamps[2]);
  });
}

// Told that the stages below copy or replace every block, the store lets a
// block that the write covers from its start read the written bytes where
// they lie. A block with bytes of its own (the boundary block read first) or
// with zeros ahead of the data holds a copy, as every block does otherwise.
TEST_F(FileStoreMappingTest, BlocksAWriteCoversFromTheirStartBorrowItsBytesOnlyWhereTheStoreIsToldTo) {
  CreateFile();
  // The last argument turns lending on. Both stores work for the same node, so this one sees the
  // file that store_ writes.
  FileStore::FileStore* lending = MakeFileStore(FileStoreTest::kNode, FileStore::FileStore::kNoSnapshot, true);
  RunInActor([&] {
    const std::string old = Pattern(3 * kBlock, 2);
    Driver(*store_, shelf_).Write(kFile, 0, old);
    const std::string data = Pattern(3 * kBlock, 3);
    // Blocks 0 to 3: the first read first, the last new and half full.
    const OffsetInterval interval{kBlock / 2, kBlock / 2 + data.size()};
    // Neither pass sends its prepared put, so the second store starts from the same old blocks and
    // metadata as the first.
    for (FileStore::FileStore* store : {store_, lending}) {
      const bool lends = store == lending;
      SCOPED_TRACE(lends ? "lending" : "copying");
      BlockVector boundary;
      for (const auto& request : store->PrepareBoundaryBlockRequests(kFile, interval, kKey, {})) {
        boundary.push_back(std::move(shelf_.Get(*request).front()));
      }
      ASSERT_EQ(boundary.size(), 1u);
      const FileStore::FileStore::PreparedPutOperation prepared = store->PreparePutWithBlocksOperation(
          kFile, MemRange(data.data(), data.size()), kKey, {}, interval, std::move(boundary));
      const BlockVector& blocks = prepared.request.blocks;
      ASSERT_EQ(blocks.size(), 4u);
      EXPECT_FALSE(blocks[0].buffer.IsBorrowed());
      // The boundary block joins 2048 old bytes with 2048 new ones. They don't lie next to each
      // other in memory, so no single borrowed range could describe them.
      EXPECT_EQ(DataOf(blocks[0]), old.substr(0, kBlock / 2) + data.substr(0, kBlock / 2));
      for (size_t k = 1; k < 4; ++k) {
        SCOPED_TRACE(k);
        // Position of the block's first byte within data: 2048 for block 1, 6144 for block 2 and
        // 10240 for block 3. The substr below stops at the end of the data, which gives block 3
        // its half length.
        const size_t start = kBlock / 2 + (k - 1) * kBlock;
        EXPECT_EQ(blocks[k].buffer.IsBorrowed(), lends);
        // Compares addresses and not contents: a lent block points into data itself, and a copied
        // one must not.
        EXPECT_EQ(blocks[k].buffer.GetRange().Data() == data.data() + start, lends);
        EXPECT_EQ(DataOf(blocks[k]), data.substr(start, kBlock));
        EXPECT_TRUE(blocks[k].HasMetadataAttribute());
      }
    }
    // A block the data fills from its start but ends inside of keeps the old
    // bytes after it.
    const std::string head = "head";
    // The range starts on a block boundary, yet block 1 still has to be fetched, because its bytes
    // from the fifth on survive.
    const OffsetInterval inside{kBlock, kBlock + 4};
    BlockVector kept;
    for (const auto& request : lending->PrepareBoundaryBlockRequests(kFile, inside, kKey, {})) {
      kept.push_back(std::move(shelf_.Get(*request).front()));
    }
    ASSERT_EQ(kept.size(), 1u);
    const FileStore::FileStore::PreparedPutOperation within = lending->PreparePutWithBlocksOperation(
        kFile, MemRange(head.data(), head.size()), kKey, {}, inside, std::move(kept));
    ASSERT_EQ(within.request.blocks.size(), 1u);
    // Starting at the block's first byte isn't enough to borrow: the four bytes in head can't
    // stand for a block of 4096.
    EXPECT_FALSE(within.request.blocks[0].buffer.IsBorrowed());
    EXPECT_EQ(DataOf(within.request.blocks[0]), head + old.substr(kBlock + 4, kBlock - 4));
    // A new block that the data starts inside of keeps zeros ahead of it.
    const std::string tail = "tail";
    // Block 5 lies past the end of the file, so there is no boundary block to pass and the list
    // stays empty.
    const FileStore::FileStore::PreparedPutOperation beyond = lending->PreparePutWithBlocksOperation(
        kFile, MemRange(tail.data(), tail.size()), kKey, {}, {5 * kBlock + 10, 5 * kBlock + 14}, {});
    ASSERT_EQ(beyond.request.blocks.size(), 1u);
    EXPECT_FALSE(beyond.request.blocks[0].buffer.IsBorrowed());
    // The buffer ends with the data, at 14 bytes. It isn't padded to the full block size; what is
    // missing reads as zeros later.
    EXPECT_EQ(DataOf(beyond.request.blocks[0]), std::string(10, '\0') + tail);
  });
}

TEST_F(FileStoreMappingTest, AWriteAtOffsetFiveIntoAnEmptyFileReadsNothingAndZeroesTheFirstBytes) {
  CreateFile();
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    driver.Write(kFile, 5, "hello");
    // The range covers block 0 only in part, but an empty file has no bytes to keep, so no request
    // is made.
    EXPECT_EQ(driver.boundaryReads, 0);
    // The read asks for 100 bytes and is cut to the 10 that the file has.
    EXPECT_EQ(driver.Read(kFile, 0, 100), std::string(5, '\0') + "hello");
  });
  // Called outside the actor block, since Size enters the actor by itself.
  EXPECT_EQ(Size(), 10u);
}

// Preparing an extension works without metadata, but applying it fails, so the refusal only comes
// one step later than for a write.
TEST_F(FileStoreMappingTest, WritesAndTimeUpdatesOfAFileWithoutMetadataAreRefusedButAnExtensionIsPrepared) {
  const FileId unknown(77, 1);
  RunInActor([&] {
    const std::string data = "abc";
    EXPECT_EQ(ThrownBy<InvalidKeyException>([&] {
                (void)store_->PreparePutWithBlocksOperation(unknown, MemRange(data.data(), 3), kKey, {}, {0, 3}, {});
              }).message,
              "Invalid key.");
    EXPECT_EQ(
        ThrownBy<InvalidKeyException>([&] { (void)store_->PrepareTimeUpdateOperation(unknown, 5, kKey); }).message,
        "Invalid key.");
    EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { (void)store_->GetFileSize(unknown, true); }).message,
              "Invalid key.");
    // With false the same lookup gives 0 for an unknown file instead of throwing.
    EXPECT_EQ(store_->GetFileSize(unknown, false), 0u);
    const uint64_t start = static_cast<uint64_t>(SystemClockNow());
    FileStore::FileStore::PreparedPutOperation extend = store_->PrepareExtendOperation(unknown, 700, kKey, {});
    EXPECT_EQ(extend.operation.fileSize, 700u);
    EXPECT_EQ(extend.operation.blockSize, 700u);
    // There is no earlier creation time to carry over, so the store takes one from the clock.
    EXPECT_GE(extend.operation.createTime, start);
    ASSERT_EQ(extend.request.blocks.size(), 1u);
    // The change travels in the reserved metadata block, as there are no data bytes to send.
    EXPECT_EQ(extend.request.blocks[0].index, BlockStore::Block::kMetadataBlockIndex);
    // The node manager refuses the change.
    EXPECT_EQ(ThrownBy<InvalidKeyException>([&] { store_->UpdateLocalMetadata(unknown, extend.operation); }).message,
              "Invalid key.");
  });
}

TEST_F(FileStoreMappingTest, AnExtensionGrowsTheFileAndATimeUpdateOnlyStampsIt) {
  CreateFile();
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    driver.Write(kFile, 0, "0123456789");
    // The size becomes the larger of the old one and the offset, so extending to 4 leaves it at
    // 10.
    driver.Extend(kFile, 4);  // inside the file: the size stays
    EXPECT_EQ(store_->GetFileSize(kFile, true), 10u);
    driver.Extend(kFile, kBlock + 3);
    // The read is cut to 4099 bytes. Block 0 holds just 10 bytes and block 1 was never written, so
    // the remaining 4089 all have to come back as zeros.
    EXPECT_EQ(driver.Read(kFile, 0, 2 * kBlock), "0123456789" + std::string(kBlock + 3 - 10, '\0'));
    // The time 5 is far below the clock times stamped by the writes and still ends up in the
    // metadata, so a time update can also set the time back.
    FileStore::FileStore::PreparedPutOperation stamp = store_->PrepareTimeUpdateOperation(kFile, 5, kKey);
    EXPECT_EQ(stamp.request.flags, 0u);
    ASSERT_EQ(stamp.request.blocks.size(), 1u);
    FileMetadataOperation carried;
    ASSERT_TRUE(stamp.request.blocks[0].GetMetadataAttribute(&carried));
    // The block sent out and the change applied locally must be the same, or the stored stamp and
    // the metadata would differ.
    EXPECT_EQ(carried, stamp.operation);
    store_->UpdateLocalMetadata(kFile, stamp.operation);
    FileMetadata metadata;
    ASSERT_TRUE(store_->GetMetadata(kFile, &metadata));
    EXPECT_EQ(metadata.size, kBlock + 3);
    EXPECT_EQ(metadata.updateTime, 5u);
  });
}

// ---- Truncation ------------------------------------------------------------------

TEST_F(FileStoreMappingTest, TruncationOnABlockBoundaryReadsNothingAndSendsAnEmptyLastBlock) {
  CreateFile();
  RunInActor([&] {
    Driver(*store_, shelf_).Write(kFile, 0, Pattern(3 * kBlock, 4));
    // At 8192 bytes blocks 0 and 1 stay whole and block 2 goes entirely, so there is no block
    // whose first part has to be saved.
    EXPECT_FALSE(store_->CreateTruncateGetRequest(kFile, 2 * kBlock, kKey));
    BlockVector none;
    // The result is only inspected. As it is neither sent to the shelf nor committed, the file
    // keeps its three blocks.
    FileStore::FileStore::PreparedTruncateOperation prepared =
        store_->PrepareTruncateOperation(kFile, 2 * kBlock, 1, kKey, &none);
    ASSERT_EQ(prepared.request.blocks.size(), 1u);
    // Block 2 is the first one past the new end. Sent without bytes, it carries the new size and
    // marks where the file now stops.
    EXPECT_EQ(prepared.request.blocks[0].index, 2u);
    EXPECT_EQ(prepared.request.blocks[0].buffer.Size(), 0u);
    EXPECT_EQ(prepared.operation.fileSize, 2 * kBlock);
    // The creation time is the one the caller passed in, which is why the driver looks it up in
    // the metadata first.
    EXPECT_EQ(prepared.operation.createTime, 1u);
    EXPECT_FALSE(prepared.operation.truncate);
  });
}

TEST_F(FileStoreMappingTest, TruncationInsideABlockCutsTheFetchedBlockAndShrinksTheGlobalSize) {
  CreateFile();
  const std::string data = Pattern(3 * kBlock, 5);
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    driver.Write(kFile, 0, data);
    // The new end, byte 4106, falls inside block 1, whose first 10 bytes must survive, so that one
    // block is requested.
    std::optional<BlockStore::GetRequest> request = store_->CreateTruncateGetRequest(kFile, kBlock + 10, kKey);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->interval, (BlockStore::BlockInterval{1, 2}));
    // Counted from the new size of 4106 bytes and not from the old three blocks.
    EXPECT_EQ(request->sizeInBlocks, 2u);
    EXPECT_EQ(request->flags, 0u);
    BlockVector fetched = shelf_.Get(*request);
    FileStore::FileStore::PreparedTruncateOperation prepared =
        store_->PrepareTruncateOperation(kFile, kBlock + 10, 1, kKey, &fetched);
    ASSERT_EQ(prepared.request.blocks.size(), 1u);
    EXPECT_EQ(prepared.request.blocks[0].index, 1u);
    // The fetched block goes back under the same index, cut down to the bytes before the new end.
    EXPECT_EQ(std::string(prepared.request.blocks[0].buffer.Data(), prepared.request.blocks[0].buffer.Size()),
              data.substr(kBlock, 10));
    shelf_.Truncate(prepared.request);
    store_->CommitTruncation(kFile, prepared.operation);
    // Asks for the size after the commit. A size that only ever grows, as the one in the stamps of
    // a write, would still give 12288.
    EXPECT_EQ(store_->GetFileSize(kFile, true), kBlock + 10);
    // Growing again shows zeros where the cut bytes were.
    driver.Extend(kFile, 2 * kBlock);
    // The file is 8192 bytes long again. Bytes 4106 to 8191 held data before the cut, and old
    // contents showing up here would mean the truncation had only moved the end.
    EXPECT_EQ(driver.Read(kFile, 0, 3 * kBlock), data.substr(0, kBlock + 10) + std::string(kBlock - 10, '\0'));
  });
}

// ---- Reads -----------------------------------------------------------------------

TEST_F(FileStoreMappingTest, ReadsAtOrPastTheEndBuildNoRequestAndReadsAcrossItAreCut) {
  CreateFile();
  const std::string data = Pattern(kBlock + 100, 6);
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    driver.Write(kFile, 0, data);
    // The offset equals the file size, the first position with nothing to read, and the caller
    // gets no request rather than one for no blocks.
    EXPECT_FALSE(store_->PrepareGetRequest(kFile, kBlock + 100, 10, kKey, {}, {}).request);
    EXPECT_FALSE(store_->PrepareGetRequest(kFile, 5 * kBlock, 10, kKey, {}, {}).request);
    EXPECT_EQ(driver.Read(kFile, kBlock + 100, 10), "");
    // Ten of the fifty bytes lie before the end at 4196.
    EXPECT_EQ(driver.Read(kFile, kBlock + 90, 50), data.substr(kBlock + 90));
    // A read of no bytes inside the file still names its offset's block.
    std::optional<BlockStore::GetRequest> empty =
        store_->PrepareGetRequest(kFile, kBlock + 7, 0, kKey, {}, {}).request;
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->interval, (BlockStore::BlockInterval{1, 2}));
    std::optional<BlockStore::GetRequest> pinned =
        store_->PrepareGetRequest(kFile, 0, 10, kKey, RequestOption::Pin, {}).request;
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->flags, BlockStore::GetRequest::kPin);
    // The file's size in blocks again: 4196 bytes take two, although the read needs only block 0.
    EXPECT_EQ(pinned->sizeInBlocks, 2u);
    EXPECT_EQ(pinned->id, BlockStore::ExtendedObjectId(kFile));
    // A read of an unknown file throws and is not treated like one of an empty file.
    EXPECT_EQ(ThrownBy<InvalidKeyException>([&] {
                (void)store_->PrepareGetRequest(FileId(99, 1), 0, 1, kKey, {}, {});
              }).message,
              "Invalid key.");
  });
}

TEST_F(FileStoreMappingTest, MissingBlocksAndBytesPastABlocksDataReadAsZeros) {
  CreateFile();
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    driver.Write(kFile, 2 * kBlock + 1, "x");  // blocks 0 and 1 are holes, block 2 holds 2 bytes
    driver.Write(kFile, 4 * kBlock, "tail");
    // The file ends after "tail" in block 4, at 16388 bytes. Block 3 was never written, so it is a
    // third hole.
    std::string expected(4 * kBlock + 4, '\0');
    expected[2 * kBlock + 1] = 'x';
    expected.replace(4 * kBlock, 4, "tail");
    // Asks for five full blocks and is cut to 16388 bytes. Zeros must fill the holes and the rest
    // of block 2 behind its two bytes.
    EXPECT_EQ(driver.Read(kFile, 0, 5 * kBlock), expected);
    EXPECT_EQ(driver.Read(kFile, 0, 5 * kBlock, 1.0), expected);
    // Starts at a block that has data, so the expected bytes are the tail of the model from byte
    // 8192 on.
    EXPECT_EQ(driver.Read(kFile, 2 * kBlock, 3 * kBlock, 0.5), expected.substr(2 * kBlock));
  });
}

TEST_F(FileStoreMappingTest, ABufferShorterThanTheClippedRangeIsRefused) {
  CreateFile();
  RunInActor([&] {
    Driver(*store_, shelf_).Write(kFile, 0, Pattern(2 * kBlock, 7));
    // Built by hand to get both blocks without a prepared read, because the processing calls below
    // are tested on their own.
    BlockStore::GetRequest request;
    request.id = BlockStore::ExtendedObjectId(kFile);
    request.interval = {0, 2};
    BlockVector blocks = shelf_.Get(request);
    // Room for one block, while the range passed to both calls spans two.
    MutableBuffer storage(kBlock);
    BasicMutableBuffer out(storage.Data(), kBlock);
    EXPECT_EQ(ThrownBy<std::out_of_range>([&] {
                store_->ProcessCachedBlocks(FileStore::ToBlockPointers(blocks), {0, 2 * kBlock}, &out);
              }).message,
              "Offset and length exceed the original range's size");
    // The cached and the fetched path each check the length themselves, so both must refuse
    // instead of writing past the buffer.
    EXPECT_EQ(ThrownBy<std::out_of_range>([&] {
                store_->ConcatFetchedRange({0, 2 * kBlock}, 0, FileStore::ToBlockPointers(blocks), &out);
              }).message,
              "Offset and length exceed the original range's size");
  });
}

TEST_F(FileStoreMappingTest, AReadRaisesAnOlderLastAccessDayInTheGlobalMetadataAndAnEmptyReadDoesNot) {
  CreateFile();
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    driver.Write(kFile, 0, "data");
    FileMetadata before;
    // An ASSERT inside the lambda leaves only the lambda. The code after RunInActor still runs, so
    // a failure here can bring further ones below.
    ASSERT_TRUE(store_->GetMetadata(kFile, &before));
    // Moves the access day forward, which the ASSERT_GT below confirms. Without it the read would
    // find the day already current and have nothing to raise.
    tiering_->InstrumentedIncrement();
    const uint64_t tomorrow = tiering_->MakeTieringData(false).lastAccessDay;
    ASSERT_GT(tomorrow, before.tiering.lastAccessDay);
    // Goes through the whole read sequence, including FinishGet, so it is the empty result that
    // keeps the day unchanged.
    EXPECT_EQ(driver.Read(kFile, 1, 0), "");
    FileMetadata after;
    ASSERT_TRUE(store_->GetMetadata(kFile, &after));
    EXPECT_EQ(after.tiering, before.tiering);
    EXPECT_EQ(driver.Read(kFile, 1, 2), "at");
  });
  // The global record, as a node without a local record of its own sees it.
  FileStore::FileStore* other = MakeFileStore(FileStoreTest::kNode + 1, FileStore::FileStore::kNoSnapshot);
  RunInActor([&] {
    FileMetadata global;
    ASSERT_TRUE(other->GetMetadata(kFile, &global));
    EXPECT_EQ(global.tiering.lastAccessDay, tiering_->MakeTieringData(false).lastAccessDay);
    // The read changes the access day and leaves the size alone: still the four bytes of "data".
    EXPECT_EQ(global.size, 4u);
  });
}

TEST_F(FileStoreMappingTest, AReadOfPlainContentSaysSoToTheStagesBelowAlsoInASnapshot) {
  CreateFile();
  // The same node, but bound to snapshot 13 instead of kNoSnapshot.
  FileStore::FileStore* snapshot = MakeFileStore(FileStoreTest::kNode, 13);
  RunInActor([&] {
    Driver(*store_, shelf_).Write(kFile, 0, "data");
    for (FileStore::FileStore* store : {store_, snapshot}) {
      std::optional<BlockStore::GetRequest> plain =
          store->CreateGetRequest(kFile, kKey, RequestOption::PlainContent, 4, {0, 1});
      ASSERT_TRUE(plain);
      EXPECT_EQ(plain->flags, BlockStore::GetRequest::kPlainContent);
      // Asks again without the option, to show that the flag belongs to the single request and
      // isn't kept by the store.
      std::optional<BlockStore::GetRequest> ordinary = store->CreateGetRequest(kFile, kKey, {}, 4, {0, 1});
      ASSERT_TRUE(ordinary);
      EXPECT_EQ(ordinary->flags, 0u);
    }
  });
}

TEST_F(FileStoreMappingTest, ASnapshotStoreReadsFromItsSnapshotAndRefusesPinning) {
  CreateFile();
  FileStore::FileStore* snapshot = MakeFileStore(FileStoreTest::kNode, 12);
  RunInActor([&] {
    Driver(*store_, shelf_).Write(kFile, 0, "data");
    // The refusal comes while the request is being built, so no pinned request for a snapshot
    // reaches the stages below.
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
                (void)snapshot->CreateGetRequest(kFile, kKey, RequestOption::Pin, 4, {0, 1});
              }).message,
              "Pinning not supported for snapshots");
    std::optional<BlockStore::GetRequest> request = snapshot->CreateGetRequest(kFile, kKey, {}, 4, {0, 1});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->flags, 0u);
    // The snapshot number is part of the object id, which keeps its blocks apart from those of the
    // live file with the same file id.
    EXPECT_EQ(request->id, BlockStore::ExtendedObjectId(kFile, 12));
    // Size 3 cuts into block 0, so a request is needed, and it has to name the snapshot just as an
    // ordinary read does.
    std::optional<BlockStore::GetRequest> truncate = snapshot->CreateTruncateGetRequest(kFile, 3, kKey);
    ASSERT_TRUE(truncate);
    EXPECT_EQ(truncate->id.snapshotId, 12u);
  });
}

TEST_F(FileStoreMappingTest, ReadsAndWritesAreTimedUnderTheirOwnNamesOnlyWhileProfilingIsOn) {
  CreateFile();
  const char* const names[] = {
      "FileStore::FileStore::GetMetadata",        "FileStore::FileStore::UpdateLocalMetadata",
      "FileStore::FileStore::PreparePutBlocks",   "FileStore::FileStore::FillBlocksData",
      "FileStore::FileStore::PrepareGetRequest",  "FileStore::FileStore::ProcessFetchedBlocks",
      "FileStore::FileStore::ConcatFetchedRange", "FileStore::FileStore::CopyFromBlocks"};
  // The registry is shared by the whole process, so counts from other tests may be in it. The test
  // therefore compares readings and expects no fixed numbers.
  const auto counts = [&] {
    std::vector<uint64_t> result;
    for (const char* name : names) {
      result.push_back(ProfilerRegistry::Instance().GetProfiler(name).GetCount());
    }
    return result;
  };
  const std::vector<uint64_t> before = counts();
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    driver.Write(kFile, 0, "data");
    EXPECT_EQ(driver.Read(kFile, 0, 4), "data");
  });
  // The same write and read with profiling off must leave every count as it was.
  EXPECT_EQ(counts(), before);
  SetProfilingEnabled(true);
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    driver.Write(kFile, 0, "data");
    EXPECT_EQ(driver.Read(kFile, 0, 4), "data");
  });
  // The switch is global. It is turned off before the checks, so that the tests that follow aren't
  // timed.
  SetProfilingEnabled(false);
  const std::vector<uint64_t> after = counts();
  for (size_t i = 0; i < after.size(); ++i) {
    // Checks only for growth, as the number of times each step runs within one write and one read
    // is left open.
    EXPECT_GT(after[i], before[i]) << names[i];
  }
}

// ---- Remote upload state -----------------------------------------------------------

TEST_F(FileStoreMappingTest, TheRemoteUploadStateFollowsOtherNodesLocalRecordsAndTheirAge) {
  // Created long ago, so that only the local records' times count.
  RunInActor([&] { store_->CreateFromMetadata(kFile, FileMetadata{0, 1, 1, {}}, {}); });
  // Stands for a second node: its updates go into a local record of its own, which store_ then
  // finds next to the one of this node.
  FileStore::FileStore* other = MakeFileStore(FileStoreTest::kNode + 1, FileStore::FileStore::kNoSnapshot);
  const uint64_t now = static_cast<uint64_t>(SystemClockNow());
  // Uses creation time 1 and the same number for file size and block size, so the cases differ in
  // their update time and size alone.
  const auto change = [](uint64_t updateTime, uint64_t size) {
    return FileMetadataOperation(1, updateTime, size, size, TieringData{});
  };
  RunInActor([&] {
    // An unknown file simply has no remote upload; the question doesn't throw.
    EXPECT_EQ(store_->GetRemoteUploadState(FileId(99, 1)), FsEntryState::kNoRemoteUpload);
    // Only this node's local record, however old.
    store_->UpdateLocalMetadata(kFile, change(1, 10));
    EXPECT_EQ(store_->GetRemoteUploadState(kFile), FsEntryState::kNoRemoteUpload);
  });
  struct Case {
    uint64_t otherUpdate;
    FsEntryState::RemoteData state;
  };
  // The age of the other node's record decides: twice the interval is stuck, half of it is in
  // progress. For a time in the future an unsigned now minus update would wrap to a huge age, so
  // this case must not come out as stuck.
  const Case cases[] = {
      {now - 2 * kStuckInterval, FsEntryState::kRemoteUploadStuck},
      {now - kStuckInterval / 2, FsEntryState::kRemoteUploadInProgress},
      {now + kStuckInterval, FsEntryState::kRemoteUploadInProgress},  // in the future
  };
  // Grows with each update, so every change describes a larger file than the one before.
  uint64_t size = 20;
  for (const Case& c : cases) {
    RunInActor([&] {
      other->UpdateLocalMetadata(kFile, change(c.otherUpdate, size++));
      // The update went through the other store, so store_ must drop what it has cached for the
      // file before it is asked, or it could answer from the earlier record.
      store_->InvalidateCache({kFile});
      EXPECT_EQ(store_->GetRemoteUploadState(kFile), c.state) << c.otherUpdate;
    });
  }
  RunInActor([&] {
    // An update in the future is never stuck, however short the interval.
    store_->SetStuckStateInterval(0);
    EXPECT_EQ(store_->GetStuckStateInterval(), 0u);
    // Still rests on the last case of the loop, whose update lies in the future. With an interval
    // of 0, a record with a past time would be the one to count as stuck.
    EXPECT_EQ(store_->GetRemoteUploadState(kFile), FsEntryState::kRemoteUploadInProgress);
  });
}

// ---- Against a model ---------------------------------------------------------------

TEST_F(FileStoreMappingTest, RandomWritesTruncationsAndReadsMatchAModelByteForByte) {
  CreateFile();
  // A fixed seed makes each run take the same steps, so a reported step number can be reproduced.
  std::mt19937 random(20261219);
  std::string model;
  RunInActor([&] {
    Driver driver(*store_, shelf_);
    for (int step = 0; step < 300; ++step) {
      // Of ten values, 0 to 4 write, 5 truncates, 6 extends and 7 to 9 read. While the model is
      // empty, 5 falls through to the extension.
      const uint32_t kind = random() % 10;
      if (kind < 5) {
        // Offsets up to 32767 and lengths from 1 to 12288 give writes inside one block, across
        // several and far past the end, which leaves holes.
        const uint64_t offset = random() % (8 * kBlock);
        const size_t length = 1 + random() % (3 * kBlock);
        // Seeded with the step, so each write has its own bytes and leftovers of an earlier one
        // show up as a mismatch.
        const std::string data = Pattern(length, static_cast<uint32_t>(step));
        driver.Write(kFile, offset, data);
        // Grows the model with zeros before the data goes in, so a gap between the old end and the
        // offset reads as zeros, just as a hole must.
        if (model.size() < offset + length) {
          model.resize(offset + length, '\0');
        }
        model.replace(offset, length, data);
      } else if (kind < 6 && !model.empty()) {
        // Gives 0 to size - 1, so a truncation does shrink the file. The check for an empty model
        // above also keeps this from dividing by zero.
        const uint64_t size = random() % model.size();
        driver.Truncate(kFile, size);
        model.resize(size);
      } else if (kind < 7) {
        const uint64_t offset = random() % (9 * kBlock);
        driver.Extend(kFile, offset);
        // Takes the larger value, as the store does: an offset inside the file changes nothing.
        model.resize(std::max<uint64_t>(model.size(), offset), '\0');
      } else {
        // Reaches up to one block past the end, which covers reads that return nothing. Adding
        // kBlock also keeps the divisor above zero for an empty file.
        const uint64_t offset = random() % (model.size() + kBlock);
        const size_t length = random() % (3 * kBlock);
        // One of 0, 0.5 and 1, so blocks arrive all fetched, mixed, or cached as far as the first
        // run goes.
        const double cachedShare = static_cast<double>(random() % 3) / 2;
        // The substr call throws for an offset past the end, so such reads are given an empty
        // string. It cuts the length at the end by itself, like the clipping in the store.
        const std::string expected = offset < model.size() ? model.substr(offset, length) : std::string();
        // Stops at the first mismatch, since the later steps build on the same file and would only
        // repeat the failure.
        ASSERT_EQ(driver.Read(kFile, offset, length, cachedShare), expected)
            << "step " << step << ": read " << length << " at " << offset;
      }
      // Checked after every step, so a wrong size is reported at the step that caused it and not
      // at some later read.
      ASSERT_EQ(store_->GetFileSize(kFile, true), model.size()) << "step " << step;
    }
    // Reads the whole file once more, which also covers the parts that none of the random reads
    // touched after their last change.
    EXPECT_EQ(driver.Read(kFile, 0, model.size()), model);
  });
}

}  // namespace
