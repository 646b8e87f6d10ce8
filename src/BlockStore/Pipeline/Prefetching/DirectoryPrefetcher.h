// The prefetcher of one directory: once clients read several files of it, it
// prefetches the first blocks of the directory's other files into the data
// cache, in listing order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "BlockStore/Pipeline/Prefetching/PrefetchStream.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"

namespace BlockStore {

/// Made with std::make_shared; every call runs on the actor of the
/// prefetching stage.
class DirectoryPrefetcher : public std::enable_shared_from_this<DirectoryPrefetcher>,
                            public Prefetcher,
                            public Logger {
 public:
  using Clock = std::chrono::system_clock;

  struct FileRecord {
    explicit FileRecord(uint32_t blocksPerFile) : usage(0, blocksPerFile) {}

    uint32_t nextBlock = 0;
    std::vector<BlockRange> prefetchedRanges;
    /// Of the latest client read; unset while the file is not active.
    std::optional<Clock::time_point> lastAccess;
    bool deleted = false;
    PrefetchUsage usage;
  };

  /// `context`: of the read that caused it (its parent directory and the
  /// directory's files). `time` (may be null: the machine's clocks).
  DirectoryPrefetcher(const IoPrefetchContext& context, const PrefetcherSettings& settings, TimeSourcePtr time = {});

  GetFinishedCallback OnGet(const GetRequest& request, const IoPrefetchContext& context) override;
  PutFinishedCallback OnPut(const PutRequest& /*request*/) override { return {}; }
  std::vector<PrefetchRange> GetNextPrefetchIos(uint32_t maxBlocks) override;
  void OnDelete(const FileId& id) override;
  void OnTruncate(const FileId& /*id*/, uint32_t /*sizeInBlocks*/) override {}
  void OnPrefetchFinished(const PrefetchRange& range, PrefetchOutcome outcome) override;
  void SetPrefetchHorizon(const uint64_t& /*bytes*/) override {}
  uint32_t GetStreamCount() override { return 1; }
  PrefetchUsageStats GetUsageStats() override;
  uint64_t CountPrefetchedBlocks(const GetRequest& request, const IoPrefetchContext& context) override;
  const std::string& GetName() override { return name_; }
  void ResetStream() override {}
  bool IsValid() override { return true; }

  uint32_t FilesAccessed() const { return filesAccessed_; }
  uint32_t MaxPrefetch() const { return maxPrefetch_; }

 private:
  FileRecord& GetFileRecord(const FileId& id);
  void ExpireIdleFiles();

  ExtendedObjectId directoryId_;
  std::string name_;
  PrefetcherSettings settings_;
  TimeSourcePtr time_;
  std::map<FileId, FileRecord> files_;
  std::deque<FileId> pendingFiles_;
  uint32_t filesAccessed_ = 0;
  uint32_t prefetchedObjects_ = 0;
  Clock::time_point createdAt_;
  uint32_t maxPrefetch_ = 0;
  uint32_t blocksPerFile_;
};

}  // namespace BlockStore
