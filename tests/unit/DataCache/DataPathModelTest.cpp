// Random reads, writes, truncations and write-backs of random ranges and
// sizes through the entries of an opened cache over the log store, checked
// byte for byte against a model of what each file holds, and in the end the
// log store against the same model; some calls run side by side on the
// cache's actor, as the file store's calls do.
#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Metadata/KvHelpers/FileMetadataOperation.h"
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
  // A block as the file store writes it: with the change to the file's
  // metadata that the write-back applies once the block is uploaded.
  BlockStore::Block Written(size_t file, uint32_t index, const std::string& data) {
    BlockStore::Block block = Tagged(file, index, data);
    const uint64_t size = (uint64_t{index} + 1) * datacache_test::kBlockDataSize;
    block.SetMetadataAttribute(FileMetadataOperation(1, 2, size, size, TieringData{}));
    return block;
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
      blocks.push_back(Written(file, i, RandomData()));
    }
    return blocks;
  }

  const std::vector<FileId> files_{FileId(40, 1), FileId(41, 1), FileId(42, 1)};
  std::vector<FileModel> model_ = std::vector<FileModel>(3);
  std::mt19937 random_{20261219};
  uint64_t tags_ = 0;
};

TEST_F(DataPathModelTest, RandomReadsWritesAndTruncationsMatchTheModelByteForByte) {
  std::uniform_int_distribution<int> kind(0, 99);
  std::uniform_int_distribution<size_t> anyFile(0, 2);
  std::uniform_int_distribution<size_t> writableFile(1, 2);
  std::bernoulli_distribution skip(0.2);
  for (int step = 0; step < 500; ++step) {
    const std::string what = "step " + std::to_string(step);
    const int k = kind(random_);
    if (k < 38) {
      const size_t file = anyFile(random_);
      const BlockInterval range = RandomRange(kBlocks);
      const FileModel expected = Expected(file, range);
      InCache([&](BlockStore::Cache& cache) { Check(GetInCache(cache, files_[file], range, 0), expected, what); });
    } else if (k < 73) {
      // A put of a run, or of blocks with gaps between them.
      const size_t file = writableFile(random_);
      BlockInterval range = RandomRange(kWritableBlocks);
      range.end = std::max(range.end, range.first + 1);
      std::vector<BlockStore::Block> blocks;
      for (uint32_t i = range.first; i < range.end; ++i) {
        if (i == range.first || !skip(random_)) {
          blocks.push_back(Written(file, i, RandomData()));
        }
      }
      InCache([&](BlockStore::Cache& cache) { PutInCache(cache, files_[file], blocks); });
    } else if (k < 78) {
      // Every dirty page goes to the log store and becomes clean, so that
      // the pool can evict it and a later read fetches it back.
      InCache([](BlockStore::Cache& cache) { cache.FlushAll(); });
    } else if (k < 85) {
      // The file ends inside a block, which keeps the data left in it, or
      // at a block's start, the size change in its metadata attribute.
      const size_t file = writableFile(random_);
      std::uniform_int_distribution<uint32_t> at(0, kWritableBlocks - 1);
      const uint32_t last = at(random_);
      BlockStore::Block lastBlock;
      if (skip(random_)) {
        lastBlock = BlockStore::Block(last, BlockStore::BlockBuffer());
        lastBlock.SetMetadataAttribute(FileMetadataOperation(1, 2, last, last, TieringData{}));
        model_[file].erase(model_[file].lower_bound(last), model_[file].end());
      } else {
        model_[file].erase(model_[file].upper_bound(last), model_[file].end());
        lastBlock = Written(file, last, RandomData());
      }
      InCache([&](BlockStore::Cache& cache) { TruncateInCache(cache, files_[file], std::move(lastBlock)); });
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
      running.push_back(Start([&] { PutInCache(*cache_, files_[written], blocks); }));
      running.push_back(Start([&] { readBefore = GetInCache(*cache_, files_[written], before, 0); }));
      running.push_back(Start([&] { readElsewhere = GetInCache(*cache_, files_[other], elsewhere, 0); }));
      running.push_back(Start([&] { readFirst = GetInCache(*cache_, files_[0], {0, kBlocks}, 0); }));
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
  // Written back, the log store holds what the model holds.
  InCache([](BlockStore::Cache& cache) {
    cache.FlushAll();
    EXPECT_GT(cache.GetStatistics().counters[BlockStore::CacheStatistics::kTotalBackendWrites], 0u);
  });
  for (size_t file = 0; file < files_.size(); ++file) {
    const std::map<uint32_t, std::string> stored = BackendRead(files_[file], kBlocks);
    EXPECT_EQ(stored.size(), model_[file].size()) << "file " << file;
    EXPECT_TRUE(stored == model_[file]) << "file " << file << " differs in the log store";
  }
}

}  // namespace
