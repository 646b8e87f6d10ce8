// The stage interfaces of cache prefetching, in boxed form: the prefetcher
// the stage calls, the context through which prefetchers ask the stage for
// ranges, and the control through which the store installs both and the
// request builder. The stage that prefetches implements the control.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/CachePrefetcher.h"
#include "MetaStore/MetaStore/MetaStoreCommon.h"

/// The fetched key ranges of one response, in the response's order.
using StageDataSet = std::vector<FetchResult>;

/// A prefetcher as the prefetching stage calls it, on the store's actor.
class StageCachePrefetcher {
 public:
  virtual ~StageCachePrefetcher() = default;
  /// Told of one query the stage is about to request.
  virtual void PrepareRequest(const StageQuery& query) = 0;
  /// Told of a response; may move the data sets' iterators.
  virtual void PostprocessResponse(PrefetchContext context, uint32_t figure, const StageDataSet& data) = 0;
};

/// The prefetching stage's side of prefetching, offered to prefetchers.
class StagePrefetcherContext {
 public:
  virtual ~StagePrefetcherContext() = default;
  virtual bool IsRangeCached(const BoxedRange& range, uint32_t figure) = 0;
  virtual std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) = 0;
  /// Consumes `ranges`.
  virtual void Prefetch(std::vector<BoxedRange>& ranges, uint32_t figure, PrefetchContext context) = 0;
};

class StagePrefetchControl {
 public:
  virtual ~StagePrefetchControl() = default;
  virtual void RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder builder) = 0;
  virtual void RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) = 0;
  /// A new context onto the stage, or null when the stage offers none.
  virtual std::unique_ptr<StagePrefetcherContext> GetPrefetcherContext() = 0;
};
