// A write is acknowledged once its blocks sit in dirty pages, and must never
// be lost. A writer process writes through the opened cache and writes back
// to the real log store (a metadata store on LMDB, a bucket on s3rver, both
// outliving the writer) and is killed with SIGKILL at a random point of its
// writes and uploads, 200 times on one cache, each run with a fresh seed.
// After every kill a checker process reopens the cache (which recovers
// inside the open) and the log store: every acknowledged block is in the
// cache, or, when the cache holds no page of it, in the log store, byte for
// byte.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CacheFixture.h"
#include "CrashChild.h"
#include "LogStoreTestSupport.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"

namespace {

using BlockStore::Cache;
using datacache_test::DiskCache;

constexpr const char* kDirVariable = "ORVIK_CACHE_KILL_DIR";
constexpr const char* kEndpointVariable = "ORVIK_CACHE_KILL_ENDPOINT";
constexpr const char* kBucketVariable = "ORVIK_CACHE_KILL_BUCKET";
constexpr const char* kSeedVariable = "ORVIK_CACHE_KILL_SEED";
constexpr const char* kAckedVariable = "ORVIK_CACHE_KILL_ACKED";
constexpr const char* kFirstVariable = "ORVIK_CACHE_KILL_FIRST";

constexpr uint32_t kFiles = 2;
constexpr uint32_t kBlocksPerFile = 12;
// Checker reports: all is well, or the first sequence found lost (offset).
constexpr uint32_t kAllKept = 0;
constexpr uint32_t kLostBase = 1000000;

FileId FileOf(uint64_t sequence) { return FileId(200 + sequence % kFiles, logstore_test::kNode); }
uint32_t BlockOf(uint64_t sequence) { return static_cast<uint32_t>((sequence / kFiles) % kBlocksPerFile); }

std::string Content(uint32_t seed, uint64_t sequence) {
  std::mt19937_64 random(seed * 1000003ULL + sequence);
  std::string bytes(std::uniform_int_distribution<size_t>(1, logstore_test::kBlockSize)(random), '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

class CacheKillTest : public datacache_test::CacheFixtureOn<logstore_test::LogStoreFixture> {
 protected:
  // The children's log store over the metadata and the bucket that outlive
  // them, and their cache over it.
  void StartChild() {
    const boost::filesystem::path dir = std::getenv(kDirVariable);
    boost::filesystem::create_directories(dir / "meta");
    StartMetaStore(dir / "meta");
    StartS3Store(std::getenv(kEndpointVariable), std::getenv(kBucketVariable), false);
    StartLogStore(objects_);
    backend = log_;
    // The files' node records are made once, as the file system makes them
    // before their first block: making them again would start their layouts
    // over.
    if (std::getenv(kFirstVariable) != nullptr) {
      for (uint32_t file = 0; file < kFiles; ++file) {
        EnsureFile(FileOf(file));
      }
    }
    Make(DiskCache(64, dir / "cache"));
  }
};

TEST_F(CacheKillTest, DISABLED_WriteAndWriteBackUntilKilled) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  const uint32_t seed = static_cast<uint32_t>(std::stoul(std::getenv(kSeedVariable)));
  StartChild();
  ASSERT_TRUE(Open());
  InCache([&](Cache& cache) {
    for (uint64_t sequence = 0;; ++sequence) {
      BlockStore::PutRequest put;
      put.id = BlockStore::ExtendedObjectId(FileOf(sequence));
      BlockStore::Block block(BlockOf(sequence), BlockStore::BlockBuffer(Content(seed, sequence)));
      FileMetadataOperation change;
      change.blockSize = change.fileSize = kBlocksPerFile * logstore_test::kBlockSize;
      block.SetMetadataAttribute(change);
      put.blocks.push_back(std::move(block));
      cache.Update(&put);
      test_support::ReportCrashChildProgress(static_cast<uint32_t>(sequence));
      if (sequence % 5 == 4) {
        // Write-back of what is dirty now: the kill may land in the middle.
        cache.FlushAll();
      }
    }
  });
}

TEST_F(CacheKillTest, DISABLED_CheckAcknowledged) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  const uint32_t seed = static_cast<uint32_t>(std::stoul(std::getenv(kSeedVariable)));
  std::vector<uint64_t> acked;
  std::istringstream list(std::getenv(kAckedVariable));
  for (std::string item; std::getline(list, item, ',');) {
    acked.push_back(std::stoull(item));
  }
  StartChild();
  ASSERT_TRUE(Open());
  // The write in flight at the kill overwrote its block's page in place: that
  // block may hold the old, the new or a mix, as a file does after a crash
  // during a write.
  const uint64_t inFlight = acked.back() + 1;
  std::map<std::pair<uint64_t, uint32_t>, uint64_t> latest;
  for (const uint64_t sequence : acked) {
    if (FileOf(sequence) != FileOf(inFlight) || BlockOf(sequence) != BlockOf(inFlight)) {
      latest[{sequence % kFiles, BlockOf(sequence)}] = sequence;
    }
  }
  // The log store is read only for blocks the cache holds no page of.
  std::map<uint64_t, std::map<uint32_t, std::string>> backend;
  const auto fromBackend = [&](uint64_t file, uint32_t block) {
    if (backend.count(file) == 0) {
      backend[file] = Read(FileOf(file), kBlocksPerFile);
    }
    return backend[file][block];
  };
  uint32_t verdict = kAllKept;
  InCache([&](Cache& cache) {
    for (const auto& [key, sequence] : latest) {
      const uint32_t block = key.second;
      const std::string expected = Content(seed, sequence);
      const BlockStore::PageDescriptors pages =
          cache.GetMapper().GetPages(BlockStore::ExtendedObjectId(FileOf(sequence)), {block, block + 1});
      std::string found;
      if (!pages.empty()) {
        MutableBuffer buffer(pages[0].storedBytes - BlockStore::BlockBuffer::kAuxBufferSize);
        cache.GetStore().Load(pages[0].pageId, BlockStore::BlockBuffer::kAuxBufferSize, &buffer);
        found.assign(buffer.Data(), buffer.Size());
      } else {
        found = fromBackend(key.first, block);
      }
      if (found != expected) {
        verdict = kLostBase + static_cast<uint32_t>(sequence);
        return;
      }
    }
  });
  test_support::ReportCrashChildProgress(verdict);
  Close();
}

TEST_F(CacheKillTest, EveryAcknowledgedBlockIsInTheCacheOrTheLogStoreAfterAKill) {
  ASSERT_TRUE(logstore_test::Peer().Ready()) << "The S3 server did not start: run ./dev deps";
  const std::string bucket = logstore_test::UniqueBucket("cachekill");
  StartS3Store(logstore_test::Peer().Endpoint(), bucket, true);
  TempDir dir;
  std::random_device device;
  for (uint32_t run = 0; run < 200; ++run) {
    const uint32_t seed = device();
    SCOPED_TRACE("run " + std::to_string(run) + " seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int killAfter = std::uniform_int_distribution<int>(1, 40)(random);
    const std::vector<std::pair<std::string, std::string>> environment = {
        {kDirVariable, dir.Path().string()},
        {kEndpointVariable, logstore_test::Peer().Endpoint()},
        {kBucketVariable, bucket},
        {kSeedVariable, std::to_string(seed)}};
    std::vector<std::pair<std::string, std::string>> writing = environment;
    if (run == 0) {
      writing.emplace_back(kFirstVariable, "1");
    }
    const test_support::CrashChildRun writer =
        test_support::RunCrashChild("CacheKillTest.DISABLED_WriteAndWriteBackUntilKilled", writing, killAfter);
    ASSERT_TRUE(writer.KilledBySigkill()) << writer.status << "\n" << writer.output;
    ASSERT_GE(writer.reported.size(), static_cast<size_t>(killAfter));
    std::string acked;
    for (const uint32_t sequence : writer.reported) {
      acked += (acked.empty() ? "" : ",") + std::to_string(sequence);
    }
    std::vector<std::pair<std::string, std::string>> checking = environment;
    checking.emplace_back(kAckedVariable, acked);
    const test_support::CrashChildRun checker =
        test_support::RunCrashChild("CacheKillTest.DISABLED_CheckAcknowledged", checking);
    ASSERT_TRUE(WIFEXITED(checker.status) && WEXITSTATUS(checker.status) == 0) << checker.status << "\n"
                                                                               << checker.output;
    ASSERT_EQ(checker.reported, std::vector<uint32_t>{kAllKept})
        << "acknowledged write " << (checker.reported.empty() ? 0 : checker.reported[0] - kLostBase) << " lost";
  }
}

}  // namespace
