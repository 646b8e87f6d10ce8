// An opened real cache over the real log store, for the tests of the
// write-back: the cache fixture's parts with the log store as the stage
// below, a page index whose modification times follow a manual clock, and an
// owner that records the global metadata the write-back applies. The test
// plays the cache actor's timer: the passes the updater asks for wait until
// the test runs them, and the clock moves by each pass's delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheIdStore.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheStore.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/InvalidationPersistence.h"
#include "BlockStore/CacheStore/LRUEviction.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/CacheUpdater.h"
#include "CacheFixture.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LogStoreBackend.h"
#include "ManualClock.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "ScopedKelsumVersion.h"

namespace writeback_test {

/// Records the global metadata changes the write-back applies; while
/// `full` is set it refuses them, as a metadata store whose disk is full
/// does. Both are the cache actor's: the test sets `full` in RunInActor.
class RecordingOwner : public datacache_test::CacheOwner {
 public:
  struct Applied {
    FileId objectId;
    uint64_t fileSize = 0;
  };

  void UpdateGlobalMetadata(const FileId& objectId, const FileMetadataOperation& operation) override {
    if (full) {
      ORVIK_THROW(NotEnoughDiskSpaceException("No space left on device"), objectId.ToString());
    }
    applied.push_back(Applied{objectId, operation.fileSize});
  }

  std::vector<Applied> applied;
  bool full = false;
};

class WriteBackFixture : public datacache_test::CacheFixture {
 protected:
  using Backend = logstore_backend::Backend;

  ~WriteBackFixture() override {
    if (backend_ != nullptr) {
      // A pass still waiting at a held start must end before the updater.
      backend_->Release();
    }
    if (cache_ != nullptr) {
      RunInActor([this] {
        updater_.reset();
        cache_.reset();
        index_.reset();
      });
    }
    recorder_.scheduledUpdates.clear();
    backend_.reset();
  }

  /// Starts the backend and makes and opens a cache of `pages` pages above
  /// it, with the settings' upload delay and schedule interval.
  void Start(Backend::Options backendOptions, uint64_t uploadDelayMs = 0, uint64_t intervalMs = 500,
             uint64_t pages = 32) {
    backend_ = std::make_unique<Backend>(system_, Directory() / "meta", backendOptions);
    pages_ = pages;
    uploadDelayMs_ = uploadDelayMs;
    intervalMs_ = intervalMs;
    RunInActor([&] {
      BlockStore::CacheStore presized(BlockStore::CacheStoreParams{BlockStore::kCurrentCacheVersion,
                                                                   DataFile().string(), datacache_test::kPageSize});
      presized.Open(true);
      presized.Resize(pages_);
      presized.Close();
    });
    OpenCache(true);
  }

  /// Stops the cache as a process exit does (a clean close, dirty pages left
  /// dirty), runs `between` on its files, and opens a new cache over them.
  void Restart(const std::function<void()>& between, const char* file = __builtin_FILE(),
               int line = __builtin_LINE()) {
    RunInActor(
        [this] {
          cache_->Close();
          updater_.reset();
          cache_.reset();
          index_.reset();
        },
        0, file, line);
    recorder_.scheduledUpdates.clear();
    between();
    OpenCache(false);
  }

  boost::filesystem::path DataFile() const { return Directory() / "cache" / "data"; }

  /// Makes the cache over the files and opens it: its open must succeed.
  void OpenCache(bool reset) {
    const boost::filesystem::path dataFile = DataFile();
    RunInActor([&] {
      index_ = std::make_shared<TransactionKeyStore>([this](PersistentKeyStore::ResourcePolicy policy) {
        auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                                 LMDBStore::kDefaultEnvironmentFlags, nullptr);
        store->Open(Directory() / "index", policy);
        return store;
      });
      auto transaction = std::make_shared<BlockStore::CacheTransaction>(index_);
      BlockStore::CacheAllocator::Parameters allocator;
      allocator.version = BlockStore::kCurrentCacheVersion;
      allocator.eviction = std::make_unique<BlockStore::LRUEviction>(index_, transaction);
      allocator.pageIndex = index_;
      allocator.transaction = transaction;
      BlockStore::CacheParams params;
      params.pageIndexStore = index_;
      params.transaction = transaction;
      params.allocator = std::make_unique<BlockStore::CacheAllocator>(std::move(allocator));
      params.mapper = std::make_unique<BlockStore::CacheMapper>(
          index_, transaction, nullptr, [this] { return static_cast<uint64_t>(clock_.Elapsed().count()); });
      params.invalidationPersistence =
          std::make_unique<BlockStore::InvalidationPersistence>(index_, params.mapper.get(), transaction);
      params.store = std::make_shared<BlockStore::CacheStore>(BlockStore::CacheStoreParams{
          BlockStore::kCurrentCacheVersion, dataFile.string(), datacache_test::kPageSize});
      params.cacheIdHolder = std::make_unique<BlockStore::CacheIdStore>(index_);
      params.backend = backend_->LogStore();
      cache_ = std::make_shared<BlockStore::Cache>(std::move(params));
      recorder_.configuredSize = pages_ * datacache_test::kPageSize;
      recorder_.diskPath = Directory().string();
      settings_ = Settings();
      settings_.configuredSize = recorder_.configuredSize;
      settings_.pageCount = pages_;
      settings_.uploadDelay = uploadDelayMs_;
      settings_.scheduleUploadInterval = intervalMs_;
      ASSERT_TRUE(cache_->Open(settings_, recorder_.Helpers(), reset));
      // The open made the write-back and enabled it with the settings.
      updater_ = cache_->GetUpdater();
    });
  }

  /// A block of `data` (an empty one has a data area of 0 bytes) carrying a
  /// metadata change that sets the file's size, written through the cache.
  /// The times the cache gave the written pages.
  std::vector<BlockStore::BlockPageTime> Write(const FileId& file, uint32_t index, const std::string& data,
                                               uint64_t fileSize) {
    backend_->EnsureFile(file);
    std::vector<BlockStore::BlockPageTime> times;
    RunInActor([&] { times = WriteInActor(file, index, data, fileSize); });
    return times;
  }
  std::vector<BlockStore::BlockPageTime> WriteInActor(const FileId& file, uint32_t index, const std::string& data,
                                                      uint64_t fileSize) {
    BlockStore::Block block(index,
                            data.empty() ? BlockStore::BlockBuffer(size_t{0}) : BlockStore::BlockBuffer(data));
    FileMetadataOperation operation;
    operation.fileSize = fileSize;
    operation.blockSize = fileSize;
    block.SetMetadataAttribute(operation);
    BlockStore::PutRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.blocks.push_back(std::move(block));
    cache_->Update(&request);
    return request.pageTimes;
  }

  /// Runs the oldest pass the updater asked for, after moving the clock on
  /// by its delay; its exception passes on. False when none was asked for.
  bool RunScheduledPass(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (recorder_.scheduledUpdates.empty()) {
      return false;
    }
    auto [delay, updater] = recorder_.scheduledUpdates.front();
    recorder_.scheduledUpdates.erase(recorder_.scheduledUpdates.begin());
    clock_.Advance(std::chrono::milliseconds(delay));
    RunInActor([updater = updater] { updater->ProcessUpdates(); }, 0, file, line);
    return true;
  }

  /// Starts `work` on the cache's actor without waiting for it.
  std::future<void> Begin(std::function<void()> work) {
    return MakeExternalCall(0, Runner(), &callable_test::Runner::Run, std::move(work));
  }
  /// A round trip to the cache's actor: everything it was sent before has
  /// run or parked.
  void Settle(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    RunInActor([] {}, 0, file, line);
  }
  const ActorRef& Runner() {
    if (runner_ == nullptr) {
      Settle();
    }
    return runner_;
  }

  /// The page of the block as the page index holds it; no page when none.
  BlockStore::PageDescriptor PageOf(const FileId& file, uint32_t index, const char* sourceFile = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
    BlockStore::PageDescriptor page;
    RunInActor(
        [&] {
          const BlockStore::PageDescriptors pages =
              cache_->GetMapper().GetPages(BlockStore::ExtendedObjectId(file), {index, index + 1});
          if (!pages.empty()) {
            page = pages.front();
          }
        },
        0, sourceFile, line);
    return page;
  }
  bool IsDirty(const FileId& file, uint32_t index, const char* sourceFile = __builtin_FILE(),
               int line = __builtin_LINE()) {
    bool dirty = false;
    RunInActor(
        [&] {
          const BlockStore::PageDescriptors pages =
              cache_->GetMapper().GetPages(BlockStore::ExtendedObjectId(file), {index, index + 1});
          dirty = !pages.empty() && cache_->GetMapper().IsDirty(pages.front().pageId);
        },
        0, sourceFile, line);
    return dirty;
  }
  int64_t DirtyBytes(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    int64_t bytes = 0;
    RunInActor([&] { bytes = cache_->GetMapper().GetDirtyBytes(); }, 0, file, line);
    return bytes;
  }
  uint64_t Statistic(size_t index, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    uint64_t value = 0;
    RunInActor([&] { value = cache_->GetStatistics().counters[index]; }, 0, file, line);
    return value;
  }

  // Set before the stores start and restored after the destructor has ended
  // them: declared before every member that holds one.
  ScopedKelsumVersion kelsum_{KelsumVersion::V11};
  ManualClock clock_{std::chrono::hours(1)};
  RecordingOwner recorder_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<BlockStore::CacheUpdater> updater_;
  BlockStore::CacheSettings settings_;

 private:
  uint64_t pages_ = 0;
  uint64_t uploadDelayMs_ = 0;
  uint64_t intervalMs_ = 0;
  std::shared_ptr<TransactionKeyStore> index_;
};

}  // namespace writeback_test
