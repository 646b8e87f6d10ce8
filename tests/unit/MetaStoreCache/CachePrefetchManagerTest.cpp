// The prefetch manager's sending side against a real hub store on a real
// actor system: client fetches and their merging per range, request
// builders and derived-index ranges, procedure runs, background prefetches,
// the barrier tickets and the switch to offline.
#include "MetaStore/MetaStoreCache/CachePrefetchManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Actors/Barrier.h"
#include "Actors/CallAsync.h"
#include "Common/Exceptions.h"
#include "MetaStore/MetaStoreCache/CacheQueryFlags.h"
#include "ThrownBy.h"
#include "unit/MetaStoreCache/FetchTestSupport.h"

using FetchTest::App;
using FetchTest::AppRange;
using FetchTest::T;

namespace {

/// Records what the manager tells it; its context comes back with answers.
class RecordingPrefetcher final : public StageCachePrefetcher {
 public:
  explicit RecordingPrefetcher(std::vector<std::string>* journal) : journal_(journal) {}
  void PrepareRequest(const StageQuery& query) override { journal_->push_back("told " + query.range.ToString()); }
  void PostprocessResponse(PrefetchContext, uint32_t, const StageDataSet& data) override {
    journal_->push_back("answer " + std::to_string(data.size()));
  }

 private:
  std::vector<std::string>* journal_;
};

class CachePrefetchManagerTest : public FetchTest::ManagerFixture {
 protected:
  CachePrefetchManagerTest() { HubPut({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}); }

  /// A builder that turns every App range into the hub's "Range" procedure.
  static CachePrefetchManager::RequestBuilder RangeProcedureBuilder() {
    return [](const std::vector<BoxedRange>& ranges, uint32_t) {
      const BoxedRange& range = ranges.front();
      return FetchRequest<BoxedRange>{
          BoxedRange(), "Range",
          T(range.GetBegin().Unbox().Get(0).TextAsString(), range.GetEnd().Unbox().Get(0).TextAsString()), 2};
    };
  }
};

TEST_F(CachePrefetchManagerTest, AMissingRangeIsFetchedAppliedAndAnswered) {
  On([&] {
    auto future = Fetch(AppRange("a", "c"));
    ASSERT_NE(future, nullptr);
    EXPECT_EQ(manager_->GetStatistics().inFlight, 1u);
    EXPECT_EQ(barrier_->GetOpenCount(), 1u);
    RemoteStageProcResult result = Await(future);
    EXPECT_EQ(KeysOf(result), "a,b,c");
    EXPECT_EQ(result.secondValue.DataSize(), 0u);
    EXPECT_EQ(result.flag, 0);
    EXPECT_TRUE(registry_->IsRangeCached(AppRange("a", "c")));
    EXPECT_EQ(barrier_->GetOpenCount(), 0u);
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
  });
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"a", "b", "c"}));
  const CachePrefetchStatistics& stats = manager_->GetStatistics();
  EXPECT_EQ(stats.clientCompleted, 1u);
  EXPECT_EQ(stats.clientDataSets, 1u);
  EXPECT_EQ(stats.clientKeys, 3u);
  EXPECT_EQ(stats.inFlight, 0u);
  EXPECT_EQ(stats.clientFailed, 0u);
  EXPECT_EQ(stats.prefetchCompleted, 0u);
}

TEST_F(CachePrefetchManagerTest, OnlyEqualRangesJoinARequestInFlight) {
  struct Case {
    std::string name;
    std::vector<std::vector<BoxedRange>> fetches;  // each: first range decides
    uint64_t requests;
  };
  const std::vector<Case> cases = {
      {"same range twice", {{AppRange("a", "b")}, {AppRange("a", "b")}}, 1},
      {"overlapping", {{AppRange("a", "c")}, {AppRange("b", "d")}}, 2},
      {"inside", {{AppRange("a", "d")}, {AppRange("b", "c")}}, 2},
      // The further ranges of a joining call are not registered: a later
      // fetch of one of them needs its own request.
      {"further ranges", {{AppRange("a", "b")}, {AppRange("a", "b"), AppRange("d", "e")}, {AppRange("d", "e")}}, 2},
  };
  uint64_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    On([&] {
      std::vector<CachePrefetchManager::ResultFuture> futures;
      for (const std::vector<BoxedRange>& ranges : c.fetches) {
        std::unique_ptr<Query<RemoteStageProcResult>> query = std::make_unique<Query<RemoteStageProcResult>>(
            CurrentActor()->GetSelf(), nullptr,
            Promise<RemoteStageProcResult>::Create(CurrentActor()->GetSelf().lock()));
        futures.push_back(query->GetFuture());
        EXPECT_TRUE(manager_->FetchRequestSent(std::vector<BoxedRange>(ranges), std::move(query), 0));
      }
      EXPECT_EQ(manager_->GetOutstandingCount(), c.requests);
      for (const auto& future : futures) {
        Await(future);
      }
    });
    EXPECT_EQ(manager_->GetStatistics().clientCompleted - before, c.requests);
    before = manager_->GetStatistics().clientCompleted;
  }
}

TEST_F(CachePrefetchManagerTest, AJoinedWaiterIsAnsweredWithoutTheDataSets) {
  On([&] {
    auto first = Fetch(AppRange("a", "b"));
    auto second = Fetch(AppRange("a", "b"));
    ASSERT_NE(second, nullptr);
    RemoteStageProcResult one = Await(first);
    RemoteStageProcResult two = Await(second);
    // The creator drew cache time 100, the joiner asked at 0: the creator
    // is answered first and takes the data.
    EXPECT_EQ(KeysOf(one), "a,b");
    EXPECT_TRUE(two.results.empty());
    EXPECT_EQ(two.storeTime.current, one.storeTime.current);
  });
  EXPECT_EQ(clientSync_->appliedRanges.size(), 1u);
}

TEST_F(CachePrefetchManagerTest, DerivedIndexRangesAreFetchedOnlyThroughABuilder) {
  const BoxedRange timeIndex = BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex);
  On([&] {
    EXPECT_EQ(Fetch(timeIndex), nullptr);
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
    EXPECT_EQ(manager_->GetStatistics().inFlight, 0u);
    EXPECT_EQ(barrier_->GetOpenCount(), 0u);
  });
  // A builder that answers such ranges with a procedure: sent, but the range
  // is not registered, so a second fetch sends again.
  On([&] {
    manager_->RegisterRequestBuilder([](const std::vector<BoxedRange>& ranges, uint32_t figure) {
      EXPECT_EQ(figure, 0xFFFFFFFFu);
      if (ranges.front().GetBegin().GetIndexId() != BoxedIndex::SyncTimeIndex) {
        return FetchRequest<BoxedRange>{};
      }
      return FetchRequest<BoxedRange>{BoxedRange(), "Priority", Tuple(), 2};
    });
    auto first = Fetch(timeIndex);
    auto second = Fetch(timeIndex);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(manager_->GetOutstandingCount(), 2u);
    EXPECT_EQ(Await(first).value.ToString(), T("5").ToString());
    EXPECT_EQ(Await(second).value.ToString(), T("5").ToString());
  });
}

TEST_F(CachePrefetchManagerTest, TheFirstBuilderThatAcceptsMakesTheRequest) {
  std::vector<std::string> asked;
  On([&] {
    manager_->RegisterRequestBuilder([&asked](const std::vector<BoxedRange>&, uint32_t) {
      asked.push_back("declines");
      return FetchRequest<BoxedRange>{};
    });
    CachePrefetchManager::RequestBuilder procedure = RangeProcedureBuilder();
    manager_->RegisterRequestBuilder([&asked, procedure](const std::vector<BoxedRange>& ranges, uint32_t figure) {
      asked.push_back("procedure");
      return procedure(ranges, figure);
    });
    manager_->RegisterRequestBuilder([&asked](const std::vector<BoxedRange>& ranges, uint32_t) {
      asked.push_back("never asked");
      return FetchRequest<BoxedRange>{ranges.front(), "", Tuple(), 1};
    });
    RemoteStageProcResult result = Await(Fetch(AppRange("b", "d")));
    EXPECT_EQ(result.value.ToString(), T("range").ToString());
    EXPECT_EQ(KeysOf(result), "b,c,d");
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"declines", "procedure"}));
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(CachePrefetchManagerTest, ProcedureRunsAreNeverMerged) {
  On([&] {
    auto first = manager_->InvokeProc("Range", T("a", "b"));
    auto second = manager_->InvokeProc("Range", T("a", "b"));
    EXPECT_EQ(manager_->GetOutstandingCount(), 2u);
    RemoteStageProcResult one = Await(first);
    RemoteStageProcResult two = Await(second);
    EXPECT_EQ(KeysOf(one), "a,b");
    EXPECT_EQ(KeysOf(two), "a,b");
    EXPECT_EQ(one.value.ToString(), T("range").ToString());
  });
  EXPECT_EQ(manager_->GetStatistics().clientCompleted, 2u);
}

TEST_F(CachePrefetchManagerTest, PrefetchersAreToldOfFetchesUnlessTheQueryAsksNotTo) {
  std::vector<std::string> journal;
  On([&] {
    manager_->RegisterCachePrefetcher(std::make_unique<RecordingPrefetcher>(&journal));
    Await(Fetch(AppRange("a", "b")));
    StageQuery quiet(AppRange("c", "d"), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    quiet.fromKeyRangeQuery = 2;
    Await(manager_->FetchRange(quiet, 0));
    // Told also when nothing is sent.
    EXPECT_EQ(Fetch(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex)), nullptr);
  });
  EXPECT_EQ(journal,
            (std::vector<std::string>{"told " + AppRange("a", "b").ToString(), "answer 1", "answer 1",
                                      "told " + BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex).ToString()}));
}

TEST_F(CachePrefetchManagerTest, PrefetchesSkipWhatIsInFlightAndEqualRequests) {
  On([&] {
    std::unique_ptr<StagePrefetcherContext> context = manager_->CreatePrefetcherContext();
    auto client = Fetch(AppRange("a", "b"));
    // Everything in flight: nothing is sent.
    std::vector<BoxedRange> inFlight{AppRange("a", "b")};
    context->Prefetch(inFlight, 0, PrefetchContext());
    EXPECT_TRUE(inFlight.empty());
    EXPECT_EQ(manager_->GetOutstandingCount(), 1u);
    // The request is built from the ranges left: (d, e).
    std::vector<BoxedRange> some{AppRange("a", "b"), AppRange("d", "e")};
    context->Prefetch(some, 0, PrefetchContext());
    EXPECT_EQ(manager_->GetOutstandingCount(), 2u);
    // Equal to an outstanding request once built: nothing more.
    manager_->RegisterRequestBuilder([](const std::vector<BoxedRange>&, uint32_t) {
      return FetchRequest<BoxedRange>{AppRange("d", "e"), "", Tuple(), 1};
    });
    std::vector<BoxedRange> same{AppRange("c", "c")};
    context->Prefetch(same, 0, PrefetchContext());
    EXPECT_EQ(manager_->GetOutstandingCount(), 2u);
    Await(client);
    barrier_->Await();
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
  });
  const CachePrefetchStatistics& stats = manager_->GetStatistics();
  EXPECT_EQ(stats.prefetchCompleted, 1u);
  EXPECT_EQ(stats.prefetchKeys, 2u);
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"a", "b", "d", "e"}));
}

TEST_F(CachePrefetchManagerTest, ThePrefetcherContextReadsLocallyAndAsksTheRegistry) {
  On([&] {
    std::unique_ptr<StagePrefetcherContext> context = manager_->CreatePrefetcherContext();
    EXPECT_FALSE(context->IsRangeCached(AppRange("a", "c"), 0));
    Await(Fetch(AppRange("a", "c")));
    EXPECT_TRUE(context->IsRangeCached(AppRange("a", "b"), 0));
    EXPECT_FALSE(context->IsRangeCached(AppRange("a", "d"), 0));
    std::unique_ptr<StageIterator> local =
        context->GetIterator(StageQuery(AppRange("a", "z"), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    std::string keys;
    for (local->MoveFirst(); local->IsValid(); local->MoveNext()) {
      keys += local->GetKey().Unbox().Get(0).TextAsString();
    }
    EXPECT_EQ(keys, "abc");
  });
}

TEST_F(CachePrefetchManagerTest, TheBarrierWaitsForEveryFetchSentBeforeIt) {
  On([&] {
    auto first = Fetch(AppRange("a", "b"));
    auto second = manager_->InvokeProc("Range", T("c", "e"));
    EXPECT_EQ(barrier_->GetOpenCount(), 2u);
    barrier_->Await();
    EXPECT_TRUE(first->IsReady());
    EXPECT_TRUE(second->IsReady());
    EXPECT_EQ(barrier_->GetOpenCount(), 0u);
    Await(first);
    Await(second);
    // Nothing outstanding: at once.
    barrier_->Await();
  });
}

TEST_F(CachePrefetchManagerTest, GoingOfflineWaitsForTheOutstandingRequests) {
  On([&] {
    // Nothing outstanding: at once, and back online at once.
    manager_->SetOnline(false);
    EXPECT_FALSE(manager_->IsOnline());
    manager_->SetOnline(true);
    auto fetch = Fetch(AppRange("a", "e"));
    auto procedure = manager_->InvokeProc("Priority", Tuple());
    manager_->SetOnline(false);
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
    EXPECT_TRUE(fetch->IsReady());
    EXPECT_TRUE(procedure->IsReady());
    Await(fetch);
    Await(procedure);
  });
}

TEST_F(CachePrefetchManagerTest, WithoutAHubConnectionTheCallerGetsTheError) {
  On([&] {
    manager_->SetSyncStore(nullptr);
    EXPECT_EQ(ThrownBy<InvalidStateException>([&] { Fetch(AppRange("a", "b")); }).message,
              "No connection to the hub");
    // Nothing stays behind: the range is free, the ticket released.
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
    EXPECT_EQ(barrier_->GetOpenCount(), 0u);
    EXPECT_EQ(manager_->GetStatistics().inFlight, 0u);
    manager_->SetSyncStore(edge_->adapter);
    EXPECT_EQ(KeysOf(*std::make_unique<RemoteStageProcResult>(Await(Fetch(AppRange("a", "b"))))), "a,b");
  });
}

TEST_F(CachePrefetchManagerTest, ThePrefetcherContextMarksItsReadsAsLocal) {
  /// Forwards to the accessor below the cache and keeps the flags it saw.
  class FlagsSeen final : public StageAccessor {
   public:
    explicit FlagsSeen(StageAccessor* below) : below_(below) {}
    std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override {
      flags.push_back(query.fromKeyRangeQuery);
      return below_->GetIterator(query);
    }
    std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override {
      return below_->GetReverseIterator(query);
    }
    std::vector<uint64_t> flags;

   private:
    StageAccessor* below_;
  };
  On([&] {
    FlagsSeen seen(FindStage<StageAccessor>(clientIndex_.get()));
    CachePrefetchManagerParams params = Params(&seen);
    CachePrefetchManager local(params);
    std::unique_ptr<StagePrefetcherContext> context = local.CreatePrefetcherContext();
    StageQuery query(AppRange("a", "z"), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    query.fromKeyRangeQuery = 8;
    context->GetIterator(query);
    EXPECT_EQ(seen.flags, std::vector<uint64_t>{8 | CacheQueryFlags::kLocalOnly});
  });
}

}  // namespace
