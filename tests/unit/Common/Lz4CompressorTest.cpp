#include "Common/Utils/Lz4Compressor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Room for any LZ4 block of `size` input bytes.
uint64_t CompressBound(uint64_t size) { return size + size / 255 + 16; }

std::string TextLike(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"file ", "block ", "the ",   "store ", "version ", "key ", "value ",
                                       "node ", "hub ",   "cache ", "\n",     "0x1F ",    "path/"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

class Lz4CompressorTest : public ::testing::Test {
 protected:
  // Compresses into an output of the bound's size and returns the block in
  // storage of exactly its length, so any read past it is a real overread.
  MutableBuffer CompressToBlock(const std::string& data) {
    MutableBuffer output(CompressBound(data.size()));
    const MemRange compressed = compressor_.Compress(Buffer(data.data(), data.size()), &output);
    EXPECT_GT(compressed.Size(), 0u);
    EXPECT_EQ(compressed.Data(), output.Data());
    output.SetBufferSize(compressed.Size());
    return output;
  }

  Lz4Compressor compressor_;
};

TEST_F(Lz4CompressorTest, RoundTripsTextAndIncompressibleDataOfManySizes) {
  const size_t sizes[] = {1, 15, 100, 4096, 65536, (1 << 20) + 3};
  for (size_t size : sizes) {
    for (const std::string& data : {TextLike(size, 7), RandomBytes(size, 11)}) {
      const MutableBuffer block = CompressToBlock(data);
      MutableBuffer output(size);
      const MemRange decompressed = compressor_.Decompress(block, &output);
      ASSERT_EQ(decompressed.Size(), size);
      EXPECT_EQ(decompressed.Data(), output.Data());
      EXPECT_EQ(std::memcmp(output.Data(), data.data(), size), 0) << size;
    }
  }
  // Text shrinks; random bytes do not.
  EXPECT_LT(CompressToBlock(TextLike(65536, 3)).Size(), 65536u * 3 / 5);
  EXPECT_GE(CompressToBlock(RandomBytes(65536, 3)).Size(), 65536u);
}

TEST_F(Lz4CompressorTest, EmptyInputCompressesToOneByteAndDecompressesAsFailure) {
  MutableBuffer output(16);
  const MemRange compressed = compressor_.Compress(Buffer(), &output);
  EXPECT_EQ(compressed.Size(), 1u);
  MutableBuffer target(16);
  const MemRange decompressed = compressor_.Decompress(Buffer(output.Data(), 1), &target);
  EXPECT_EQ(decompressed.Data(), nullptr);
  EXPECT_EQ(decompressed.Size(), 0u);
}

TEST_F(Lz4CompressorTest, OutputTooSmallForCompressedDataGivesLengthZero) {
  const std::string incompressible = RandomBytes(4096, 5);
  // The transport offers the input's own size and falls back on 0.
  MutableBuffer sameSize(incompressible.size());
  EXPECT_EQ(compressor_.Compress(Buffer(incompressible.data(), incompressible.size()), &sameSize).Size(), 0u);
  MutableBuffer empty;
  EXPECT_EQ(compressor_.Compress(Buffer(incompressible.data(), incompressible.size()), &empty).Size(), 0u);
}

TEST_F(Lz4CompressorTest, DecompressIntoTooSmallOutputFails) {
  const std::string data = TextLike(10000, 1);
  const MutableBuffer block = CompressToBlock(data);
  MutableBuffer output(data.size() - 1);
  const MemRange result = compressor_.Decompress(block, &output);
  EXPECT_EQ(result.Data(), nullptr);
  EXPECT_EQ(result.Size(), 0u);
  EXPECT_EQ(output.Size(), data.size() - 1);  // never grown
}

TEST_F(Lz4CompressorTest, FixedOutputIsFilledInPlaceAndNeverGrown) {
  const std::string data = TextLike(3000, 2);
  std::vector<char> compressedStorage(CompressBound(data.size()));
  BasicMutableBuffer compressedView(compressedStorage.data(), compressedStorage.size());
  const MemRange compressed = compressor_.Compress(Buffer(data.data(), data.size()), &compressedView);
  ASSERT_GT(compressed.Size(), 0u);
  EXPECT_EQ(compressed.Data(), compressedStorage.data());

  std::vector<char> plainStorage(data.size() + 100, '#');
  BasicMutableBuffer plainView(plainStorage.data(), plainStorage.size());
  const MemRange plain = compressor_.Decompress(Buffer(compressed), &plainView);
  ASSERT_EQ(plain.Size(), data.size());
  EXPECT_EQ(std::string(plainStorage.data(), data.size()), data);
  EXPECT_EQ(plainStorage[data.size()], '#');
}

TEST_F(Lz4CompressorTest, TruncatedBlocksNeverYieldTheWholeData) {
  // A block cut right after the literals of one of its sequences is itself a
  // valid, shorter block; the raw format has no length to tell. Every other
  // cut fails. Either way the caller, who knows the length, sees a shortfall.
  const std::string data = TextLike(2000, 4);
  const MutableBuffer block = CompressToBlock(data);
  int failures = 0;
  for (uint64_t length = 1; length < block.Size(); ++length) {
    // Exactly `length` bytes of storage, so reading on would leave it.
    const MutableBuffer truncated(MemRange(block.Data(), length));
    MutableBuffer output(data.size());
    const MemRange result = compressor_.Decompress(truncated, &output);
    if (result.Data() == nullptr) {
      EXPECT_EQ(result.Size(), 0u);
      ++failures;
    } else {
      EXPECT_LT(result.Size(), data.size()) << "length " << length;
      EXPECT_EQ(std::string(output.Data(), result.Size()), data.substr(0, result.Size()));
    }
  }
  EXPECT_GT(failures, static_cast<int>(block.Size()) / 2);
}

TEST_F(Lz4CompressorTest, CorruptBlocksFailOrStayInsideTheOutput) {
  const std::string data = TextLike(4000, 8);
  const MutableBuffer block = CompressToBlock(data);
  std::mt19937 random(99);
  int failures = 0;
  for (int round = 0; round < 2000; ++round) {
    MutableBuffer corrupt(block);
    for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
      *corrupt.At(random() % corrupt.Size()) ^= static_cast<char>(1 + random() % 255);
    }
    // Guard bytes after the output catch a write past its capacity.
    std::vector<char> storage(data.size() + 64, '\x5A');
    BasicMutableBuffer output(storage.data(), data.size());
    const MemRange result = compressor_.Decompress(corrupt, &output);
    if (result.Data() == nullptr) {
      EXPECT_EQ(result.Size(), 0u);
      ++failures;
    } else {
      EXPECT_LE(result.Size(), data.size());
    }
    for (size_t i = data.size(); i < storage.size(); ++i) {
      ASSERT_EQ(storage[i], '\x5A') << "write past the output in round " << round;
    }
  }
  EXPECT_GT(failures, 0);
}

TEST_F(Lz4CompressorTest, GarbageInputFails) {
  const std::string garbage[] = {std::string(1, '\xFF'), std::string(20, '\xFF'), RandomBytes(1000, 12),
                                 std::string("\xF0\x00", 2)};
  for (const std::string& input : garbage) {
    const MutableBuffer exact(MemRange(input.data(), input.size()));
    MutableBuffer output(100000);
    const MemRange result = compressor_.Decompress(exact, &output);
    EXPECT_LE(result.Size(), output.Size());
  }
  // A literal run longer than the input is the classic overread bait.
  const std::string longLiterals("\xF0\xFF\xFF\x10", 4);
  MutableBuffer output(100000);
  EXPECT_EQ(
      compressor_.Decompress(MutableBuffer(MemRange(longLiterals.data(), longLiterals.size())), &output).Data(),
      nullptr);
}

TEST_F(Lz4CompressorTest, SizeArgumentLimitsTheBytesUsed) {
  const std::string data = TextLike(5000, 6);
  MutableBuffer compressed(CompressBound(data.size()));
  const uint64_t prefix = 1234;
  const MemRange block = compressor_.Compress(Buffer(data.data(), data.size()), &compressed, prefix);
  ASSERT_GT(block.Size(), 0u);

  // The block followed by unrelated bytes: the size picks out the block.
  MutableBuffer padded(block);
  padded.Copy(MemRange("trailing", 8), block.Size());
  MutableBuffer output(prefix);
  const MemRange plain = compressor_.Decompress(padded, &output, block.Size());
  ASSERT_EQ(plain.Size(), prefix);
  EXPECT_EQ(std::string(output.Data(), prefix), data.substr(0, prefix));
}

TEST_F(Lz4CompressorTest, SizeArgumentBeyondTheInputIsRefused) {
  const std::string data = TextLike(100, 6);
  const MutableBuffer input(MemRange(data.data(), data.size()));
  MutableBuffer output(CompressBound(1000));
  EXPECT_EQ(compressor_.Compress(input, &output, data.size() + 1).Size(), 0u);

  const MutableBuffer block = CompressToBlock(data);
  MutableBuffer plain(data.size());
  EXPECT_EQ(compressor_.Decompress(block, &plain, block.Size() + 1).Data(), nullptr);
}

TEST_F(Lz4CompressorTest, AccelerationIsStoredAndStillRoundTrips) {
  EXPECT_EQ(compressor_.GetAcceleration(), 1);
  const std::string data = TextLike(65536, 9);
  for (int32_t acceleration : {-4, 0, 1, 8, 65537}) {
    compressor_.SetAcceleration(acceleration);
    EXPECT_EQ(compressor_.GetAcceleration(), acceleration);
    const MutableBuffer block = CompressToBlock(data);
    MutableBuffer output(data.size());
    ASSERT_EQ(compressor_.Decompress(block, &output).Size(), data.size());
    EXPECT_EQ(std::memcmp(output.Data(), data.data(), data.size()), 0);
  }
}

TEST_F(Lz4CompressorTest, DescriptionNamesTheFactorWhenNotOne) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "lz4"}, {2, "lz4 (acceleration 2)"}, {0, "lz4 (acceleration 0)"}, {-7, "lz4 (acceleration -7)"}};
  for (const auto& [acceleration, text] : cases) {
    EXPECT_EQ(Lz4Compressor(acceleration).GetDescription(), text);
  }
  const BufferCompressorPtr owned = std::make_unique<Lz4Compressor>();
  EXPECT_EQ(owned->GetDescription(), "lz4");
}

TEST_F(Lz4CompressorTest, OneInstanceServesConcurrentCallers) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &ok] {
      const std::string data = TextLike(20000 + t * 1000, t);
      for (int i = 0; i < 50; ++i) {
        MutableBuffer block(CompressBound(data.size()));
        const MemRange compressed = compressor_.Compress(Buffer(data.data(), data.size()), &block);
        MutableBuffer output(data.size());
        const MemRange plain = compressor_.Decompress(Buffer(compressed), &output);
        ok[t] += plain.Size() == data.size() && std::memcmp(output.Data(), data.data(), data.size()) == 0;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ok, std::vector<int>(4, 50));
}

}  // namespace
