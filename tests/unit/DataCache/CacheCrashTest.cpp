// A write is acknowledged once its blocks sit in dirty pages. A writer
// process is killed with SIGKILL at a random point of its writes through the
// opened cache, again and again on one cache, each run with a fresh seed;
// after every kill the cache must open (recovering inside the open) and hold
// every acknowledged block byte for byte.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "BlockStore/Common/BlockRequests.h"
#include "CacheFixture.h"
#include "CrashChild.h"
#include "LogCapture.h"

namespace {

using BlockStore::Cache;
using datacache_test::DiskCache;
using datacache_test::MemoryCache;

constexpr uint32_t kFiles = 2;
constexpr uint32_t kBlocksPerFile = 12;

FileId FileOf(uint64_t sequence) { return FileId(100 + sequence % kFiles, NodeId(7)); }
uint32_t BlockOf(uint64_t sequence) { return static_cast<uint32_t>((sequence / kFiles) % kBlocksPerFile); }

// The data write `sequence` of the run with `seed` puts into its block.
std::string Content(uint32_t seed, uint64_t sequence) {
  std::mt19937_64 random(seed * 1000003ULL + sequence);
  std::string bytes(std::uniform_int_distribution<size_t>(1, datacache_test::kBlockDataSize)(random), '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

class CacheCrashTest : public datacache_test::CacheFixture {};

// Writes block after block through the cache for ever, reporting each write
// once the cache has acknowledged it.
TEST_F(CacheCrashTest, DISABLED_WriteUntilKilled) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  const uint32_t seed = static_cast<uint32_t>(std::stoul(std::getenv("ORVIK_CACHE_SEED")));
  Make(DiskCache(64, std::getenv("ORVIK_CACHE_DIR")));
  ASSERT_TRUE(Open());
  InCache([&](Cache& cache) {
    for (uint64_t sequence = 0;; ++sequence) {
      BlockStore::PutRequest put;
      put.id = BlockStore::ExtendedObjectId(FileOf(sequence));
      put.blocks.emplace_back(BlockOf(sequence), BlockStore::BlockBuffer(Content(seed, sequence)));
      cache.Update(&put);
      test_support::ReportCrashChildProgress(static_cast<uint32_t>(sequence));
    }
  });
}

TEST_F(CacheCrashTest, EveryAcknowledgedWriteSurvivesAKillAtAnyPoint) {
  TempDir dir;
  std::random_device device;
  for (uint32_t run = 0; run < 200; ++run) {
    const uint32_t seed = device();
    SCOPED_TRACE("run " + std::to_string(run) + " seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int killAfter = std::uniform_int_distribution<int>(1, 60)(random);
    const test_support::CrashChildRun child = test_support::RunCrashChild(
        "CacheCrashTest.DISABLED_WriteUntilKilled",
        {{"ORVIK_CACHE_DIR", dir.Path().string()}, {"ORVIK_CACHE_SEED", std::to_string(seed)}}, killAfter);
    ASSERT_TRUE(child.KilledBySigkill()) << child.status;
    ASSERT_GE(child.reported.size(), static_cast<size_t>(killAfter));
    Make(DiskCache(64, dir.Path()));
    ASSERT_TRUE(Open());
    // The newest acknowledged write of each block. The write in flight at
    // the kill overwrites its block's page in place, so that block may hold
    // the old, the new or a mix of both, as a file does after a crash during
    // a write; every other block must be exactly as acknowledged.
    const uint64_t inFlight = child.reported.back() + 1;
    std::map<std::string, uint64_t> latest;
    for (const uint32_t sequence : child.reported) {
      if (FileOf(sequence) == FileOf(inFlight) && BlockOf(sequence) == BlockOf(inFlight)) {
        continue;
      }
      latest[FileOf(sequence).ToString() + "/" + std::to_string(BlockOf(sequence))] = sequence;
    }
    std::string mismatch;
    InCache([&](Cache& cache) {
      for (const auto& [name, sequence] : latest) {
        const BlockStore::ExtendedObjectId object(FileOf(sequence));
        const uint32_t block = BlockOf(sequence);
        const BlockStore::PageDescriptors pages = cache.GetMapper().GetPages(object, {block, block + 1});
        std::string stored;
        if (!pages.empty() && pages[0].storedBytes >= BlockStore::BlockBuffer::kAuxBufferSize) {
          MutableBuffer buffer(pages[0].storedBytes - BlockStore::BlockBuffer::kAuxBufferSize);
          cache.GetStore().Load(pages[0].pageId, BlockStore::BlockBuffer::kAuxBufferSize, &buffer);
          stored.assign(buffer.Data(), buffer.Size());
        }
        if (stored != Content(seed, sequence)) {
          mismatch = "acknowledged write " + std::to_string(sequence) + " of " + name + " lost";
          return;
        }
        if (!cache.GetMapper().IsDirty(pages[0].pageId)) {
          mismatch = "acknowledged write " + std::to_string(sequence) + " of " + name + " is no longer dirty";
          return;
        }
      }
    });
    ASSERT_EQ(mismatch, "");
    Destroy();
  }
}

}  // namespace
