// Stands where the client's metadata cache goes, doing only what the client
// snapshot stage relies on: it takes the request builder and the
// prefetchers; a read of a range it has not filled yet builds a request with
// the builder, has the fetcher answer it and files the answer under the keys
// it asked for (view keys for a view range); it tells its prefetchers of
// every query it serves and of every prefetch answer, and offers a
// prefetcher context. Kept small so that the real cache can take its place.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"

namespace SnapshotTest {

class TestCacheStage final : public MetaStoreStage,
                             public StageAccessor,
                             public StagePrefetchControl,
                             public MetaStoreStaleMetaListener {
 public:
  /// Answers a built request with live entries (App keys).
  using Fetcher = std::function<std::vector<BoxedKeyValue>(const FetchRequest<BoxedRange>&)>;

  TestCacheStage(const Logger& parent, Fetcher fetcher)
      : MetaStoreStage(parent, "TestCache", 0), fetcher_(std::move(fetcher)) {}

  void ConnectStages() override {
    MetaStoreStage::ConnectStages();
    lowerAccessor_ = FindStage<StageAccessor>(GetLowerStage());
    lowerUpdater_ = FindStage<MetaStoreUpdater>(GetLowerStage());
  }

  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
    Fill({query.range}, query.snapshotId);
    for (const auto& prefetcher : prefetchers_) {
      prefetcher->PrepareRequest(query);
    }
    return lowerAccessor_->GetIterator(query);
  }
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override {
    return lowerAccessor_->GetReverseIterator(query);
  }

  void RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder builder) override {
    builder_ = std::move(builder);
  }
  void RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) override {
    prefetchers_.push_back(std::move(prefetcher));
  }
  std::unique_ptr<StagePrefetcherContext> GetPrefetcherContext() override { return std::make_unique<Context>(this); }

  void OnStaleMetadata() override { ++staleNotices; }

  bool Holds(const BoxedRange& range) const { return held_.count(range.ToString()) != 0; }
  size_t PrefetcherCount() const { return prefetchers_.size(); }

  int staleNotices = 0;

 private:
  class Context final : public StagePrefetcherContext {
   public:
    explicit Context(TestCacheStage* stage) : stage_(stage) {}
    bool IsRangeCached(const BoxedRange& range, uint32_t /*figure*/) override { return stage_->Holds(range); }
    std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
      return stage_->lowerAccessor_->GetIterator(query);
    }
    void Prefetch(std::vector<BoxedRange>& ranges, uint32_t figure, PrefetchContext context) override {
      const StageDataSet data = stage_->Fill(std::move(ranges), figure);
      for (const auto& prefetcher : stage_->prefetchers_) {
        prefetcher->PostprocessResponse(context, figure, data);
      }
    }

   private:
    TestCacheStage* stage_;
  };

  /// Fills the ranges not held yet; one data set per filled range, in view
  /// keys where the range is a view range.
  StageDataSet Fill(std::vector<BoxedRange> ranges, uint32_t snapshotId) {
    StageDataSet data;
    std::vector<BoxedRange> missing;
    for (BoxedRange& range : ranges) {
      if (!Holds(range)) {
        missing.push_back(std::move(range));
      }
    }
    if (missing.empty() || !builder_) {
      return data;
    }
    const FetchRequest<BoxedRange> request = builder_(missing, snapshotId);
    if (request.kind == 0) {
      return data;
    }
    const std::vector<BoxedKeyValue> answer = fetcher_(request);
    MetaStoreUpdates updates;
    for (BoxedRange& range : missing) {
      const ConstBoxedKey& begin = range.GetBegin();
      std::vector<BoxedKeyValue> filed;
      for (const BoxedKeyValue& entry : answer) {
        BoxedKey key = IsSnapshotKey(begin) ? MakeSnapshotViewKey(GetSnapshotKeyId(begin), entry.GetKey())
                                            : BoxedKey(entry.GetKey());
        if (!range.Contains(key)) {
          continue;
        }
        filed.emplace_back(BoxedKey(key), BoxedValue(entry.GetValue()));
        updates.AddPut(std::move(key), BoxedValue(entry.GetValue()));
      }
      held_.insert(range.ToString());
      auto entries = std::make_unique<StagePersistentIterator>(
          std::move(filed), StagePersistentIterator::Limits{UINT64_MAX, UINT64_MAX});
      data.emplace_back(std::move(range), std::move(entries), Tuple());
    }
    if (!updates.IsEmpty()) {
      lowerUpdater_->PrepareUpdates({&updates});
      lowerUpdater_->CommitUpdates({&updates});
    }
    return data;
  }

  Fetcher fetcher_;
  StageAccessor* lowerAccessor_ = nullptr;
  MetaStoreUpdater* lowerUpdater_ = nullptr;
  MetaStoreCommon::StageRequestBuilder builder_;
  std::vector<std::unique_ptr<StageCachePrefetcher>> prefetchers_;
  std::set<std::string> held_;
};

/// The cache control the client's snapshot configuration is given: each
/// fetch of the records' range runs `onFetch` when set (the test's hub);
/// fetches and pins are counted.
class RecordsCacheControl final : public MetaStoreCacheControl {
 public:
  void RegisterRequestBuilder(RequestBuilder) override {}
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher>) override {}
  void SetOfflineMode(bool) override {}
  void SetEvictionEnabled(bool) override {}
  void DropCache() override {}
  void PinRanges(const std::vector<TupleRange>&, MetaStorePinType) override { ++pins; }
  void UnpinRanges(const std::vector<TupleRange>&) override {}
  uint64_t GetCacheSize() const override { return 0; }
  void FetchRange(const TupleRange& range) override {
    ++fetches;
    if (onFetch) {
      onFetch(range);
    }
  }

  std::function<void(const TupleRange&)> onFetch;
  int fetches = 0;
  int pins = 0;
};

}  // namespace SnapshotTest
