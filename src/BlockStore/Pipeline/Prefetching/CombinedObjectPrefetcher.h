// One object stream followed twice: a memory prefetcher keeps its near part
// in the memory block cache, a data prefetcher whose window starts the
// memory horizon further on keeps the farther part in the data cache. To the
// manager the pair is one prefetcher with one stream.
#pragma once

#include <memory>

#include "BlockStore/Pipeline/Prefetching/ObjectPrefetcher.h"

namespace BlockStore {

class CombinedObjectPrefetcher : public Prefetcher {
 public:
  CombinedObjectPrefetcher(const PrefetcherSettings& settings, const GetRequest& firstRead);

  GetFinishedCallback OnGet(const GetRequest& request, const IoPrefetchContext& context) override;
  PutFinishedCallback OnPut(const PutRequest& request) override;
  /// The memory part first; the data part gets what room is left.
  std::vector<PrefetchRange> GetNextPrefetchIos(uint32_t maxBlocks) override;
  void OnDelete(const FileId& id) override;
  void OnTruncate(const FileId& id, uint32_t sizeInBlocks) override;
  void OnPrefetchFinished(const PrefetchRange& range, PrefetchOutcome outcome) override;
  void SetPrefetchHorizon(const uint64_t& bytes) override;
  uint32_t GetStreamCount() override { return 1; }
  PrefetchUsageStats GetUsageStats() override { return dataPrefetcher_->GetUsageStats(); }
  uint64_t CountPrefetchedBlocks(const GetRequest& request, const IoPrefetchContext& context) override;
  const std::string& GetName() override { return dataPrefetcher_->GetName(); }
  void ResetStream() override;
  /// False from the first stream reset of either part on.
  bool IsValid() override { return dataPrefetcher_->IsValid() && memoryPrefetcher_->IsValid(); }

  ObjectPrefetcher& DataPart() { return *dataPrefetcher_; }
  ObjectPrefetcher& MemoryPart() { return *memoryPrefetcher_; }

 private:
  std::shared_ptr<ObjectPrefetcher> dataPrefetcher_;
  std::shared_ptr<ObjectPrefetcher> memoryPrefetcher_;
};

}  // namespace BlockStore
