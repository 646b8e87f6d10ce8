#include "MetaStore/MetaStore/MetaStorePrefetch.h"

#include <utility>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/MetaStore/StageIteratorAdapter.h"
#include "MetaStore/MetaStore/TupleIteratorAdapters.h"

BoxingWrappedPrefetcher::BoxingWrappedPrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) noexcept
    : prefetcher_(std::move(prefetcher)) {}

BoxingWrappedPrefetcher::~BoxingWrappedPrefetcher() = default;

void BoxingWrappedPrefetcher::PrepareRequest(const StageQuery& query) {
  if (query.range.GetBegin().GetIndexId() != BoxedIndex::App) {
    return;
  }
  const KeyRangeQuery plain(query.range.Unbox(), query.snapshotId, {query.maxKeys, query.maxSize});
  prefetcher_->PrepareRequest(plain);
}

void BoxingWrappedPrefetcher::PostprocessResponse(PrefetchContext context, uint32_t figure,
                                                  const StageDataSet& data) {
  std::vector<ProcDataSet> plainSets;
  plainSets.reserve(data.size());
  for (const FetchResult& fetched : data) {
    if (fetched.GetRange().GetBegin().GetIndexId() != BoxedIndex::App) {
      continue;
    }
    ProcDataSet set;
    set.range = fetched.GetRange().Unbox();
    if (StageIterator* entries = fetched.GetIterator()) {
      entries->MoveFirst();
      // A view: the stage's response keeps its iterator.
      set.iterator =
          std::make_unique<UnboxedTupleIteratorAdapter>(std::make_unique<StageIteratorUnwrapper>(entries));
    } else {
      set.iterator = std::make_unique<UnboxedTupleIteratorAdapter>(
          std::make_unique<StagePersistentIterator>(std::vector<BoxedKeyValue>(), nullptr));
    }
    plainSets.push_back(std::move(set));
  }
  prefetcher_->PostprocessResponse(context, figure, plainSets);
}

MetaStore::CachePrefetcherContextImpl::CachePrefetcherContextImpl(
    std::unique_ptr<StagePrefetcherContext> stageContext) noexcept
    : stageContext_(std::move(stageContext)) {}

MetaStore::CachePrefetcherContextImpl::~CachePrefetcherContextImpl() = default;

uint32_t MetaStore::CachePrefetcherContextImpl::IsRangeCached(const TupleRange& range, uint32_t figure) {
  return stageContext_->IsRangeCached(BoxedRange(range), figure) ? 1 : 0;
}

std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> MetaStore::CachePrefetcherContextImpl::GetIterator(
    const KeyRangeQuery& query) {
  return std::make_unique<UnboxedTupleIteratorAdapter>(stageContext_->GetIterator(StageQuery(query)));
}

void MetaStore::CachePrefetcherContextImpl::Prefetch(const std::vector<TupleRange>& ranges, uint32_t figure,
                                                     PrefetchContext context) {
  std::vector<BoxedRange> boxed;
  boxed.reserve(ranges.size());
  for (const TupleRange& range : ranges) {
    boxed.emplace_back(range);
  }
  stageContext_->Prefetch(boxed, figure, context);
}
