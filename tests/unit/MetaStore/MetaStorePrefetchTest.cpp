// Cache prefetching across the store: plain prefetchers and request builders
// reach the prefetching stage wrapped, only the application's index is shown
// to them, and the stage's prefetch context is offered to them in plain
// form. The opening steps that start the snapshot stage and take over the
// prefetch context are here too. Chains are assembled by hand, with a
// test-only stage where the cache would sit.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/MetaStore/MetaStorePrefetch.h"
#include "MetaStore/MetaStore/SnapshotManagerControl.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"
#include "ThrownBy.h"
#include "StoreTestChain.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::StoreChain;

namespace {

/// Plain ranges and boxed ranges of single-element string keys.
TupleRange Plain(const std::string& begin, const std::string& end) {
  return TupleRange(T(begin).GetRange(), T(end).GetRange());
}
BoxedRange Boxed(uint8_t index, const std::string& begin, const std::string& end) {
  return BoxedRange(BoxedKey(index, T(begin)), BoxedKey(index, T(end)));
}

std::unique_ptr<StageIterator> Entries(uint8_t index, const std::vector<std::string>& keys) {
  std::vector<BoxedKeyValue> entries;
  for (const std::string& key : keys) {
    entries.emplace_back(BoxedKey(index, T(key)), BoxedValue(T("v" + key)));
  }
  return std::make_unique<StagePersistentIterator>(std::move(entries), nullptr);
}

/// A prefetcher's context object: a number, and how often it was cloned.
class NumberContext final : public PrefetchContextData {
 public:
  NumberContext(int number, int* clones) : number(number), clones_(clones) {}
  std::unique_ptr<PrefetchContextData> Clone() const override {
    ++*clones_;
    return std::make_unique<NumberContext>(number, clones_);
  }
  const int number;

 private:
  int* clones_;
};

int NumberOf(const PrefetchContext& context) {
  auto* data = dynamic_cast<NumberContext*>(context.Get());
  return data == nullptr ? -1 : data->number;
}

/// The stage's prefetch context: records every call in boxed form.
class RecordingStageContext final : public StagePrefetcherContext {
 public:
  explicit RecordingStageContext(bool* destroyed) : destroyed_(destroyed) {}
  ~RecordingStageContext() override { *destroyed_ = true; }

  bool IsRangeCached(const BoxedRange& range, uint32_t figure) override {
    calls.push_back("cached " + range.ToString() + " " + std::to_string(figure));
    return range.GetBegin() == BoxedKey(1, T("a"));
  }
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
    calls.push_back("read " + query.range.ToString() + " " + std::to_string(query.maxKeys) + " " +
                    std::to_string(query.fromKeyRangeQuery));
    return Entries(1, {"a", "b"});
  }
  void Prefetch(std::vector<BoxedRange>& ranges, uint32_t figure, PrefetchContext context) override {
    std::string text = "prefetch";
    for (const BoxedRange& range : ranges) {
      text += " " + range.ToString();
    }
    calls.push_back(text + " " + std::to_string(figure) + " " + std::to_string(NumberOf(context)));
  }

  std::vector<std::string> calls;

 private:
  bool* destroyed_;
};

/// Where the cache would sit: takes the builder and the prefetchers, offers
/// a context when it has one, and counts the snapshot start.
class PrefetchStage final : public MetaStoreStage, public StagePrefetchControl, public SnapshotManagerControl {
 public:
  explicit PrefetchStage(const Logger& parent) : MetaStoreStage(parent, "Prefetch", 0) {}

  void RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder stageBuilder) override {
    builder = std::move(stageBuilder);
  }
  void RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) override {
    prefetchers.push_back(std::move(prefetcher));
  }
  std::unique_ptr<StagePrefetcherContext> GetPrefetcherContext() override {
    ++contextRequests;
    return std::move(nextContext);
  }
  void LoadSnapshots() override {
    ++loads;
    if (failLoad) {
      throw std::runtime_error("no snapshots");
    }
  }

  MetaStoreCommon::StageRequestBuilder builder;
  std::vector<std::unique_ptr<StageCachePrefetcher>> prefetchers;
  std::unique_ptr<StagePrefetcherContext> nextContext;
  int contextRequests = 0;
  int loads = 0;
  bool failLoad = false;
};

/// A plain prefetcher that writes down what it is told.
class RecordingPrefetcher final : public CachePrefetcher {
 public:
  explicit RecordingPrefetcher(bool* destroyed) : destroyed_(destroyed) {}
  ~RecordingPrefetcher() override { *destroyed_ = true; }

  void PrepareRequest(const KeyRangeQuery& query) override {
    calls.push_back("request " + query.ToString() + " " + std::to_string(query.snapshotId) + " " +
                    std::to_string(query.maxKeys) + " " + std::to_string(query.maxSize) + " " +
                    std::to_string(query.optionFlag1));
  }
  void PostprocessResponse(PrefetchContext context, uint32_t figure, const std::vector<ProcDataSet>& sets) override {
    std::string text = "response " + std::to_string(NumberOf(context)) + " " + std::to_string(figure);
    for (const ProcDataSet& set : sets) {
      text += " " + set.range.ToString() + "[";
      for (; set.iterator->IsValid(); set.iterator->MoveNext()) {
        text += set.iterator->GetKey().ToString() + "=" + set.iterator->GetValue().ToString() + ",";
      }
      text += "]" + std::to_string(set.cursor.DataSize());
    }
    calls.push_back(text);
  }

  std::vector<std::string> calls;

 private:
  bool* destroyed_;
};

struct PrefetchChain {
  PrefetchChain() : stage(std::make_shared<PrefetchStage>(parent)), chain(false, {stage}) {}
  MetaStore& Store() { return *chain.store; }

  Logger parent{"MetaStore"};
  std::shared_ptr<PrefetchStage> stage;
  StoreChain chain;
};

}  // namespace

TEST(MetaStoreOpenTest, OpeningStartsTheSnapshotStageOncePerOpening) {
  PrefetchChain fixture;
  fixture.Store().Open();
  fixture.Store().Open();
  EXPECT_EQ(fixture.stage->loads, 1);
  EXPECT_EQ(fixture.stage->contextRequests, 1);
  fixture.Store().Close();
  fixture.Store().Open();
  EXPECT_EQ(fixture.stage->loads, 2);
}

TEST(MetaStoreOpenTest, AFailingSnapshotStartLeavesTheStoreOpen) {
  PrefetchChain fixture;
  fixture.stage->failLoad = true;
  EXPECT_THROW(fixture.Store().Open(), std::runtime_error);
  // Open: a second opening does nothing, and the stages are stopped on close.
  fixture.Store().Open();
  EXPECT_EQ(fixture.stage->loads, 1);
  fixture.chain.journal.clear();
  fixture.Store().Close();
  EXPECT_EQ(fixture.chain.journal.front(), "Top:stop");
}

TEST(MetaStoreOpenTest, EachOpeningWithAContextReplacesThePreviousStageContext) {
  // The flags outlive the chain, whose end destroys the contexts and the
  // prefetcher that set them.
  bool firstGone = false;
  bool secondGone = false;
  bool prefetcherGone = false;
  PrefetchChain fixture;
  fixture.stage->nextContext = std::make_unique<RecordingStageContext>(&firstGone);
  auto* first = static_cast<RecordingStageContext*>(fixture.stage->nextContext.get());
  fixture.Store().Open();

  // An opening whose stage offers nothing keeps the context.
  fixture.Store().Close();
  fixture.Store().Open();
  EXPECT_FALSE(firstGone);
  auto prefetcher = std::make_unique<RecordingPrefetcher>(&prefetcherGone);
  RecordingPrefetcher* plain = prefetcher.get();
  fixture.Store().RegisterCachePrefetcher(std::move(prefetcher));
  ASSERT_NE(plain->GetContext(), nullptr);
  plain->GetContext()->IsRangeCached(Plain("a", "c"), 3);
  EXPECT_EQ(first->calls.size(), 1u);

  fixture.Store().Close();
  fixture.stage->nextContext = std::make_unique<RecordingStageContext>(&secondGone);
  auto* second = static_cast<RecordingStageContext*>(fixture.stage->nextContext.get());
  fixture.Store().Open();
  EXPECT_TRUE(firstGone);
  EXPECT_FALSE(secondGone);
  // The prefetcher registered before reaches the new stage context through
  // the pointer it was given.
  plain->GetContext()->IsRangeCached(Plain("b", "c"), 4);
  EXPECT_EQ(second->calls, std::vector<std::string>{"cached " + Boxed(1, "b", "c").ToString() + " 4"});
}

TEST(MetaStorePrefetchTest, APrefetcherRegisteredBeforeOpeningHasNoContext) {
  bool gone = false;
  bool contextGone = false;
  PrefetchChain fixture;
  fixture.stage->nextContext = std::make_unique<RecordingStageContext>(&contextGone);
  auto prefetcher = std::make_unique<RecordingPrefetcher>(&gone);
  RecordingPrefetcher* plain = prefetcher.get();
  fixture.Store().RegisterCachePrefetcher(std::move(prefetcher));
  ASSERT_EQ(fixture.stage->prefetchers.size(), 1u);
  EXPECT_EQ(plain->GetContext(), nullptr);
  // The wrapper owns the prefetcher.
  fixture.stage->prefetchers.clear();
  EXPECT_TRUE(gone);
}

TEST(MetaStorePrefetchTest, WithoutAPrefetchingStageRegistrationsAreNotImplemented) {
  StoreChain chain;
  chain.store->Open();
  bool gone = false;
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>(
                [&] { chain.store->RegisterCachePrefetcher(std::make_unique<RecordingPrefetcher>(&gone)); }),
            "This operation is not implemented.");
  EXPECT_TRUE(gone);
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] {
              chain.store->RegisterRequestBuilder(
                  [](const std::vector<TupleRange>&, uint32_t) { return FetchRequest<TupleRange>(); });
            }),
            "This operation is not implemented.");
}

TEST(MetaStorePrefetchTest, TheRequestBuilderReachesTheStageWrapped) {
  PrefetchChain fixture;
  std::vector<std::string> seen;
  fixture.Store().RegisterRequestBuilder([&](const std::vector<TupleRange>& ranges, uint32_t figure) {
    for (const TupleRange& range : ranges) {
      seen.push_back(range.ToString() + " " + std::to_string(figure));
    }
    FetchRequest<TupleRange> request;
    request.kind = 1;
    request.range = ranges.back();
    return request;
  });
  ASSERT_TRUE(fixture.stage->builder);
  const FetchRequest<BoxedRange> request = fixture.stage->builder({Boxed(1, "a", "b"), Boxed(1, "c", "d")}, 9);
  EXPECT_EQ(seen, (std::vector<std::string>{Plain("a", "b").ToString() + " 9", Plain("c", "d").ToString() + " 9"}));
  EXPECT_EQ(request.kind, 1);
  EXPECT_EQ(request.range, Boxed(1, "c", "d"));
  EXPECT_EQ(fixture.stage->builder({Boxed(62, "a", "b")}, 9).kind, 0);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(MetaStorePrefetchTest, QueriesReachThePlainPrefetcherOnlyForTheApplicationIndex) {
  bool gone = false;
  auto wrapped = MetaStore::WrapCachePrefetcher(std::make_unique<RecordingPrefetcher>(&gone), nullptr);
  auto* plain = static_cast<RecordingPrefetcher*>(static_cast<BoxingWrappedPrefetcher&>(*wrapped).GetPrefetcher());

  StageQuery query(Boxed(1, "a", "m"), 4, 10, 2000);
  query.optionText1 = "dropped";
  wrapped->PrepareRequest(query);
  // The cache's own index (81) is not shown.
  wrapped->PrepareRequest(StageQuery(Boxed(81, "a", "m"), 4, 10, 2000));
  EXPECT_EQ(plain->calls, std::vector<std::string>{"request " + Plain("a", "m").ToString() + " 4 10 2000 1"});
}

TEST(MetaStorePrefetchTest, ResponsesReachThePlainPrefetcherAsApplicationDataSetsInOrder) {
  bool gone = false;
  auto wrapped = MetaStore::WrapCachePrefetcher(std::make_unique<RecordingPrefetcher>(&gone), nullptr);
  auto* plain = static_cast<RecordingPrefetcher*>(static_cast<BoxingWrappedPrefetcher&>(*wrapped).GetPrefetcher());

  StageDataSet data;
  data.emplace_back(Boxed(1, "a", "z"), Entries(1, {"a", "b"}), T("resume"));
  data.back().SetRange(Boxed(1, "a", "b"));  // narrowed: what the set covers
  data.emplace_back(Boxed(62, "a", "z"), Entries(62, {"x"}), Tuple());
  data.emplace_back(Boxed(1, "m", "n"), Entries(1, {"m"}), Tuple());
  // Already read past its first entry: the prefetcher still reads it whole.
  data.back().GetIterator()->MoveFirst();
  data.back().GetIterator()->MoveNext();

  int clones = 0;
  wrapped->PostprocessResponse(PrefetchContext(std::make_unique<NumberContext>(5, &clones)), 7, data);
  const std::string a = T("a").ToString() + "=" + T("va").ToString() + ",";
  const std::string b = T("b").ToString() + "=" + T("vb").ToString() + ",";
  const std::string m = T("m").ToString() + "=" + T("vm").ToString() + ",";
  EXPECT_EQ(plain->calls, std::vector<std::string>{"response 5 7 " + Plain("a", "b").ToString() + "[" + a + b +
                                                   "]0 " + Plain("m", "n").ToString() + "[" + m + "]0"});
  EXPECT_EQ(clones, 1) << "the prefetcher gets a copy of the handle";
  // The response keeps its iterators, which were only viewed.
  ASSERT_NE(data[0].GetIterator(), nullptr);
  data[0].GetIterator()->MoveFirst();
  EXPECT_TRUE(data[0].GetIterator()->IsValid());
}

TEST(MetaStorePrefetchTest, APrefetcherThatOverridesNothingIgnoresBothCalls) {
  auto wrapped = MetaStore::WrapCachePrefetcher(std::make_unique<CachePrefetcher>(), nullptr);
  wrapped->PrepareRequest(StageQuery(Boxed(1, "a", "b"), kNoSnapshotId, 1, 1));
  StageDataSet data;
  data.emplace_back(Boxed(1, "a", "z"), Entries(1, {"a"}), Tuple());
  wrapped->PostprocessResponse(PrefetchContext(), 0, data);
  EXPECT_TRUE(data[0].GetIterator()->IsValid());
}

TEST(MetaStorePrefetchTest, ThePlainContextBoxesIntoTheApplicationIndex) {
  bool contextGone = false;
  bool gone = false;
  PrefetchChain fixture;
  fixture.stage->nextContext = std::make_unique<RecordingStageContext>(&contextGone);
  auto* stageContext = static_cast<RecordingStageContext*>(fixture.stage->nextContext.get());
  fixture.Store().Open();
  auto prefetcher = std::make_unique<RecordingPrefetcher>(&gone);
  CachePrefetcher* plain = prefetcher.get();
  fixture.Store().RegisterCachePrefetcher(std::move(prefetcher));
  CachePrefetcherContext* context = plain->GetContext();
  ASSERT_NE(context, nullptr);

  EXPECT_EQ(context->IsRangeCached(Plain("a", "c"), 3), 1u);
  EXPECT_EQ(context->IsRangeCached(Plain("b", "c"), 4), 0u);

  const KeyRangeQuery query(Plain("a", "z"), kNoSnapshotId, {25, 9000});
  auto entries = context->GetIterator(query);
  std::vector<std::string> keys;
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    keys.push_back(entries->GetKey().ToString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{T("a").ToString(), T("b").ToString()}));

  int clones = 0;
  context->Prefetch({Plain("d", "e"), Plain("a", "b")}, 8,
                    PrefetchContext(std::make_unique<NumberContext>(3, &clones)));
  context->Prefetch({}, 0, PrefetchContext());

  EXPECT_EQ(stageContext->calls,
            (std::vector<std::string>{
                "cached " + Boxed(1, "a", "c").ToString() + " 3",
                "cached " + Boxed(1, "b", "c").ToString() + " 4",
                "read " + Boxed(1, "a", "z").ToString() + " 25 1",
                "prefetch " + Boxed(1, "d", "e").ToString() + " " + Boxed(1, "a", "b").ToString() + " 8 3",
                "prefetch 0 -1",
            }));
}
