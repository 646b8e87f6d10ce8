// Random reads and writes of random ranges and sizes through an opened cache
// over the log store, checked byte for byte against a model of what each
// file holds; some run side by side on the cache's actor, as the file store's
// calls do.
#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/DataCache/DataPathFixture.h"

namespace {

using BlockStore::BlockInterval;
using datacache_test::DataPathFixture;
using datacache_test::TaggedBlock;

constexpr uint32_t kBlocks = 24;
// Writes go to the first blocks of two files only, so that the dirty pages,
// which are never written back here, always fit.
constexpr uint32_t kWritableBlocks = 16;

using FileModel = std::map<uint32_t, std::string>;

class DataPathModelTest : public DataPathFixture {
 protected:
  void SetUp() override {
    Options options;
    options.pages = 64;
    OpenOverBackend(options);
    for (const FileId& file : files_) {
      EnsureFile(file);
    }
    // The first file is in the log store only, the third partly.
    std::vector<BlockStore::Block> stored;
    for (uint32_t i = 0; i < kBlocks; ++i) {
      stored.push_back(Tagged(0, i, RandomData()));
    }
    BackendPut(files_[0], std::move(stored));
    std::vector<BlockStore::Block> part;
    for (uint32_t i = 0; i < kBlocks / 2; ++i) {
      part.push_back(Tagged(2, i, RandomData()));
    }
    BackendPut(files_[2], std::move(part));
  }

  std::string RandomData() {
    std::uniform_int_distribution<size_t> size(1, datacache_test::kBlockDataSize);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data(size(random_), '\0');
    for (char& c : data) {
      c = static_cast<char>(byte(random_));
    }
    return data;
  }

  // A block as the crypto store above would leave it, noted in the model.
  BlockStore::Block Tagged(size_t file, uint32_t index, const std::string& data) {
    model_[file][index] = data;
    return TaggedBlock(index, data, "tag-" + std::to_string(++tags_));
  }

  BlockInterval RandomRange(uint32_t limit) {
    std::uniform_int_distribution<uint32_t> start(0, limit - 1);
    std::uniform_int_distribution<uint32_t> length(0, 12);
    const uint32_t first = start(random_);
    return {first, std::min(limit, first + length(random_))};
  }

  FileModel Expected(size_t file, BlockInterval range) const {
    FileModel expected;
    for (const auto& [index, data] : model_[file]) {
      if (index >= range.first && index < range.end) {
        expected[index] = data;
      }
    }
    return expected;
  }

  // Checks a read against the model as it stood when the read was made.
  static void Check(const Retrieved& read, const FileModel& expected, const std::string& what) {
    std::vector<uint32_t> order;
    for (const auto& [index, data] : expected) {
      order.push_back(index);
    }
    EXPECT_EQ(read.order, order) << what;
    for (const auto& [index, data] : expected) {
      const auto got = read.data.find(index);
      ASSERT_NE(got, read.data.end()) << what << " block " << index;
      EXPECT_TRUE(got->second == data) << what << " block " << index << " differs";
    }
  }

  std::vector<BlockStore::Block> WriteBlocks(size_t file, BlockInterval range) {
    std::vector<BlockStore::Block> blocks;
    for (uint32_t i = range.first; i < range.end; ++i) {
      blocks.push_back(Tagged(file, i, RandomData()));
    }
    return blocks;
  }

  const std::vector<FileId> files_{FileId(40, 1), FileId(41, 1), FileId(42, 1)};
  std::vector<FileModel> model_ = std::vector<FileModel>(3);
  std::mt19937 random_{20261219};
  uint64_t tags_ = 0;
};

TEST_F(DataPathModelTest, RandomReadsAndWritesMatchTheModelByteForByte) {
  std::uniform_int_distribution<int> kind(0, 99);
  std::uniform_int_distribution<size_t> anyFile(0, 2);
  std::uniform_int_distribution<size_t> writableFile(1, 2);
  for (int step = 0; step < 300; ++step) {
    const std::string what = "step " + std::to_string(step);
    const int k = kind(random_);
    if (k < 45) {
      const size_t file = anyFile(random_);
      const BlockInterval range = RandomRange(kBlocks);
      const FileModel expected = Expected(file, range);
      Check(Read(files_[file], range), expected, what);
    } else if (k < 85) {
      const size_t file = writableFile(random_);
      BlockInterval range = RandomRange(kWritableBlocks);
      range.end = std::max(range.end, range.first + 1);
      const std::vector<BlockStore::Block> blocks = WriteBlocks(file, range);
      EXPECT_EQ(Write(files_[file], blocks).pagesWritten, range.Size()) << what;
    } else {
      // Side by side: a write, a read of another file, and a read of the
      // written file's blocks that the write does not touch.
      const size_t written = writableFile(random_);
      const size_t other = written == 1 ? 2 : 1;
      BlockInterval range = RandomRange(kWritableBlocks);
      range.end = std::max(range.end, range.first + 1);
      const BlockInterval before{0, range.first};
      const BlockInterval elsewhere = RandomRange(kBlocks);
      const FileModel expectedBefore = Expected(written, before);
      const FileModel expectedElsewhere = Expected(other, elsewhere);
      const FileModel expectedFirst = Expected(0, {0, kBlocks});
      const std::vector<BlockStore::Block> blocks = WriteBlocks(written, range);
      Retrieved readBefore;
      Retrieved readElsewhere;
      Retrieved readFirst;
      std::vector<std::future<void>> running;
      running.push_back(Start([&] { WriteInCache(*cache_, files_[written], blocks, false); }));
      running.push_back(Start([&] { readBefore = ReadInCache(*cache_, files_[written], before, 0); }));
      running.push_back(Start([&] { readElsewhere = ReadInCache(*cache_, files_[other], elsewhere, 0); }));
      running.push_back(Start([&] { readFirst = ReadInCache(*cache_, files_[0], {0, kBlocks}, 0); }));
      for (std::future<void>& call : running) {
        call.get();
      }
      Check(readBefore, expectedBefore, what + " before the write");
      Check(readElsewhere, expectedElsewhere, what + " other file");
      Check(readFirst, expectedFirst, what + " first file");
    }
    if (HasFatalFailure() || HasNonfatalFailure()) {
      break;
    }
  }
  // Everything, once more, in one read per file.
  for (size_t file = 0; file < files_.size(); ++file) {
    Check(Read(files_[file], {0, kBlocks}), Expected(file, {0, kBlocks}), "final");
  }
  InCache([](BlockStore::Cache& cache) { EXPECT_EQ(cache.GetPagesInUse().Size(), 0u); });
}

}  // namespace
