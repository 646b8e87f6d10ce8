// The vocabulary of read-ahead: the settings of prefetching, the ranges a
// prefetcher proposes and the outcome of reading one, the context of a
// client read, the interface of every prefetcher, and the two services the
// prefetcher manager uses of the stage that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Pipeline/Common/BlockHelpers.h"
#include "FileSystem/Interface/FileSystem.h"

namespace BlockStore {

enum class PrefetcherType : uint32_t { Object = 1, Directory = 2 };

struct PrefetcherSettings {
  /// Offered each read, in this order.
  std::vector<uint32_t> prefetcherTypes{1, 2};
  /// Prefetchers at most; also the capacity of each cache of the manager.
  uint32_t maxPrefetchers = 64;
  /// Initial limit of outstanding prefetch reads.
  uint32_t maxPrefetchRequests = 64;
  /// Blocks asked of a prefetcher per turn, and the least free room for one.
  uint32_t issueBlocks = 1;
  uint64_t inactiveTimeoutMs = 30000;
  uint64_t maxPrefetchHorizonBytes = 64ull << 20;
  uint16_t idleHorizonDivisor = 4;
  /// Not 0: object prefetchers fill the memory cache too.
  uint64_t memoryPrefetchHorizonBytes = 8ull << 20;
  uint16_t dataRampSteps = 4;
  uint16_t memoryRampSteps = 1;
  uint64_t directoryFileBytes = 256ull << 10;
  uint32_t directoryMaxFiles = 64;
  uint32_t directoryMinAccessedFiles = 3;
  double directoryScaleFactor = 0.25;
  uint32_t maxDirectoryEntries = 1000;

  /// The process-wide defaults.
  static const PrefetcherSettings& Default();
};

/// What one prefetch read brought, taken from the request that was read.
struct PrefetchOutcome {
  std::vector<uint8_t> blockSources;
  uint64_t memCacheBlocks = 0;
  uint64_t cacheBlocks = 0;
  uint64_t memCacheBytes = 0;
  uint64_t cacheBytes = 0;
};

/// A range a prefetcher proposes.
struct PrefetchRange {
  ExtendedObjectId objectId;
  uint32_t start = 0;
  uint32_t limit = 0;
  /// For the memory cache rather than the data cache.
  bool memory = false;
  /// Every block is already an outstanding data-cache prefetch.
  bool overlap = false;
};

struct PrefetchUsageStats {
  uint64_t productiveBlocks = 0;
  uint64_t productiveBytes = 0;
  uint64_t unproductiveBlocks = 0;
  uint64_t unproductiveBytes = 0;
  uint64_t totalBytes = 0;
  uint64_t totalBlocks = 0;

  PrefetchUsageStats& operator+=(const PrefetchUsageStats& other);
};

/// The context of one client read: the read object's parent directory and
/// that directory's files as cached (shared with the cache).
struct IoPrefetchContext {
  ExtendedObjectId directory;
  std::shared_ptr<std::vector<FileId>> files;
};

/// One prefetcher: follows one object stream or one directory. Every call
/// runs on the actor of the prefetching stage.
class Prefetcher {
 public:
  using GetFinishedCallback = std::function<void(const GetRequest&, const std::vector<Block>&)>;
  using PutFinishedCallback = std::function<void(const PutRequest&)>;

  virtual ~Prefetcher() = default;
  /// Before a client read goes down; a non-empty callback claims the read
  /// and is called once the read returned.
  virtual GetFinishedCallback OnGet(const GetRequest& request, const IoPrefetchContext& context) = 0;
  virtual PutFinishedCallback OnPut(const PutRequest& request) = 0;
  /// At most maxBlocks blocks in all.
  virtual std::vector<PrefetchRange> GetNextPrefetchIos(uint32_t maxBlocks) = 0;
  virtual void OnDelete(const FileId& id) = 0;
  virtual void OnTruncate(const FileId& id, uint32_t sizeInBlocks) = 0;
  virtual void OnPrefetchFinished(const PrefetchRange& range, PrefetchOutcome outcome) = 0;
  virtual void SetPrefetchHorizon(const uint64_t& bytes) = 0;
  virtual uint32_t GetStreamCount() = 0;
  virtual PrefetchUsageStats GetUsageStats() = 0;
  /// Blocks of the read that this prefetcher's prefetching served.
  virtual uint64_t CountPrefetchedBlocks(const GetRequest& request, const IoPrefetchContext& context) = 0;
  virtual const std::string& GetName() = 0;
  virtual void ResetStream() = 0;
  virtual bool IsValid() = 0;
};

/// Carries out prefetch reads for the manager.
class Fetcher {
 public:
  using Callback = std::function<void(PrefetchOutcome)>;
  virtual ~Fetcher() = default;
  /// Reads the request and hands the outcome to the callback, once.
  virtual void Fetch(const GetRequest& request, Callback callback) = 0;
  /// Posts Fetch as a call of its own and returns at once.
  virtual void FetchAsync(const GetRequest& request, Callback callback) = 0;
};

/// Answers where a file sits; both await the file-system actor.
class DirectoryProvider {
 public:
  virtual ~DirectoryProvider() = default;
  virtual ExtendedObjectId AwaitGetParentDirectory(const ExtendedObjectId& id) = 0;
  virtual std::shared_ptr<std::vector<FileId>> AwaitReadDirFiles(const ExtendedObjectId& dir, uint32_t count) = 0;
};

// The directory questions the prefetcher asks of the file-system actor are
// those of ::FileSystemInternal (GetEntryParentId, ReadDirForPrefetch).

struct PrefetcherInfo {
  bool state = false;
};

struct PrefetcherPerformance {
  uint64_t activeProductivePrefetches = 0;
  uint64_t activeProductiveBytes = 0;
  uint64_t activeUnproductivePrefetches = 0;
  uint64_t activeUnproductiveBytes = 0;
  uint64_t activeTotalBytes = 0;
  uint64_t activeTotalPrefetches = 0;
  uint64_t totalProductivePrefetches = 0;
  uint64_t totalProductiveBytes = 0;
  uint64_t totalUnproductivePrefetches = 0;
  uint64_t totalUnproductiveBytes = 0;
  uint64_t totalPrefetchBytes = 0;
  uint64_t totalPrefetches = 0;
  uint64_t totalCacheMissBytes = 0;
  uint32_t prefetchStreams = 0;
  uint32_t outstandingIos = 0;
  uint32_t outstandingMemPrefetches = 0;
  uint32_t outstandingOverlapPrefetches = 0;
  uint32_t outstandingPrefetches = 0;
  uint64_t totalReads = 0;
  uint64_t totalPrefetchIos = 0;
  uint64_t directoryHits = 0;
  uint64_t objectHits = 0;
  uint64_t hits = 0;
  uint32_t prefetchers = 0;
  uint32_t maxIos = 0;
};

/// Served by the file store actor for other actors, forwarded to the
/// prefetching stage.
class PrefetcherControl {
 public:
  virtual ~PrefetcherControl() = default;
  virtual PrefetcherInfo GetInfo() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool IsEnabled() = 0;
  virtual void SetCacheAvailable(bool available) = 0;
  virtual void SetFileSystemActor(ActorRef fileSystem) = 0;
  virtual PrefetcherPerformance GetPerformance() = 0;
  virtual void SetMaxPrefetchRequests(uint32_t requests) = 0;
};

}  // namespace BlockStore
