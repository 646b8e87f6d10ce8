// The prefetcher of one sequential read stream inside one object, for the
// data cache (a data prefetcher) or for the memory block cache (a memory
// prefetcher).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "BlockStore/Pipeline/Prefetching/PrefetchStream.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Common/Logging/Logger.h"

namespace BlockStore {

/// Made with std::make_shared: its callbacks hold shared owners. Every call
/// runs on the actor of the prefetching stage.
class ObjectPrefetcher : public std::enable_shared_from_this<ObjectPrefetcher>,
                         public Prefetcher,
                         public PrefetchStreamOwner,
                         public Logger {
 public:
  static constexpr uint32_t kUnknownLimit = 0xFFFFFFFD;

  /// Built from the first read of the object, which OnGet then takes as the
  /// stream's first read.
  ObjectPrefetcher(const PrefetcherSettings& settings, const GetRequest& firstRead, bool memory);

  GetFinishedCallback OnGet(const GetRequest& request, const IoPrefetchContext& context) override;
  PutFinishedCallback OnPut(const PutRequest& request) override;
  std::vector<PrefetchRange> GetNextPrefetchIos(uint32_t maxBlocks) override;
  void OnDelete(const FileId& id) override;
  void OnTruncate(const FileId& id, uint32_t sizeInBlocks) override;
  void OnPrefetchFinished(const PrefetchRange& range, PrefetchOutcome outcome) override;
  void SetPrefetchHorizon(const uint64_t& bytes) override;
  uint32_t GetStreamCount() override { return 1; }
  PrefetchUsageStats GetUsageStats() override;
  uint64_t CountPrefetchedBlocks(const GetRequest& request, const IoPrefetchContext& context) override;
  const std::string& GetName() override { return name_; }
  void ResetStream() override;
  bool IsValid() override { return valid_; }

  uint32_t GetPrefetchLimit(uint32_t lastRequestedBlock, double seqFactor) override;

  /// Every block of the range is an outstanding prefetch of this object;
  /// true for an empty range of it.
  bool AllBlocksOutstanding(const PrefetchRange& range) const;

  uint32_t BlockLimit() const { return blockLimit_; }
  uint32_t HorizonBlocks() const { return maxPrefetchBlockHorizon_; }
  const PrefetchStream& Stream() const { return *stream_; }

 private:
  void SetHorizonBlocks(uint64_t bytes);
  uint32_t GetEffectiveHorizon() const;
  void UpdateBlockLimit(const GetRequest& request);
  bool DetectPageMiss(const GetRequest& request, const BlockRange& prefetched);
  void OnGetFinished(const GetRequest& request, const std::vector<Block>& blocks, const BlockRange& prefetched);

  PrefetcherSettings settings_;
  bool memory_;
  ExtendedObjectId objectId_;
  std::string name_;
  uint32_t blockLimit_ = kUnknownLimit;
  uint32_t maxPrefetchBlockHorizon_ = 0;
  uint32_t highestCompletedLimit_ = 0;
  std::set<uint32_t> outstandingBlocks_;
  std::unique_ptr<PrefetchStream> stream_;
  PrefetchUsageStats accumulatedStats_;
  bool valid_ = true;
  uint64_t blockSize_;
  int32_t outstandingReads_ = 0;
};

}  // namespace BlockStore
