// The compressor and the crypto store as the client chains them: blocks go
// down compressed, then encrypted, and come up decrypted, then decompressed;
// a block that cannot be restored fails the read and is invalidated below.
#include <array>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Utils/Lz4Compressor.h"
#include "Crypto/AESCipher.h"
#include "unit/BlockPipeline/ChainFixture.h"

namespace PipelineTest {
namespace {

using BlockStore::AuxData;
using BlockStore::Block;
using BlockStore::BlockCompressor;
using BlockStore::CryptoStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The tests push blocks through a chain of actors, compressor_ above crypto_ above a bottom stage,
// and look at both ends. A put travels down and bottomState_ shows what arrived; a test may damage
// that copy and store it back, then read through the chain and check the data, the error, the
// invalidation sent below and the counters. BuildChain has to come before the first put, and a
// test that enters at crypto_ leaves compression out. The StageSettingsTest cases need no chain
// and check the definitions of the settings.
const FileId kFile(11, 3);

struct BlockShape {
  // Equals the shape's position in kShapes; the tests use it to index their vectors of originals.
  uint32_t index;
  size_t size;
  bool compressible;
};

// Below and at the destage threshold (1024 by default), compressible and not.
const std::vector<BlockShape> kShapes = {
    {0, 100, true}, {1, 8192, true}, {2, 8192, false}, {3, 1023, true}, {4, 500, false}, {5, 1024, true},
};

// The content depends only on index, size and kind, so two calls give equal blocks: one set can be
// sent down and the other kept for comparison. "keep" stands for an attribute that neither stage
// knows and both must carry along.
std::vector<Block> MakeBlocks() {
  std::vector<Block> blocks;
  for (const BlockShape& shape : kShapes) {
    Block block = MakeDataBlock(shape.index, shape.size, shape.compressible);
    BlockStore::WriteAuxAttributes(&block, {{"keep", "me"}});
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Runs the call and returns the message of the E it throws. Exceptions of other types pass through
// and fail the test.
template <typename E>
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return GetOriginalExceptionMessage(e);
  }
  // A text that none of the expected messages contains, so a call that succeeds cannot pass for
  // the failure looked for.
  return "<no failure>";
}

class BlockChainTest : public ChainFixture {};

TEST_F(BlockChainTest, BlocksGoDownCompressedThenEncryptedAndComeBackAsTheyWere) {
  BuildChain();
  const std::vector<Block> originals = MakeBlocks();
  BlockStore::PutRequest put = MakePut(kFile, MakeBlocks(), TestKey());
  Put(compressor_, &put);

  const AESCipher cipher;
  Lz4Compressor lz4;
  for (const BlockShape& shape : kShapes) {
    SCOPED_TRACE(shape.index);
    // What the bottom stage received, so both stages have already worked on it.
    const Block stored = bottomState_->Stored(kFile, shape.index);
    AuxData attributes = BlockStore::ParseAuxAttributes(stored);
    ASSERT_EQ(attributes.at("iv").size(), AESCipher::kIvSize);
    ASSERT_EQ(attributes.at("tag").size(), AESCipher::kTagSize);
    EXPECT_EQ(attributes.at("keep"), "me");
    // Decrypting what reached the bottom yields the LZ4 block of the data:
    // the data was compressed first. Cipher text would not have shrunk.
    MutableBuffer plain(stored.buffer.Size());
    // `plain` has exactly the length of the stored data: encryption does not change a block's
    // size, and vector and tag travel in the attributes.
    cipher.Decrypt(stored.buffer, &plain, TestKey(), attributes.at("iv"), attributes.at("tag"));
    if (shape.compressible) {
      // A compressed block names its scheme and its original size, for instance "8192" for shape
      // 1, which the way back needs to size its output.
      EXPECT_EQ(attributes.at(BlockCompressor::kSchemeAttribute), "lz4");
      EXPECT_EQ(attributes.at(BlockCompressor::kRawSizeAttribute), std::to_string(shape.size));
      EXPECT_LT(stored.buffer.Size(), shape.size);
      MutableBuffer restored(shape.size);
      EXPECT_EQ(lz4.Decompress(plain, &restored).Size(), shape.size);
      EXPECT_EQ(std::string(restored.Data(), restored.Size()), DataOf(originals[shape.index]));
    } else {
      // Data that does not shrink goes down as it is and carries neither attribute, which is how
      // the reader knows not to decompress it.
      EXPECT_EQ(attributes.count(BlockCompressor::kSchemeAttribute), 0u);
      EXPECT_EQ(attributes.count(BlockCompressor::kRawSizeAttribute), 0u);
      EXPECT_EQ(std::string(plain.Data(), plain.Size()), DataOf(originals[shape.index]));
    }
    // Holds for both kinds, since even a block left uncompressed is encrypted under the key.
    EXPECT_NE(DataOf(stored), DataOf(originals[shape.index]));
  }

  BlockStore::GetRequest get = MakeGet(kFile, 0, static_cast<uint32_t>(kShapes.size()), TestKey());
  const std::vector<Block> blocks = Get(compressor_, &get);
  ASSERT_EQ(blocks.size(), kShapes.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].index, kShapes[i].index);
    EXPECT_EQ(DataOf(blocks[i]), DataOf(originals[i]));
    const AuxData attributes = BlockStore::ParseAuxAttributes(blocks[i]);
    EXPECT_EQ(attributes.at("keep"), "me");
    // The compressor removes its own two attributes on the way up, so the reader sees only those
    // that were written.
    EXPECT_EQ(attributes.count(BlockCompressor::kSchemeAttribute), 0u);
    EXPECT_EQ(attributes.count(BlockCompressor::kRawSizeAttribute), 0u);
  }

  const auto crypto = CallExternal(0, crypto_, &BlockStore::CryptoStoreControl::GetPerformance);
  // The crypto store sits below the compressor, so its byte counts are those of the compressed
  // blocks and not of the originals.
  uint64_t storedBytes = 0;
  for (const BlockShape& shape : kShapes) {
    storedBytes += bottomState_->Stored(kFile, shape.index).buffer.Size();
  }
  EXPECT_EQ(crypto.totalBytesEncrypted, storedBytes);
  EXPECT_EQ(crypto.totalBytesDecrypted, storedBytes);
  // Nothing may still be counted as running once the put and the get have returned.
  EXPECT_EQ(crypto.concurrentEncrypts + crypto.concurrentDecrypts, 0u);
  EXPECT_EQ(crypto.totalDecryptFailures, 0u);
}

// A large block goes to a worker while the small ones are compressed here;
// with many small blocks ahead of it, the worker is done long before this
// turn reaches the large block, whose compressed size is then below the
// threshold. It must not be compressed a second time.
TEST_F(BlockChainTest, LargeBlockAfterManySmallOnesIsCompressedOnce) {
  BuildChain();
  // 2000 blocks of 1000 bytes stay under the threshold of 1024 and keep this turn busy; the one
  // block of 8192 bytes follows them.
  constexpr uint32_t kSmall = 2000;
  std::vector<Block> blocks;
  for (uint32_t i = 0; i < kSmall; ++i) {
    blocks.push_back(MakeDataBlock(i, 1000, true));
  }
  blocks.push_back(MakeDataBlock(kSmall, 8192, true));
  BlockStore::PutRequest put = MakePut(kFile, blocks, TestKey());
  Put(compressor_, &put);

  BlockStore::GetRequest get = MakeGet(kFile, 0, kSmall + 1, TestKey());
  const std::vector<Block> back = Get(compressor_, &get);
  ASSERT_EQ(back.size(), blocks.size());
  for (size_t i = 0; i < back.size(); ++i) {
    // A block compressed twice would come back as LZ4 data after the single decompression. The
    // assertion is fatal so that one mismatch does not print two thousand messages.
    ASSERT_EQ(DataOf(back[i]), DataOf(blocks[i])) << "block " << i;
  }
}

TEST_F(BlockChainTest, TruncationBoundaryBlockGoesDownCompressedThenEncrypted) {
  BuildChain();
  BlockStore::TruncateRequest truncate;
  truncate.id = BlockStore::ExtendedObjectId(kFile);
  truncate.key = TestKey();
  // A truncation carries the block at the new end of the file with it, and that block needs the
  // same treatment as one in a put.
  truncate.blocks.push_back(MakeDataBlock(9, 3000, true));
  CallExternal(0, compressor_, &BlockStore::BlockStoreBase::Truncate, &truncate);
  ASSERT_EQ(bottomState_->truncates.size(), 1u);
  const Block& boundary = bottomState_->truncates[0].blocks.at(0);
  const AuxData attributes = BlockStore::ParseAuxAttributes(boundary);
  // The original size and the vector together show that both stages handled the block.
  EXPECT_EQ(attributes.at(BlockCompressor::kRawSizeAttribute), "3000");
  EXPECT_EQ(attributes.count("iv"), 1u);
  EXPECT_LT(boundary.buffer.Size(), 3000u);
}

TEST_F(BlockChainTest, WithoutKeyBlocksPassTheCryptoStorePlain) {
  BuildChain();
  const std::vector<Block> originals = MakeBlocks();
  BlockStore::PutRequest put = MakePut(kFile, MakeBlocks(), SecureString());
  // Enters at the crypto store, so no compression hides whether the bytes were left alone.
  Put(crypto_, &put);
  for (const BlockShape& shape : kShapes) {
    EXPECT_EQ(DataOf(bottomState_->Stored(kFile, shape.index)), DataOf(originals[shape.index]));
  }
  BlockStore::GetRequest get = MakeGet(kFile, 0, static_cast<uint32_t>(kShapes.size()));
  EXPECT_EQ(Get(crypto_, &get).size(), kShapes.size());
  const auto performance = CallExternal(0, crypto_, &BlockStore::CryptoStoreControl::GetPerformance);
  // Blocks passed through without a key must not count as encrypted or decrypted.
  EXPECT_EQ(performance.totalBytesEncrypted + performance.totalBytesDecrypted, 0u);
}

// The file store's blocks may borrow the writer's bytes. They go down as
// owned ones do; none reaches the stage below still borrowed, since the
// stages there keep blocks past the put, and no stage writes the lent bytes.
TEST_F(BlockChainTest, BlocksThatBorrowTheWritersBytesGoDownAsCopiesAndLeaveTheBytesAlone) {
  BuildChain();
  struct Case {
    const char* name;
    // Each case writes a file of its own, so the second cannot read back blocks of the first.
    FileId file;
    SecureString key;
  };
  const std::vector<Case> cases = {{"encrypted", FileId(12, 1), TestKey()},
                                   {"plain", FileId(12, 2), SecureString()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lent;
    std::vector<Block> blocks;
    for (const BlockShape& shape : kShapes) {
      lent.push_back(DataOf(MakeDataBlock(shape.index, shape.size, shape.compressible)));
      // The range points into the string's heap storage, which stays in place when `lent` grows
      // and moves its strings. That holds because the smallest shape has 100 bytes; a string short
      // enough to live inside its object would leave the range dangling.
      Block block(shape.index, BlockStore::BlockBuffer::Borrow(MemRange(lent.back().data(), lent.back().size())));
      BlockStore::WriteAuxAttributes(&block, {{"keep", "me"}});
      blocks.push_back(std::move(block));
    }
    // A deep copy taken before the put, to compare with twice: once for bytes changed by a stage,
    // once after the lent bytes are overwritten.
    const std::vector<std::string> originals = lent;
    BlockStore::PutRequest put = MakePut(c.file, std::move(blocks), c.key);
    // Makes sure the test starts from borrowed buffers; otherwise the checks below would hold
    // without meaning anything.
    ASSERT_TRUE(put.blocks.front().buffer.IsBorrowed());
    Put(compressor_, &put);
    EXPECT_EQ(lent, originals);
    // The stages work on the request itself, so after the put its blocks show the buffers they
    // were sent below with.
    for (const Block& block : put.blocks) {
      EXPECT_FALSE(block.buffer.IsBorrowed()) << "block " << block.index << " went below borrowed";
    }
    // The writer has its bytes back.
    for (std::string& bytes : lent) {
      // Same length, so the storage is overwritten in place. A block below that still pointed at
      // it would come back as '#' characters.
      bytes.assign(bytes.size(), '#');
    }
    BlockStore::GetRequest get = MakeGet(c.file, 0, static_cast<uint32_t>(kShapes.size()), c.key);
    const std::vector<Block> back = Get(compressor_, &get);
    ASSERT_EQ(back.size(), kShapes.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(DataOf(back[i]), originals[i]) << "block " << i;
      EXPECT_EQ(BlockStore::ParseAuxAttributes(back[i]).at("keep"), "me");
      // The stored bytes equal the original only where neither stage changed them: never in the
      // case "encrypted", and for shapes 2 and 4 in the case "plain".
      EXPECT_EQ(DataOf(bottomState_->Stored(c.file, kShapes[i].index)) == originals[i],
                c.key.empty() && !kShapes[i].compressible)
          << "block " << i;
    }
  }
}

// How a stored block is damaged, and what the read reports.
struct Damage {
  const char* name;
  std::function<void(Block*)> apply;
  // Searched for as a part of the message; texts that end in ": " are followed by details that are
  // not compared.
  const char* message;
};

// Bit 0 is the lowest. Byte 3 with bit 5 is combined with 0x20, and flipping the same bit again
// restores the byte. The byte has to lie within the block.
void FlipBit(Block* block, size_t byte, int bit) {
  block->buffer.Data()[byte] = static_cast<char>(block->buffer.Data()[byte] ^ (1 << bit));
}

// Rewrites the attributes without the given names and leaves the block's data alone; a name that
// is not there is passed over.
void Strip(Block* block, const std::vector<std::string>& names) {
  AuxData attributes = BlockStore::ParseAuxAttributes(*block);
  for (const std::string& name : names) {
    attributes.erase(name);
  }
  BlockStore::WriteAuxAttributes(block, attributes);
}

TEST_F(BlockChainTest, DamagedBlockFailsTheReadAndIsInvalidatedBelow) {
  const std::vector<Damage> damages = {
      {"flipped data bit", [](Block* b) { FlipBit(b, 3, 5); }, "EVP_DecryptFinal_ex failed: "},
      {"flipped tag bit",
       [](Block* b) {
         AuxData attributes = BlockStore::ParseAuxAttributes(*b);
         // The lowest bit of the first byte is enough: the data is intact, but it no longer
         // matches its tag.
         attributes["tag"][0] = static_cast<char>(attributes["tag"][0] ^ 1);
         BlockStore::WriteAuxAttributes(b, attributes);
       },
       "EVP_DecryptFinal_ex failed: "},
      {"iv stripped", [](Block* b) { Strip(b, {"iv"}); }, "No iv found in the auxiliary data!"},
      {"tag stripped", [](Block* b) { Strip(b, {"tag"}); }, "No tag found in the auxiliary data!"},
      // Under a key every stored block is encrypted: one stripped of both
      // would otherwise be handed out unauthenticated.
      {"iv and tag stripped",
       [](Block* b) {
         Strip(b, {"iv", "tag"});
       },
       "No iv and no tag found in the auxiliary data!"},
      {"attribute map damaged",
       [](Block* b) {
         // The entry count announces more entries than the area holds.
         const uint32_t count = 9;
         // The offset comes to byte 20 of the auxiliary area. Copying with memcpy works whatever
         // the alignment of that address.
         std::memcpy(b->buffer.GetAuxBuffer().Data() + 4 + 5 * 3 + 1, &count, sizeof(count));
       },
       "Damaged auxiliary data: "},
  };
  BuildChain();
  // Every round takes a new file, starting with 101, so damage left behind by one round is not met
  // by the next.
  uint32_t file = 100;
  // Runs on across the rounds, since the chain and its counters are built once for the whole test.
  uint64_t failures = 0;
  for (const Damage& damage : damages) {
    // Block 1 is handled inline, block 3 on the worker pool.
    for (const uint32_t damaged : {1u, 3u}) {
      SCOPED_TRACE(std::string(damage.name) + " in block " + std::to_string(damaged));
      const FileId id(++file, 1);
      std::vector<Block> blocks;
      for (uint32_t index = 0; index < 5; ++index) {
        // With the threshold at 1024, 200 bytes stay below it and the 4096 of block 3 are above.
        // The put goes straight to the crypto store, so compression cannot shrink them.
        blocks.push_back(MakeDataBlock(index, index == 3 ? 4096 : 200, false));
      }
      BlockStore::PutRequest put = MakePut(id, std::move(blocks), TestKey());
      Put(crypto_, &put);
      Block stored = bottomState_->Stored(id, damaged);
      damage.apply(&stored);
      // The damage was done to a copy and takes effect only when it is stored back in place of the
      // intact block.
      bottomState_->Store(id, std::move(stored));

      BlockStore::GetRequest get = MakeGet(id, 0, 5, TestKey());
      const std::string failure = FailureOf<CryptoException>([&] { Get(crypto_, &get); });
      EXPECT_THAT(failure, HasSubstr(damage.message));
      // The read is tried again once after the block's invalidation below,
      // and meets the same damage.
      failures += 2;
      EXPECT_EQ(CallExternal(0, crypto_, &BlockStore::CryptoStoreControl::GetPerformance).totalDecryptFailures,
                failures);
      // The invalidation is not awaited by the read; a flush of the bottom
      // stage's queue (the next call) orders it before the check.
      CallExternal(0, bottom_, &BlockStore::BlockStoreBase::FlushAll);
      const auto invalidations = bottomState_->Invalidations();
      ASSERT_FALSE(invalidations.empty());
      EXPECT_EQ(invalidations.back().first, id);
      // The interval excludes its end: damage in block 3 invalidates {3, 4}, and the undamaged
      // neighbours stay.
      EXPECT_EQ(invalidations.back().second, (BlockStore::Interval<uint32_t>{damaged, damaged + 1}));
    }
  }
  // Each failed attempt sends one invalidation, the repeated one included. Six kinds of damage in
  // two blocks with two attempts each make 24 of both.
  EXPECT_EQ(bottomState_->Invalidations().size(), failures);
}

// A damaged copy below the crypto store that the stage below can replace
// (the data cache's copy of a block the object store holds intact): the
// read has it dropped below and reads it again, and the reader gets the
// block as written.
TEST_F(BlockChainTest, ABlockThatFailsToDecryptIsReadAgainAfterItsDropBelow) {
  BuildChain();
  const Block original = MakeDataBlock(0, 300, false);
  BlockStore::PutRequest put = MakePut(kFile, {original}, TestKey());
  Put(crypto_, &put);
  const Block intact = bottomState_->Stored(kFile, 0);
  Block damaged = intact;
  FlipBit(&damaged, 3, 5);
  bottomState_->Store(kFile, damaged);
  // The drop below puts the intact block back, as the cache's miss then
  // finds it in the object store.
  {
    std::lock_guard<std::mutex> lock(bottomState_->mutex);
    // The intact block is captured by value. The lock covers only setting the hook and is released
    // before the read, during which the bottom stage uses it.
    bottomState_->onInvalidate = [this, intact] { bottomState_->Store(kFile, intact); };
  }
  BlockStore::GetRequest get = MakeGet(kFile, 0, 1, TestKey());
  const std::vector<Block> blocks = Get(crypto_, &get);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(DataOf(blocks[0]), DataOf(original));
  // The read succeeds, yet the first attempt still leaves one invalidation and one counted
  // failure.
  EXPECT_EQ(bottomState_->Invalidations().size(), 1u);
  EXPECT_EQ(CallExternal(0, crypto_, &BlockStore::CryptoStoreControl::GetPerformance).totalDecryptFailures, 1u);
}

TEST_F(BlockChainTest, BitFlipCorrectionRepairsOneFlippedBitAndIgnoreModeHandsOutTheUnauthenticatedData) {
  BuildChain();
  const Block original = MakeDataBlock(0, 300, false);
  BlockStore::PutRequest put = MakePut(kFile, {original}, TestKey());
  Put(crypto_, &put);
  Block stored = bottomState_->Stored(kFile, 0);
  // Flips 0x04 in byte 7 of the cipher text; the tag stays as it was, so the block no longer
  // authenticates.
  FlipBit(&stored, 7, 2);
  bottomState_->Store(kFile, stored);

  Configure("CryptoStore.BitFlipCorrection", 1);
  BlockStore::GetRequest repaired = MakeGet(kFile, 0, 1, TestKey());
  const std::vector<Block> fixed = Get(crypto_, &repaired);
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(DataOf(fixed[0]), DataOf(original));

  // Turned off again, so that the second read cannot be repaired. The block below is still the
  // damaged one: correction mends what is handed out, not what is stored.
  Configure("CryptoStore.BitFlipCorrection", 0);
  Configure("CryptoStore.IgnoreDecryprionErrors", 1);
  BlockStore::GetRequest ignored = MakeGet(kFile, 0, 1, TestKey());
  const std::vector<Block> unreliable = Get(crypto_, &ignored);
  ASSERT_EQ(unreliable.size(), 1u);
  Block expected = original;
  // The cipher combines data and key stream bit by bit, so one flipped bit in the cipher text
  // comes out as the same bit flipped in the plain text, and the rest is right.
  FlipBit(&expected, 7, 2);
  EXPECT_EQ(DataOf(unreliable[0]), DataOf(expected));
  // Neither a repaired block nor an ignored error counts as a failed decryption.
  EXPECT_EQ(CallExternal(0, crypto_, &BlockStore::CryptoStoreControl::GetPerformance).totalDecryptFailures, 0u);
}

TEST_F(BlockChainTest, BlockThatFailsToDecompressFailsTheReadAndIsInvalidatedBelow) {
  const std::vector<std::pair<const char*, std::function<void(Block*)>>> damages = {
      {"Decompress failed: uncompressed size is missing or invalid.", [](Block* b) { Strip(b, {"raw_size"}); }},
      {"Decompress failed: uncompressed size is missing or invalid.",
       [](Block* b) {
         AuxData attributes = BlockStore::ParseAuxAttributes(*b);
         // Digits followed by a letter: the size must be a number from end to end, and the leading
         // 12 must not be taken for it.
         attributes["raw_size"] = "12x";
         BlockStore::WriteAuxAttributes(b, attributes);
       }},
      {"Decompress failed: uncompressed size mismatch.", [](Block* b) { b->buffer.Resize(b->buffer.Size() / 2); }},
      {"Decompress failed: uncompressed size is smaller than the compressed size.",
       [](Block* b) {
         AuxData attributes = BlockStore::ParseAuxAttributes(*b);
         // Compressed blocks are stored only when they shrank, so an original size of 3, below the
         // stored size, cannot be true.
         attributes["raw_size"] = "3";
         BlockStore::WriteAuxAttributes(b, attributes);
       }},
  };
  BuildChain();
  uint32_t file = 200;
  for (const auto& [message, damage] : damages) {
    for (const uint32_t damaged : {1u, 2u}) {
      SCOPED_TRACE(std::string(message) + " in block " + std::to_string(damaged));
      const FileId id(++file, 1);
      // Block 2 is large enough for the worker pool, block 1 is not.
      std::vector<Block> blocks = {MakeDataBlock(0, 900, true), MakeDataBlock(1, 900, true),
                                   MakeDataBlock(2, 9000, true)};
      // No key, so the crypto store passes the blocks through and the damage reaches the
      // decompressor. Under a key the halved data would already fail to decrypt.
      BlockStore::PutRequest put = MakePut(id, std::move(blocks), SecureString());
      Put(compressor_, &put);
      Block stored = bottomState_->Stored(id, damaged);
      damage(&stored);
      bottomState_->Store(id, std::move(stored));

      BlockStore::GetRequest get = MakeGet(id, 0, 3);
      // The whole message is compared here, not a part of it.
      EXPECT_EQ(FailureOf<BlockStore::CompressionException>([&] { Get(compressor_, &get); }), message);
      // As in the decryption test, a call through the bottom stage makes sure the invalidation has
      // arrived before it is looked for.
      CallExternal(0, bottom_, &BlockStore::BlockStoreBase::FlushAll);
      const auto invalidations = bottomState_->Invalidations();
      ASSERT_FALSE(invalidations.empty());
      EXPECT_EQ(invalidations.back().first, id);
      EXPECT_EQ(invalidations.back().second, (BlockStore::Interval<uint32_t>{damaged, damaged + 1}));
    }
  }
}

TEST_F(BlockChainTest, CompressorTakesItsSettingsAtStartAndOnEveryChange) {
  BuildChain();
  // hardware_concurrency may return 0 when the number is not known; at least one thread is
  // expected then.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  BlockStore::CompressionInfo info = CallExternal(0, compressor_, &BlockStore::BlockCompressorControl::GetInfo);
  EXPECT_TRUE(info.enabled);
  EXPECT_EQ(info.description, "lz4");
  EXPECT_EQ(info.concurrency, threads);
  EXPECT_EQ(info.destageThreshold, 1024u);
  EXPECT_FALSE(info.ignoreDecompressionErrors);
  const Config::EffectiveConfigMap reported = CallExternal(0, compressor_, &Config::Configurable::GetSettings);
  // Of the settings just the concurrency is reported, because its default "auto" has to be
  // resolved to a number.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported.begin()->first, "Compressor.Concurrency");
  EXPECT_EQ(reported.begin()->second.evalDefault, "auto");
  EXPECT_EQ(reported.begin()->second.effective->GetUInt32(), threads);

  // An older block, compressed at acceleration 1.
  BlockStore::PutRequest before = MakePut(kFile, {MakeDataBlock(0, 4096, true)}, SecureString());
  Put(compressor_, &before);

  Configure("Compressor.Lz4Acceleration", 4);
  info = CallExternal(0, compressor_, &BlockStore::BlockCompressorControl::GetInfo);
  EXPECT_EQ(info.description, "lz4 (acceleration 4)");
  BlockStore::PutRequest after = MakePut(kFile, {MakeDataBlock(1, 4096, true)}, SecureString());
  Put(compressor_, &after);
  // The scheme stored with a block includes the acceleration, so blocks of one file can carry
  // different scheme texts.
  EXPECT_EQ(BlockStore::ParseAuxAttributes(bottomState_->Stored(kFile, 1)).at("compr_scheme"),
            "lz4 (acceleration 4)");
  // One read covers blocks written before and after the change. Acceleration matters only while
  // compressing, so both must come back under the new setting.
  BlockStore::GetRequest get = MakeGet(kFile, 0, 2);
  const std::vector<Block> blocks = Get(compressor_, &get);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(DataOf(blocks[0]), DataOf(MakeDataBlock(0, 4096, true)));
  EXPECT_EQ(DataOf(blocks[1]), DataOf(MakeDataBlock(1, 4096, true)));

  Configure("Compressor.Enabled", 0);
  BlockStore::PutRequest plain = MakePut(kFile, {MakeDataBlock(2, 4096, true)}, SecureString());
  Put(compressor_, &plain);
  // The full 4096 bytes arrive below, so the block was not compressed although it could have been.
  EXPECT_EQ(bottomState_->Stored(kFile, 2).buffer.Size(), 4096u);
  // Disabled compression still restores compressed blocks.
  BlockStore::GetRequest again = MakeGet(kFile, 0, 3);
  EXPECT_EQ(DataOf(Get(compressor_, &again).at(0)), DataOf(MakeDataBlock(0, 4096, true)));
}

TEST_F(BlockChainTest, CompressorCountsOnlyBlocksItCompressedOrRestored) {
  BuildChain();
  // One block that shrinks, one that does not, and one without data, which must pass through
  // without disturbing the counters.
  BlockStore::PutRequest put =
      MakePut(kFile, {MakeDataBlock(0, 4096, true), MakeDataBlock(1, 4096, false), Block()}, SecureString());
  put.blocks[2].index = 2;
  Put(compressor_, &put);
  // The size LZ4 reaches is not fixed here; it is read from below and used as the expected value.
  const uint64_t compressed = bottomState_->Stored(kFile, 0).buffer.Size();
  BlockStore::GetRequest get = MakeGet(kFile, 0, 3);
  Get(compressor_, &get);
  const BlockStore::CompressorPerformance p =
      CallExternal(0, compressor_, &BlockStore::BlockCompressorControl::GetPerformance);
  EXPECT_EQ(p.totalCompressedBytesWritten, compressed);
  EXPECT_EQ(p.totalUncompressedBytesWritten, 4096u);
  EXPECT_EQ(p.totalCompressedBytesRead, compressed);
  EXPECT_EQ(p.totalUncompressedBytesRead, 4096u);
  // The totals add up both directions: the same block written once and read once gives 8192
  // uncompressed bytes.
  EXPECT_EQ(p.totalCompressedBytes, 2 * compressed);
  EXPECT_EQ(p.totalUncompressedBytes, 2 * 4096u);
  EXPECT_EQ(p.concurrentCompresses + p.concurrentDecompresses, 0u);
}

/// Keeps only the vector of every block that reaches it, so that a million
/// blocks cost no more than their vectors.
class VectorCollector : public CallableActor<BlockStore::BlockStoreBase> {
 public:
  explicit VectorCollector(std::shared_ptr<std::vector<std::array<char, 12>>> vectors)
      : vectors_(std::move(vectors)) {}
  void Put(BlockStore::PutRequest* request) override {
    for (const Block& block : request->blocks) {
      // A block that arrives without a vector makes at() throw and so fails the put, instead of
      // being left out of the count.
      const std::string iv = BlockStore::ParseAuxAttributes(block).at("iv");
      std::array<char, 12> copy{};
      // Copies the whole attribute, so a vector may not be longer than the 12 bytes of the array.
      std::copy(iv.begin(), iv.end(), copy.begin());
      vectors_->push_back(copy);
    }
  }
  // The test only writes, so reads and the remaining operations need to do nothing.
  std::vector<Block> Get(BlockStore::GetRequest*) override { return {}; }
  void Truncate(BlockStore::TruncateRequest*) override {}
  void Delete(const FileId&) override {}
  void FlushAll() override {}
  void Flush(const VecINodeIds&) override {}

 private:
  // Only this actor writes it until the test reads it after the last put.
  std::shared_ptr<std::vector<std::array<char, 12>>> vectors_;
};

// 4 stores with 2500 requests of 100 blocks make the million. They all encrypt under the same key,
// where a repeated vector would expose the data of both blocks, so vectors have to differ between
// stores and not just within one.
TEST_F(BlockChainTest, MillionBlocksFromSeveralStoresNeverShareAVector) {
  constexpr int kStores = 4;
  constexpr int kRequestsPerStore = 2500;
  constexpr int kBlocksPerRequest = 100;
  std::vector<std::shared_ptr<std::vector<std::array<char, 12>>>> collected;
  std::vector<ActorRef> stores;
  for (int s = 0; s < kStores; ++s) {
    collected.push_back(std::make_shared<std::vector<std::array<char, 12>>>());
    const ActorRef collector = system_.CreateActorOf(system_.GetDispatcher(), "Collector" + std::to_string(s),
                                                     [v = collected.back()] { return new VectorCollector(v); });
    // Each store gets a generator of its own, so no shared counter can account for the vectors
    // being distinct.
    stores.push_back(MakeCryptoStore("CryptoStore" + std::to_string(s), std::make_shared<IVGenerator>(), collector));
    // Only the store named "CryptoStore" finds its section in the
    // configuration; the others are handed the defaults as the manager would.
    Config::SettingList defaults;
    for (const Config::SettingDefinition& definition : Config::GetCryptoStoreSettings()) {
      defaults.push_back(Config::MakeDefaultSetting(definition));
    }
    CallExternal(0, stores.back(), &Config::Configurable::ApplySettings, defaults);
  }
  std::vector<std::thread> writers;
  for (int s = 0; s < kStores; ++s) {
    writers.emplace_back([&, s] {
      for (int r = 0; r < kRequestsPerStore; ++r) {
        std::vector<Block> blocks;
        blocks.reserve(kBlocksPerRequest);
        for (int b = 0; b < kBlocksPerRequest; ++b) {
          // The indexes 0 to 99 repeat in every request, so the same blocks of a file are written
          // again and again, and each rewrite needs a fresh vector.
          blocks.push_back(MakeDataBlock(static_cast<uint32_t>(b), 16, true));
        }
        BlockStore::PutRequest put = MakePut(FileId(1000 + s, 1), std::move(blocks), TestKey());
        // Waits for the put to finish, so once the writers are joined no collector is still adding
        // vectors.
        CallExternal(0, stores[s], &BlockStore::BlockStoreBase::Put, &put);
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  std::vector<std::array<char, 12>> all;
  for (const auto& vectors : collected) {
    all.insert(all.end(), vectors->begin(), vectors->end());
  }
  // Checked before the search for duplicates, since vectors that never arrived could not be found
  // equal.
  ASSERT_EQ(all.size(), static_cast<size_t>(kStores) * kRequestsPerStore * kBlocksPerRequest);
  std::sort(all.begin(), all.end());
  // After sorting, equal vectors lie side by side, and adjacent_find returns the end only if there
  // is no such pair.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace PipelineTest

namespace PipelineTest {
namespace {

TEST(StageSettingsTest, DefinitionsRefuseValuesOutsideTheirRanges) {
  struct Case {
    const char* target;
    const char* name;
    uint32_t value;
    bool accepted;
  };
  // Mostly values at and just past a limit, such as 1024 and 1025 for the concurrency. A lower
  // limit of 1 shows as 0 being refused.
  const std::vector<Case> cases = {
      {"Compressor", "Enabled", 1, true},
      {"Compressor", "Enabled", 2, false},
      {"Compressor", "Concurrency", 1024, true},
      {"Compressor", "Concurrency", 1025, false},
      {"Compressor", "DestageThreshold", 0, false},
      {"Compressor", "DestageThreshold", 0xFFFFFFFF, true},
      {"Compressor", "Lz4Acceleration", 0, false},
      {"Compressor", "Lz4Acceleration", 100, true},
      {"Compressor", "Lz4Acceleration", 101, false},
      {"Compressor", "IgnoreDecompressionErrors", 1, true},
      {"CryptoStore", "Concurrency", 0, true},
      {"CryptoStore", "Concurrency", 1025, false},
      {"CryptoStore", "DestageThreshold", 0, false},
      {"CryptoStore", "BitFlipCorrection", 2, false},
      {"CryptoStore", "IgnoreDecryprionErrors", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + "." + c.name + "=" + std::to_string(c.value));
    // The target is made a std::string first; comparing the two literals directly would compare
    // addresses.
    const Config::SettingDefinitionList& definitions =
        std::string(c.target) == "Compressor" ? Config::GetCompressionSettings() : Config::GetCryptoStoreSettings();
    const auto definition = std::find_if(definitions.begin(), definitions.end(),
                                         [&](const Config::SettingDefinition& d) { return d.name == c.name; });
    // Fatal, because the iterator is dereferenced next and a name missing from the list would
    // leave it at the end.
    ASSERT_NE(definition, definitions.end());
    EXPECT_EQ(definition->target, c.target);
    if (c.accepted) {
      EXPECT_EQ(definition->CreateSetting(c.value).GetUInt32(), c.value);
    } else {
      EXPECT_THROW(definition->CreateSetting(c.value), SettingValidationFailedException);
    }
  }
  // The switches also take words.
  const Config::SettingDefinition& enabled = Config::GetCompressionSettings().front();
  EXPECT_EQ(enabled.CreateSetting(enabled.ParseInput("False", "")).GetUInt32(), 0u);
  // A setting added to either group changes these sizes and has to be entered in the tables of
  // both tests.
  EXPECT_EQ(Config::GetCompressionSettings().size(), 5u);
  EXPECT_EQ(Config::GetCryptoStoreSettings().size(), 4u);
}

// The texts, defaults and scopes are what users already have in their
// configurations and scripts: the two groups spell them as they always did.
TEST(StageSettingsTest, DefinitionsKeepTheirOrderTextsDefaultsAndScopes) {
  // Holds what may differ between settings; what they have in common is checked directly in the
  // loop below.
  struct Expected {
    const char* name;
    uint32_t defaultValue;
    uint8_t category;
    uint8_t localityFlags;
    const char* description;
    const char* typeDescription;
  };
  const uint8_t everywhere = Config::SettingDefinition::kLocal | Config::SettingDefinition::kGlobal;
  const uint8_t local = Config::SettingDefinition::kLocal;
  const char* threshold = "The threshold block size in bytes, at which blocks get destaged for parallel execution.";
  // Compared character for character and by position. The spelling of names and texts is part of
  // what is kept, so a change here has to go together with one in the definitions, and users'
  // configurations refer to the names.
  const std::vector<std::pair<const char*, std::vector<Expected>>> groups = {
      {"Compressor",
       {
           {"Enabled", 1, 0, everywhere, "Turns compression on and off.", "0 = disabled, 1 = enabled (default)"},
           {"Concurrency", 0, 0, everywhere, "Maximum parallel compression/decompression tasks (0 means auto).",
            "Integer between 0 and 1024"},
           {"DestageThreshold", 1024, 0, everywhere, threshold, "Integer between 1 and 2^32 - 1"},
           {"Lz4Acceleration", 1, 0, everywhere,
            "Controls compression ratio vs. compression speed. 1 means maximum data compression (takes more "
            "resources on the local machine but reduces the network traffic).",
            "Integer between 1 and 100"},
           {"IgnoreDecompressionErrors", 0, 1, local, "Flag denoting whether decompression errors will be ignored.",
            "Boolean flag, 0 - False (default), 1 - True"},
       }},
      {"CryptoStore",
       {
           {"Concurrency", 0, 0, everywhere, "Maximum parallel encryption/decryption tasks (0 means auto).",
            "Integer between 0 and 1024"},
           {"DestageThreshold", 1024, 0, everywhere, threshold, "Integer between 1 and 2^32 - 1"},
           {"BitFlipCorrection", 0, 1, local,
            "Flag denoting whether bit flip corretion is enabled in case of a checksum error during decryption.",
            "Boolean flag, 0 - Disabled (default), 1 - Enabled"},
           {"IgnoreDecryprionErrors", 0, 1, local, "Flag denoting whether decryption errors will be ignored.",
            "Boolean flag, 0 - Flase (default), 1 - True"},
       }},
  };
  for (const auto& [target, expected] : groups) {
    const Config::SettingDefinitionList& definitions =
        std::string(target) == "Compressor" ? Config::GetCompressionSettings() : Config::GetCryptoStoreSettings();
    // Fatal, since the loop indexes both lists by the same position.
    ASSERT_EQ(definitions.size(), expected.size()) << target;
    for (size_t i = 0; i < expected.size(); ++i) {
      const Config::SettingDefinition& definition = definitions[i];
      const Expected& e = expected[i];
      SCOPED_TRACE(std::string(target) + "." + e.name);
      EXPECT_EQ(definition.target, target);
      EXPECT_EQ(definition.name, e.name);
      // The default is read from a setting built out of the definition, so it also has to pass the
      // definition's own validation.
      EXPECT_EQ(Config::MakeDefaultSetting(definition).GetUInt32(), e.defaultValue);
      EXPECT_EQ(definition.effect, Config::SettingDefinition::Effect::Immediate);
      EXPECT_EQ(definition.edit, Config::SettingDefinition::Edit::Yes);
      EXPECT_EQ(definition.category, e.category);
      EXPECT_EQ(definition.encryption, Config::SettingDefinition::Encryption::Client);
      EXPECT_EQ(definition.localityFlags, e.localityFlags);
      EXPECT_EQ(definition.description, e.description);
      EXPECT_EQ(definition.typeDescription, e.typeDescription);
      EXPECT_FALSE(definition.displayFormatter);
    }
  }
}

TEST_F(BlockChainTest, APlainBlockUnderAKeyIsTakenOnlyWhenTheRequestSaysTheFilesContentIsPlain) {
  BuildChain();
  const auto count = static_cast<uint32_t>(kShapes.size());
  const std::vector<Block> originals = MakeBlocks();
  // An external file's blocks as the log store hands them out: neither
  // vector nor tag.
  BlockStore::PutRequest plain = MakePut(kFile, MakeBlocks(), SecureString());
  // Written without a key, the blocks reach the bottom with neither vector nor tag, while the
  // reads below do present a key.
  Put(crypto_, &plain);
  // Without the flag a plain block under a key counts as damaged, whatever its origin.
  BlockStore::GetRequest refused = MakeGet(kFile, 0, count, TestKey());
  EXPECT_THAT(FailureOf<CryptoException>([&] { Get(crypto_, &refused); }),
              HasSubstr("No iv and no tag found in the auxiliary data!"));
  BlockStore::GetRequest taken = MakeGet(kFile, 0, count, TestKey());
  // The flag belongs to the single request; nothing stored with the blocks says that they are
  // plain.
  taken.flags = BlockStore::GetRequest::kPlainContent;
  const std::vector<Block> blocks = Get(crypto_, &taken);
  ASSERT_EQ(blocks.size(), count);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(DataOf(blocks[i]), DataOf(originals[i])) << i;
  }
  // The accepted blocks were handed through, so no byte may count as decrypted.
  EXPECT_EQ(CallExternal(0, crypto_, &BlockStore::CryptoStoreControl::GetPerformance).totalBytesDecrypted, 0u);

  // The flag spares only blocks that carry neither: an encrypted block is
  // still decrypted, and one stripped of its tag still refused.
  const FileId sealedFile(900, 1);
  BlockStore::PutRequest sealed = MakePut(sealedFile, MakeBlocks(), TestKey());
  Put(crypto_, &sealed);
  BlockStore::GetRequest decrypted = MakeGet(sealedFile, 0, count, TestKey());
  // The same flag on a file that is in fact encrypted: a store that simply skipped decryption
  // would return cipher text here.
  decrypted.flags = BlockStore::GetRequest::kPlainContent;
  const std::vector<Block> opened = Get(crypto_, &decrypted);
  ASSERT_EQ(opened.size(), count);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(DataOf(opened[i]), DataOf(originals[i])) << i;
  }
  Block stored = bottomState_->Stored(sealedFile, 1);
  // The vector stays behind, which marks the block as an encrypted one that lost its tag and not
  // as a plain one.
  Strip(&stored, {"tag"});
  bottomState_->Store(sealedFile, std::move(stored));
  BlockStore::GetRequest stripped = MakeGet(sealedFile, 0, count, TestKey());
  stripped.flags = BlockStore::GetRequest::kPlainContent;
  EXPECT_THAT(FailureOf<CryptoException>([&] { Get(crypto_, &stripped); }),
              HasSubstr("No tag found in the auxiliary data!"));
}

}  // namespace
}  // namespace PipelineTest
