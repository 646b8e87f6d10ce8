// Prefetching of the client metadata cache as plain code outside the store
// takes part in it: a prefetcher is told of the cache's requests and
// responses, and asks the cache for further ranges through its context.
// Keys and ranges are the application's plain ones.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/Common/TupleRange.h"

/// What a prefetcher attaches to a prefetch request, of the prefetcher's own
/// kind; handed back with the response.
class PrefetchContextData {
 public:
  virtual ~PrefetchContextData() = default;
  virtual std::unique_ptr<PrefetchContextData> Clone() const = 0;
};

/// An owning handle on a prefetcher's context object, possibly empty.
/// Copying the handle copies the object (PrefetchContextData::Clone).
class PrefetchContext {
 public:
  PrefetchContext() = default;
  explicit PrefetchContext(std::unique_ptr<PrefetchContextData> data) noexcept : data_(std::move(data)) {}
  PrefetchContext(const PrefetchContext& other) : data_(other.data_ ? other.data_->Clone() : nullptr) {}
  PrefetchContext& operator=(const PrefetchContext& other) {
    if (this != &other) {
      data_ = other.data_ ? other.data_->Clone() : nullptr;
    }
    return *this;
  }
  PrefetchContext(PrefetchContext&&) noexcept = default;
  PrefetchContext& operator=(PrefetchContext&&) noexcept = default;
  ~PrefetchContext() = default;

  /// The held object, or null.
  PrefetchContextData* Get() const noexcept { return data_.get(); }

 private:
  std::unique_ptr<PrefetchContextData> data_;
};

/// How a prefetcher reaches the cache. Called on the metadata-store actor's
/// turn only.
class CachePrefetcherContext {
 public:
  virtual ~CachePrefetcherContext() = default;
  /// Whether the cache holds the range (the stage's answer as a number).
  virtual uint32_t IsRangeCached(const TupleRange& range, uint32_t figure) = 0;
  /// Reads the query's range from what the cache holds.
  virtual std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetIterator(const KeyRangeQuery& query) = 0;
  /// Asks the cache to fetch the ranges in the background; `context` comes
  /// back with the response.
  virtual void Prefetch(const std::vector<TupleRange>& ranges, uint32_t figure, PrefetchContext context) = 0;
};

/// A plain prefetcher; both operations do nothing unless overridden. The
/// store sets its context when the prefetcher is registered.
class CachePrefetcher {
 public:
  virtual ~CachePrefetcher() = default;
  /// Told of one range the cache is about to request.
  virtual void PrepareRequest(const KeyRangeQuery& /*query*/) {}
  /// Told of a response: the context of the request, a figure of the cache
  /// and the application's data sets of the response, in its order. The
  /// data sets' iterators are valid during the call only.
  virtual void PostprocessResponse(PrefetchContext /*context*/, uint32_t /*figure*/,
                                   const std::vector<ProcDataSet>& /*dataSets*/) {}

  /// Not owned; null until the store had a prefetching stage to offer.
  CachePrefetcherContext* GetContext() const noexcept { return context_; }
  void SetContext(CachePrefetcherContext* context) noexcept { context_ = context; }

 private:
  CachePrefetcherContext* context_ = nullptr;
};

/// A prefetcher on its way to the store that will own it, inside a call that
/// may be copied: a copy takes the prefetcher from its source, and the call
/// hands it on once.
class CachePrefetcherParcel {
 public:
  explicit CachePrefetcherParcel(std::unique_ptr<CachePrefetcher> prefetcher) : prefetcher_(std::move(prefetcher)) {}
  CachePrefetcherParcel(const CachePrefetcherParcel& other) : prefetcher_(std::move(other.prefetcher_)) {}
  CachePrefetcherParcel(CachePrefetcherParcel&&) noexcept = default;
  CachePrefetcherParcel& operator=(const CachePrefetcherParcel&) = delete;
  CachePrefetcherParcel& operator=(CachePrefetcherParcel&&) = delete;
  ~CachePrefetcherParcel() = default;

  operator std::unique_ptr<CachePrefetcher>() const { return std::move(prefetcher_); }

 private:
  mutable std::unique_ptr<CachePrefetcher> prefetcher_;
};
