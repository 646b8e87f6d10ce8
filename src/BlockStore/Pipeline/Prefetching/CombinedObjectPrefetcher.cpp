#include "BlockStore/Pipeline/Prefetching/CombinedObjectPrefetcher.h"

namespace BlockStore {

CombinedObjectPrefetcher::CombinedObjectPrefetcher(const PrefetcherSettings& settings, const GetRequest& firstRead)
    : dataPrefetcher_(std::make_shared<ObjectPrefetcher>(settings, firstRead, false)),
      memoryPrefetcher_(std::make_shared<ObjectPrefetcher>(settings, firstRead, true)) {}

Prefetcher::GetFinishedCallback CombinedObjectPrefetcher::OnGet(const GetRequest& request,
                                                                const IoPrefetchContext& context) {
  GetFinishedCallback memory = memoryPrefetcher_->OnGet(request, context);
  GetFinishedCallback data = dataPrefetcher_->OnGet(request, context);
  if (!IsValid() || !data) {
    return {};
  }
  if (!memory) {
    return data;
  }
  return [memory = std::move(memory), data = std::move(data)](const GetRequest& finished,
                                                              const std::vector<Block>& blocks) {
    memory(finished, blocks);
    data(finished, blocks);
  };
}

Prefetcher::PutFinishedCallback CombinedObjectPrefetcher::OnPut(const PutRequest& request) {
  if (!IsValid()) {
    return {};
  }
  PutFinishedCallback memory = memoryPrefetcher_->OnPut(request);
  PutFinishedCallback data = dataPrefetcher_->OnPut(request);
  return [memory = std::move(memory), data = std::move(data)](const PutRequest& finished) {
    memory(finished);
    data(finished);
  };
}

std::vector<PrefetchRange> CombinedObjectPrefetcher::GetNextPrefetchIos(uint32_t maxBlocks) {
  if (!IsValid()) {
    return {};
  }
  std::vector<PrefetchRange> ranges = memoryPrefetcher_->GetNextPrefetchIos(maxBlocks);
  uint32_t used = 0;
  for (PrefetchRange& range : ranges) {
    range.overlap = dataPrefetcher_->AllBlocksOutstanding(range);
    used += range.limit - range.start;
    if (used >= maxBlocks) {
      return ranges;
    }
  }
  std::vector<PrefetchRange> data = dataPrefetcher_->GetNextPrefetchIos(maxBlocks - used);
  ranges.insert(ranges.end(), data.begin(), data.end());
  return ranges;
}

void CombinedObjectPrefetcher::OnDelete(const FileId& id) {
  if (IsValid()) {
    memoryPrefetcher_->OnDelete(id);
    dataPrefetcher_->OnDelete(id);
  }
}

void CombinedObjectPrefetcher::OnTruncate(const FileId& id, uint32_t sizeInBlocks) {
  if (IsValid()) {
    memoryPrefetcher_->OnTruncate(id, sizeInBlocks);
    dataPrefetcher_->OnTruncate(id, sizeInBlocks);
  }
}

void CombinedObjectPrefetcher::OnPrefetchFinished(const PrefetchRange& range, PrefetchOutcome outcome) {
  (range.memory ? memoryPrefetcher_ : dataPrefetcher_)->OnPrefetchFinished(range, std::move(outcome));
}

void CombinedObjectPrefetcher::SetPrefetchHorizon(const uint64_t& bytes) {
  memoryPrefetcher_->SetPrefetchHorizon(bytes);
  dataPrefetcher_->SetPrefetchHorizon(bytes);
}

uint64_t CombinedObjectPrefetcher::CountPrefetchedBlocks(const GetRequest& request,
                                                         const IoPrefetchContext& context) {
  return memoryPrefetcher_->CountPrefetchedBlocks(request, context) +
         dataPrefetcher_->CountPrefetchedBlocks(request, context);
}

void CombinedObjectPrefetcher::ResetStream() {
  memoryPrefetcher_->ResetStream();
  dataPrefetcher_->ResetStream();
}

}  // namespace BlockStore
