// The store between plain prefetchers and the prefetching stage: a plain
// prefetcher wrapped so that the stage can call it, and the stage's prefetch
// context wrapped so that plain prefetchers can call it. Only the
// application's index (1, "App") is shown to plain code.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "MetaStore/Interface/CachePrefetcher.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"

/// Owns one plain prefetcher and tells it, unboxed, of what concerns the
/// application's index. Keys that fail to unbox throw BadValueException
/// "Invalid tuple structure!" to the calling stage.
class BoxingWrappedPrefetcher final : public StageCachePrefetcher {
 public:
  explicit BoxingWrappedPrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) noexcept;
  ~BoxingWrappedPrefetcher() override;

  /// A query of another index is not told.
  void PrepareRequest(const StageQuery& query) override;
  /// The plain prefetcher gets the data sets of index 1, in order, each read
  /// from its first entry through a view of the entry's iterator, with an
  /// empty cursor; the others are left out.
  void PostprocessResponse(PrefetchContext context, uint32_t figure, const StageDataSet& data) override;

  CachePrefetcher* GetPrefetcher() const noexcept { return prefetcher_.get(); }

 private:
  std::unique_ptr<CachePrefetcher> prefetcher_;
};

/// Owns the stage's prefetch context; boxes plain ranges into index 1 on
/// the way in and unboxes the iterators on the way out.
class MetaStore::CachePrefetcherContextImpl final : public CachePrefetcherContext {
 public:
  explicit CachePrefetcherContextImpl(std::unique_ptr<StagePrefetcherContext> stageContext) noexcept;
  ~CachePrefetcherContextImpl() override;

  uint32_t IsRangeCached(const TupleRange& range, uint32_t figure) override;
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetIterator(const KeyRangeQuery& query) override;
  void Prefetch(const std::vector<TupleRange>& ranges, uint32_t figure, PrefetchContext context) override;

  /// Destroys the stage context held so far and forwards to `stageContext`
  /// from now on.
  void ReplaceStageContext(std::unique_ptr<StagePrefetcherContext> stageContext) noexcept {
    stageContext_ = std::move(stageContext);
  }

 private:
  std::unique_ptr<StagePrefetcherContext> stageContext_;
};
