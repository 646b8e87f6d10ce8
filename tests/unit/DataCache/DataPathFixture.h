// The cache engine's data path as the block chain uses it: the real engine
// of the cache fixture (the page index on LMDB, the data file or the
// in-memory page store) whose stage below is the real log store over the
// in-memory object store, with its metadata store on LMDB. Requests run on the fixture's resumable actor,
// one at a time or several at once, interleaving at their waits as they do on
// the cache actor; the test reads what the log store holds on its own.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "BlockStore/CacheStore/CacheStore.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/DataCache/RetrieveRequest.h"
#include "BlockStore/DataCache/UpdateRequest.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "LogStoreBackend.h"
#include "ScopedKelsumVersion.h"
#include "TempDir.h"
#include "unit/DataCache/CacheFixture.h"
#include "TestDeadline.h"

namespace datacache_test {

/// A block whose attribute map carries `tag` as its checksum, as the crypto
/// store above the cache leaves it.
inline BlockStore::Block TaggedBlock(uint32_t index, const std::string& data, const std::string& tag) {
  BlockStore::Block block(index, BlockStore::BlockBuffer(data));
  block.WriteAuxAttributes({{"tag", tag}});
  return block;
}

inline std::string TextOf(const BlockStore::Block& block) {
  return std::string(block.buffer.Data(), block.buffer.Size());
}

/// The stage below the cache: the log store over the in-memory object store,
/// with its metadata store on LMDB, started with the actor system.
class LogStoreBackend : public callable_test::SystemFixture {
 protected:
  static constexpr const char* kBucket = logstore_backend::Backend::kBucket;

  LogStoreBackend() {
    backend_.emplace(system_, backendDir_.Path() / "meta", logstore_backend::Backend::Options{});
    log_ = backend_->LogStore();
    objects_ = backend_->Objects();
  }
  /// The log store stops first (its stop still talks to the metadata
  /// store), then the rest, while their files are still there.
  ~LogStoreBackend() override {
    backend_.reset();
    system_.Stop(test_support::kDeadline);
  }

  // ---- The log store on its own -----------------------------------------------
  /// The file's node metadata record, as the file system makes it before the
  /// first block is written; once per file.
  void EnsureFile(const FileId& file) { backend_->EnsureFile(file); }

  /// Writes blocks into the log store past the cache; answers the versions
  /// the log store gave them.
  std::vector<BlockStore::BlockVersion> BackendPut(const FileId& file, std::vector<BlockStore::Block> blocks) {
    return backend_->Put(file, std::move(blocks));
  }

  /// Block index -> data of the blocks [0, end) the log store holds.
  std::map<uint32_t, std::string> BackendRead(const FileId& file, uint32_t end) { return backend_->Read(file, end); }

  /// The object keys of the bucket.
  std::vector<std::string> BucketKeys() { return backend_->Keys(); }

  /// Takes every object out of the bucket behind the log store's back, so
  /// that its reads of them fail.
  void EmptyBucket() { backend_->EmptyBucket(); }

  ActorRef log_;
  ActorRef objects_;

 private:
  // Set before the stores start and restored after the fixture's last store
  // is gone, the cache above included.
  ScopedKelsumVersion kelsum_{KelsumVersion::V11};
  TempDir backendDir_;
  std::optional<logstore_backend::Backend> backend_;
};

class DataPathFixture : public CacheFixtureOn<LogStoreBackend> {
 protected:
  DataPathFixture() { backend = log_; }

  /// Makes and opens an engine over the log store whose write-back may run.
  void OpenOverBackend(Options options = {}) {
    Make(std::move(options));
    ASSERT_TRUE(Open());
    InCache([](BlockStore::Cache& cache) { cache.SetBackendPutLimit(4); });
  }

  /// Requests on the actor: starts the work without waiting for it; several
  /// started together interleave at their waits.
  std::future<void> Start(std::function<void()> work) {
    if (runner_ == nullptr) {
      runner_ = SystemFixture::Make<callable_test::RunnerActor>("Runner");
    }
    return MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::move(work));
  }

  /// What one read gave back.
  struct Retrieved {
    std::vector<uint32_t> order;           ///< block indices as returned
    std::map<uint32_t, std::string> data;  ///< block -> data
    std::vector<uint8_t> sources;          ///< 1 from a page, 0 fetched
    uint64_t hits = 0;
    uint64_t fetched = 0;
    uint64_t cacheBytes = 0;
    uint64_t backendBytes = 0;
    uint64_t newlyPinned = 0;
    uint64_t failedPins = 0;
    bool pinned = false;
  };

  static BlockStore::RetrieveParams ReadOf(const FileId& file, BlockStore::BlockInterval range, uint32_t flags) {
    BlockStore::RetrieveParams params;
    params.objectId = BlockStore::ExtendedObjectId(file);
    params.range = range;
    params.fetchOnly = (flags & BlockStore::GetRequest::kFetchOnly) != 0;
    params.tracedFlag = (flags & BlockStore::GetRequest::kPrefetch) != 0;
    params.pin = (flags & BlockStore::GetRequest::kPin) != 0;
    return params;
  }

  /// One read through the cache, on the actor; its failure passes on.
  Retrieved Read(const FileId& file, BlockStore::BlockInterval range, uint32_t flags = 0) {
    Retrieved result;
    InCache([&](BlockStore::Cache& cache) { result = ReadInCache(cache, file, range, flags); });
    return result;
  }
  static Retrieved ReadInCache(BlockStore::Cache& cache, const FileId& file, BlockStore::BlockInterval range,
                               uint32_t flags) {
    Retrieved result;
    BlockStore::RetrieveRequest request(&cache, ReadOf(file, range, flags));
    for (const BlockStore::Block& block : request.AwaitExecute()) {
      result.order.push_back(block.index);
      result.data[block.index] = TextOf(block);
    }
    result.sources = request.GetBlockSources();
    result.hits = request.GetHitBlocks();
    result.fetched = request.GetFetchedBlocks();
    result.cacheBytes = request.GetCacheBytes();
    result.backendBytes = request.GetBackendBytes();
    result.newlyPinned = request.GetNewlyPinned();
    result.failedPins = request.GetFailedPins();
    result.pinned = request.IsPinned();
    return result;
  }

  /// A get request as the cache actor hands it to the engine.
  static Retrieved GetInCache(BlockStore::Cache& cache, const FileId& file, BlockStore::BlockInterval range,
                              uint32_t flags) {
    BlockStore::GetRequest get;
    get.id = BlockStore::ExtendedObjectId(file);
    get.interval = range;
    get.flags = flags;
    Retrieved result;
    for (const BlockStore::Block& block : cache.Retrieve(&get)) {
      result.order.push_back(block.index);
      result.data[block.index] = TextOf(block);
    }
    result.sources = get.blockSources;
    result.hits = get.memCacheBlocks;
    result.fetched = get.cacheBlocks;
    result.cacheBytes = get.memCacheBytes;
    result.backendBytes = get.cacheBytes;
    result.pinned = get.pinned;
    return result;
  }
  /// A put request of copies of the blocks, as the cache actor hands it on.
  static void PutInCache(BlockStore::Cache& cache, const FileId& file,
                         const std::vector<BlockStore::Block>& blocks) {
    BlockStore::PutRequest put;
    put.id = BlockStore::ExtendedObjectId(file);
    put.blocks = blocks;
    cache.Update(&put);
  }
  /// A truncate request whose first block is the new last block.
  static void TruncateInCache(BlockStore::Cache& cache, const FileId& file, BlockStore::Block lastBlock) {
    BlockStore::TruncateRequest truncate;
    truncate.id = BlockStore::ExtendedObjectId(file);
    truncate.blocks.push_back(std::move(lastBlock));
    cache.Truncate(&truncate);
  }

  /// One write of consecutive blocks through the cache, on the actor.
  BlockStore::UpdateOutcome Write(const FileId& file, const std::vector<BlockStore::Block>& blocks,
                                  bool pin = false) {
    BlockStore::UpdateOutcome outcome;
    InCache([&](BlockStore::Cache& cache) { outcome = WriteInCache(cache, file, blocks, pin); });
    return outcome;
  }
  static BlockStore::UpdateOutcome WriteInCache(BlockStore::Cache& cache, const FileId& file,
                                                const std::vector<BlockStore::Block>& blocks, bool pin) {
    BlockStore::UpdateParams params;
    params.objectId = file;
    params.blocks = blocks.data();
    params.blockCount = blocks.size();
    params.pin = pin;
    BlockStore::UpdateRequest request(&cache, params);
    return request.AwaitExecute();
  }

  /// The pages the index maps to blocks [first, end) of the file, each as
  /// its page record holds it (with its checksum).
  BlockStore::PageDescriptors PagesOf(const FileId& file, BlockStore::BlockInterval range) {
    BlockStore::PageDescriptors pages;
    InCache([&](BlockStore::Cache& cache) {
      for (const BlockStore::PageDescriptor& page :
           cache.GetMapper().GetPages(BlockStore::ExtendedObjectId(file), range)) {
        pages.push_back(cache.GetMapper().LookupPage(page.pageId));
      }
    });
    return pages;
  }

  /// Overwrites bytes of a page in the data file itself, past the engine.
  void OverwritePage(uint64_t pageId, uint64_t offset, const std::string& bytes) {
    uint64_t dataOffset = 0;
    InCache([&](BlockStore::Cache& cache) {
      dataOffset = dynamic_cast<BlockStore::CacheStore&>(cache.GetStore()).GetDataOffset();
    });
    std::FILE* file = std::fopen(DataFilePath().c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, static_cast<long>(dataOffset + pageId * kPageSize + offset), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
  }
  /// The bytes of a page in the data file.
  std::string PageBytes(uint64_t pageId) {
    uint64_t dataOffset = 0;
    InCache([&](BlockStore::Cache& cache) {
      dataOffset = dynamic_cast<BlockStore::CacheStore&>(cache.GetStore()).GetDataOffset();
    });
    std::string bytes(kPageSize, '\0');
    std::FILE* file = std::fopen(DataFilePath().c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
      return {};
    }
    std::fseek(file, static_cast<long>(dataOffset + pageId * kPageSize), SEEK_SET);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    return bytes;
  }
};

}  // namespace datacache_test
