// A real data cache engine for the tests of its operations: the page index in
// a real LMDB database and the data file in a temporary directory (or the
// in-memory page store), built as the cache factory builds them, and an owner
// that answers the engine's questions as the cache actor does. Every engine
// call runs inside a call of the fixture's resumable actor, where the engine
// is made, opened, closed and destroyed.
#pragma once

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Actors/CallAsync.h"
#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheFileHeader.h"
#include "BlockStore/CacheStore/CacheIdStore.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheStore.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/LRUEviction.h"
#include "BlockStore/CacheStore/MemCacheStore.h"
#include "BlockStore/CacheStore/PageIndexStore.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "CallableTestSupport.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "TempDir.h"

namespace datacache_test {

/// One raw block per page: the 1024-byte attribute area and the data.
constexpr uint64_t kPageSize = 8192;
constexpr uint64_t kBlockDataSize = kPageSize - BlockStore::BlockBuffer::kAuxBufferSize;

/// The page index's LMDB store, with a hook that runs before each sync.
class HookedLmdbStore : public LMDBStore {
 public:
  explicit HookedLmdbStore(std::function<void()> beforeSync)
      : LMDBStore(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr),
        beforeSync_(std::move(beforeSync)) {}

 protected:
  void FlushInternal() override {
    if (beforeSync_) {
      beforeSync_();
    }
    LMDBStore::FlushInternal();
  }

 private:
  std::function<void()> beforeSync_;
};

/// The cache actor's side of the engine: sizes from its settings, disk space
/// from the file system, and a record of what the engine told it.
class CacheOwner : public BlockStore::DeferredUpdateHelper,
                   public BlockStore::CacheUpgradeHelper,
                   public BlockStore::FileNodeUpdater,
                   public BlockStore::CacheResizeHelper,
                   public BlockStore::InvalidationScheduler {
 public:
  // DeferredUpdateHelper: the passes asked for wait here until the test runs
  // them, so time moves only when the test says so.
  void ScheduleProcessUpdates(uint64_t delayMilliseconds,
                              std::shared_ptr<BlockStore::CacheUpdater> updater) override {
    scheduledUpdates.emplace_back(delayMilliseconds, std::move(updater));
  }
  void ProcessUpdates(std::shared_ptr<BlockStore::CacheUpdater> /*updater*/) override { ++processedUpdates; }

  void ApplyUpgradedSize(BlockStore::CacheVersion oldVersion, uint64_t capacityBytes) override {
    upgradedSizes.emplace_back(oldVersion, capacityBytes);
  }

  void ClearLocalMetadata() override {
    ++metadataClears;
    localMetadata.clear();
  }
  void UpdateLocalMetadata(const FileId& objectId, const FileMetadataOperation& /*operation*/) override {
    localMetadata.push_back(objectId);
  }
  void UpdateGlobalMetadata(const FileId& objectId, const FileMetadataOperation& operation) override {
    globalUpdates.emplace_back(objectId, operation);
  }

  // The cache actor's rule: grow by 200 MiB at most, up to the configured
  // size.
  bool IsResizeNeeded(uint64_t /*initializedPages*/, uint64_t storePages, uint64_t* newPageCount) override {
    if (newPageCount != nullptr) {
      *newPageCount = std::min(configuredSize / kPageSize, storePages + 209715200 / kPageSize);
    }
    return expand;
  }
  void ScheduleResize(bool /*reclaim*/) override { ++resizeNotices; }
  void OnReclaimFinished(bool unpinned) override { reclaims.push_back(unpinned); }
  uint64_t GetConfiguredSize() override { return configuredSize; }
  bool GetDiskSpace(uint64_t* freeBytes, uint64_t* totalBytes) override {
    struct statvfs fs {};
    if (diskPath.empty() || ::statvfs(diskPath.c_str(), &fs) != 0) {
      return false;
    }
    *freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    *totalBytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    return true;
  }

  void ScheduleInvalidation(uint64_t delayMilliseconds) override { invalidationDelays.push_back(delayMilliseconds); }

  BlockStore::CacheHelpers Helpers() { return {this, this, this, this, this}; }

  uint64_t configuredSize = 0;
  std::string diskPath;
  bool expand = false;
  int resizeNotices = 0;
  std::vector<bool> reclaims;
  std::vector<std::pair<uint64_t, std::shared_ptr<BlockStore::CacheUpdater>>> scheduledUpdates;
  int processedUpdates = 0;
  std::vector<std::pair<BlockStore::CacheVersion, uint64_t>> upgradedSizes;
  int metadataClears = 0;
  std::vector<FileId> localMetadata;
  std::vector<std::pair<FileId, FileMetadataOperation>> globalUpdates;
  std::vector<uint64_t> invalidationDelays;
};

/// How the fixture makes its cache.
struct CacheOptions {
  bool inMemory = false;
  /// Pages of the data file when it is first made (at least 4).
  uint64_t pages = 32;
  /// Where the data file and the page index live; the fixture's directory
  /// when empty.
  boost::filesystem::path directory;
  /// Where the data file lives when not beside the page index.
  boost::filesystem::path dataDirectory;
  /// The format version the data file and the allocator write, as a
  /// program of that version would.
  BlockStore::CacheVersion version = BlockStore::kCurrentCacheVersion;
};

/// A cache of that many pages in memory.
inline CacheOptions MemoryCache(uint64_t pages) {
  CacheOptions options;
  options.inMemory = true;
  options.pages = pages;
  return options;
}

/// A cache of that many pages in a data file, in the directory (the
/// fixture's when empty), the data file apart when `dataDirectory` is given.
inline CacheOptions DiskCache(uint64_t pages, boost::filesystem::path directory = {},
                              boost::filesystem::path dataDirectory = {}) {
  CacheOptions options;
  options.pages = pages;
  options.directory = std::move(directory);
  options.dataDirectory = std::move(dataDirectory);
  return options;
}

/// The fixture over a base that runs the actor system (and may start the
/// stage below the cache as `backend`); a test makes its cache with Make and
/// opens it with Open.
template <typename Base>
class CacheFixtureOn : public Base {
 protected:
  using Base::RunInActor;

  using Options = CacheOptions;

  CacheFixtureOn() {
    if (BlockStore::BlockBuffer::BlockDataSize() == 0) {
      BlockStore::BlockBuffer::SetBlockDataSize(kBlockDataSize);
    }
  }

  ~CacheFixtureOn() override { Destroy(); }

  boost::filesystem::path Directory() const { return options_.directory.empty() ? dir_.Path() : options_.directory; }
  std::string DataFilePath() const {
    return ((options_.dataDirectory.empty() ? Directory() : options_.dataDirectory) / "cache" / "data").string();
  }
  boost::filesystem::path IndexPath() const { return Directory() / "index"; }

  /// Builds the parts and an unopened engine (replacing an earlier one, which
  /// is closed first), as after a start of the process. These helpers'
  /// calls are bounded as RunInActor's, and a late one is told at the
  /// helper's caller.
  void Make(Options options = {}, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    Destroy(file, line);
    options_ = std::move(options);
    RunInActor(
        [this] {
          if (!options_.inMemory) {
            PresizeDataFile();
          }
          index_ = std::make_shared<TransactionKeyStore>([this](PersistentKeyStore::ResourcePolicy policy) {
            const BlockStore::PageIndexStoreMaker make = [this] {
              return std::make_shared<HookedLmdbStore>([this] {
                if (beforeIndexSync) {
                  beforeIndexSync();
                }
              });
            };
            return BlockStore::OpenPageIndexStore(make, IndexPath(), policy, KeyStoreFatalErrorHandler());
          });
          auto transaction = std::make_shared<BlockStore::CacheTransaction>(index_);
          BlockStore::CacheAllocator::Parameters allocator;
          allocator.version = options_.version;
          allocator.eviction = std::make_unique<BlockStore::LRUEviction>(index_, transaction);
          allocator.pageIndex = index_;
          allocator.transaction = transaction;
          BlockStore::CacheParams params;
          params.pageIndexStore = index_;
          params.transaction = transaction;
          params.allocator = std::make_unique<BlockStore::CacheAllocator>(std::move(allocator));
          params.mapper = std::make_unique<BlockStore::CacheMapper>(index_, transaction, nullptr);
          params.invalidationPersistence =
              std::make_unique<BlockStore::InvalidationPersistence>(index_, params.mapper.get(), transaction);
          if (options_.inMemory) {
            params.store = std::make_shared<BlockStore::MemCacheStore>(kPageSize, options_.pages);
          } else {
            params.store = std::make_shared<BlockStore::CacheStore>(
                BlockStore::CacheStoreParams{options_.version, DataFilePath(), kPageSize});
          }
          params.cacheIdHolder = std::make_unique<BlockStore::CacheIdStore>(index_);
          params.backend = backend;
          cache_ = std::make_shared<BlockStore::Cache>(std::move(params));
        },
        0, file, line);
    owner_.configuredSize = options_.pages * kPageSize;
    owner_.diskPath = boost::filesystem::path(DataFilePath()).parent_path().parent_path().string();
  }

  /// The settings the owner opens with: the page size, the configured size
  /// and the cache id it last stored.
  BlockStore::CacheSettings Settings() const {
    BlockStore::CacheSettings settings;
    settings.pageSize = kPageSize;
    settings.inMemory = options_.inMemory;
    settings.enabled = true;
    settings.uploadDelay = 0;
    settings.scheduleUploadInterval = 0;
    settings.location = Directory().string();
    settings.id = configuredId;
    settings.configuredSize = owner_.configuredSize;
    settings.pageCount = owner_.configuredSize / kPageSize;
    settings.pageWaitTimeout = pageWaitTimeout;
    return settings;
  }

  /// Opens as the cache actor does and keeps the id the engine settled on.
  bool Open(bool reset = false, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    bool opened = false;
    RunInActor(
        [&] {
          opened = cache_->Open(Settings(), owner_.Helpers(), reset);
          if (opened) {
            configuredId = cache_->GetConfiguredId();
          }
        },
        0, file, line);
    return opened;
  }

  void Close(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    RunInActor([this] { cache_->Close(); }, 0, file, line);
  }

  /// Closes (through the destructor) and drops the engine and its parts.
  void Destroy(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (cache_ == nullptr && index_ == nullptr) {
      return;
    }
    RunInActor(
        [this] {
          cache_.reset();
          index_.reset();
        },
        0, file, line);
  }

  /// Runs the work with the engine inside the actor.
  void InCache(const std::function<void(BlockStore::Cache&)>& work, const char* file = __builtin_FILE(),
               int line = __builtin_LINE()) {
    RunInActor([&] { work(*cache_); }, 0, file, line);
  }

  /// Writes a block into a new page as a write does, inside one cache
  /// transaction: the data into the page, the page into the index, dirty
  /// (with a modification time) or clean. Answers the page.
  BlockStore::PageDescriptor PutPage(BlockStore::Cache& cache, const FileId& object, uint32_t block,
                                     const std::string& data, bool dirty) {
    BlockStore::PageDescriptor page;
    if (cache.TryReservePages({block, block + 1}) != 1) {
      ADD_FAILURE() << "no page free for block " << block;
      return page;
    }
    {
      BlockStore::TransactionScope scope(cache.GetTransaction());
      page = cache.GetAllocator().New(1).at(0);
      cache.GetAllocator().Lock({page});  // held while it is written, and while dirty
      page.objectId = object;
      page.blockId = block;
      cache.GetMapper().MapPages(page.GetObject(), {page});
      page.storedBytes = static_cast<uint32_t>(BlockStore::BlockBuffer::kAuxBufferSize + data.size());
      BlockStore::BlockBuffer buffer(data);
      cache.GetStore()
          .Save(page.pageId, 0, MemRange(buffer.GetRawBuffer().Data(), page.storedBytes))
          ->Get(*CurrentActor());
      cache.GetMapper().UpdateStoredSize(page.GetObject(), {page});
      if (dirty) {
        page.modTime = cache.GetMapper().GetModTime();
        cache.GetMapper().MarkPagesDirty({page});
      } else {
        cache.GetAllocator().Unlock({page});
      }
      scope.Commit();
    }
    if (!dirty) {
      cache.ReleasePages(1);  // clean and unpinned: evictable, a pool unit again
    }
    return page;
  }

  /// The header of the data file as it is on the disk now.
  BlockStore::CacheFileHeader ReadHeader() const {
    std::string bytes(BlockStore::CacheFileHeader::kSize, '\0');
    std::FILE* file = std::fopen(DataFilePath().c_str(), "rb");
    BlockStore::CacheFileHeader header;
    if (file != nullptr) {
      const size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
      header.Decode(MemRange(bytes.data(), read));
    }
    return header;
  }

  /// Runs before each sync of the page index's LMDB store, on the syncing
  /// thread.
  std::function<void()> beforeIndexSync;
  /// The id the owner keeps in its settings ("Id").
  std::string configuredId;
  /// The longest wait for pages the owner allows, in milliseconds.
  uint64_t pageWaitTimeout = BlockStore::CachePagePools::kDefaultWaitTimeoutMs;
  /// The stage below the cache; none by default.
  ActorRef backend;
  CacheOwner owner_;
  std::shared_ptr<BlockStore::Cache> cache_;

 private:
  // A data file of the asked page count, made once, as the owner's first
  // size would leave it.
  void PresizeDataFile() {
    if (boost::filesystem::exists(DataFilePath())) {
      return;
    }
    BlockStore::CacheStore store(BlockStore::CacheStoreParams{options_.version, DataFilePath(), kPageSize});
    store.Open(true);
    store.Resize(options_.pages);
    store.Close();
  }

  TempDir dir_;
  Options options_;
  std::shared_ptr<TransactionKeyStore> index_;
};

using CacheFixture = CacheFixtureOn<callable_test::SystemFixture>;

}  // namespace datacache_test
