// The answer side of the prefetch manager against a real hub store: answers
// that come in parts and the time limit (driven by a manual clock and the
// debug condition), the order in which waiters are answered, failures of
// the call, of the apply and of prefetchers, and closing with work
// outstanding.
#include "MetaStore/MetaStoreCache/CachePrefetchManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Actors/Barrier.h"
#include "Actors/CallAsync.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/MetaStoreCache/FetchTestSupport.h"

using FetchTest::App;
using FetchTest::AppRange;
using FetchTest::T;

namespace {

// In the mailbox band of the hub's answers (priority 10), which is served in
// arrival order.
constexpr MessagePriority kBeforeAnswers = 20;

class FetchCompletionTest : public FetchTest::ManagerFixture {
 protected:
  FetchCompletionTest() { HubPut({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}); }

  /// Queues `work` as a later call of the client actor, at `priority`.
  void Queue(std::function<void()> work, MessagePriority priority = 0) {
    static_cast<void>(
        MakeQueryCall(*CurrentActor(), priority, client_, &callable_test::Runner::Run, std::move(work)));
  }
  /// The message of what awaiting the future throws, of type E.
  template <typename E>
  std::string FailureOf(const CachePrefetchManager::ResultFuture& future) {
    return ThrownBy<E>([&] { Await(future); }).message;
  }
};

TEST_F(FetchCompletionTest, APartialClientAnswerIsContinuedUntilTheLastPart) {
  On([&] {
    manager_->SetBatchSize(1);  // two entries per part
    manager_->SetFrontendTimeout(1000);
    auto first = Fetch(AppRange("a", "e"));
    auto joined = Fetch(AppRange("a", "e"));
    // Exactly at the limit is still within it.
    clock_->AdvanceMs(1000);
    RemoteStageProcResult answer = Await(first);
    // The waiters are answered with the last part only after it came.
    EXPECT_EQ(KeysOf(answer), "d,e");
    EXPECT_EQ(answer.secondValue.DataSize(), 0u);
    EXPECT_TRUE(Await(joined).results.empty());
    EXPECT_TRUE(registry_->IsRangeCached(AppRange("a", "e")));
    EXPECT_EQ(barrier_->GetOpenCount(), 0u);
  });
  EXPECT_EQ(clientSync_->appliedRanges.size(), 4u);
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  const CachePrefetchStatistics& stats = manager_->GetStatistics();
  EXPECT_EQ(stats.clientCompleted, 4u);
  EXPECT_EQ(stats.clientDataSets, 4u);
  EXPECT_EQ(stats.clientKeys, 8u);  // each later part repeats the key it went on from
  EXPECT_EQ(stats.inFlight, 0u);
  EXPECT_EQ(stats.clientFailed, 0u);
}

TEST_F(FetchCompletionTest, ThePartsKeepTheBarrierTicketUntilTheLast) {
  On([&] {
    manager_->SetBatchSize(1);
    auto fetch = Fetch(AppRange("a", "e"));
    EXPECT_EQ(barrier_->GetOpenCount(), 1u);
    barrier_->Await();
    EXPECT_TRUE(fetch->IsReady());
    EXPECT_EQ(clientSync_->appliedRanges.size(), 4u);
    Await(fetch);
  });
}

TEST_F(FetchCompletionTest, APartialAnswerPastTheTimeLimitFailsEveryWaiter) {
  struct Case {
    std::string name;
    int64_t advanceMs;
    bool forced;
  };
  DebugPointManager::Enable();
  std::shared_ptr<DebugPointControl> debug = DebugPointManager::Instance().GetControl();
  for (const Case& c : {Case{"past the limit", 1001, false}, Case{"forced", 0, true}}) {
    SCOPED_TRACE(c.name);
    LogCapture log("MetaStore.Fetcher");
    const uint64_t failedBefore = manager_->GetStatistics().clientFailed;
    const size_t appliedBefore = clientSync_->appliedRanges.size();
    if (c.forced) {
      debug->SetCondition("MetaStore.ForceCacheFetchTimeout", 1);
    }
    On([&] {
      manager_->SetBatchSize(1);
      manager_->SetFrontendTimeout(1000);
      auto first = Fetch(AppRange("a", "e"));
      auto joined = Fetch(AppRange("a", "e"));
      clock_->AdvanceMs(c.advanceMs);
      EXPECT_EQ(FailureOf<TimeoutException>(first), "Fetching all partial request timed out");
      EXPECT_EQ(FailureOf<TimeoutException>(joined), "Fetching all partial request timed out");
      EXPECT_EQ(barrier_->GetOpenCount(), 0u);
      EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
    });
    // The first part was applied, nothing after it was asked for.
    EXPECT_EQ(clientSync_->appliedRanges.size(), appliedBefore + 1);
    EXPECT_EQ(manager_->GetStatistics().clientFailed, failedBefore + 1);
    EXPECT_EQ(log.Count(4, "FetchRequest timeout: " + AppRange("a", "e").ToString()), 1) << log.Joined();
  }
  debug->ResetCondition("MetaStore.ForceCacheFetchTimeout");
}

TEST_F(FetchCompletionTest, APartialPrefetchCompletesAndAJoinedReaderIsAskedAgain) {
  On([&] {
    manager_->SetBatchSize(1);
    std::unique_ptr<StagePrefetcherContext> context = manager_->CreatePrefetcherContext();
    std::vector<BoxedRange> ranges{AppRange("a", "e")};
    context->Prefetch(ranges, 0, PrefetchContext());
    auto reader = Fetch(AppRange("a", "e"), 7);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(manager_->GetOutstandingCount(), 1u);  // joined the prefetch
    // The prefetch ends after its first part; the reader's range is not
    // cached yet, so it is fetched again, this time whole.
    RemoteStageProcResult answer = Await(reader);
    EXPECT_EQ(KeysOf(answer), "d,e");
    EXPECT_TRUE(registry_->IsRangeCached(AppRange("a", "e")));
  });
  const CachePrefetchStatistics& stats = manager_->GetStatistics();
  EXPECT_EQ(stats.prefetchCompleted, 1u);
  EXPECT_EQ(stats.prefetchDataSets, 1u);
  EXPECT_EQ(stats.clientCompleted, 4u);
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(FetchCompletionTest, AClientAnswerThatDoesNotCoverTheRangeEndsTheFetchInsteadOfAskingAgain) {
  // The request builder asks the hub for other records than the reader's,
  // as the parent builder asks for the parent's listing when a reader wants
  // the records of a link's id, which no node has. Asking again would
  // bring the same answer for ever; from the third request on the builder
  // asks for the reader's own range, so that a fetch that keeps asking ends.
  int requests = 0;
  On([&] {
    manager_->RegisterRequestBuilder([&requests](const std::vector<BoxedRange>& ranges, uint32_t) {
      ++requests;
      const BoxedRange asked = requests < 3 ? AppRange("a", "b") : ranges.front();
      return FetchRequest<BoxedRange>{asked, "", Tuple(), 1};
    });
    auto reader = Fetch(AppRange("x", "y"));
    auto joined = Fetch(AppRange("x", "y"));
    ASSERT_NE(reader, nullptr);
    RemoteStageProcResult answer = Await(reader);
    EXPECT_EQ(KeysOf(answer), "a,b");
    EXPECT_TRUE(Await(joined).results.empty());
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
    EXPECT_EQ(barrier_->GetOpenCount(), 0u);
    EXPECT_TRUE(registry_->IsRangeCached(AppRange("a", "b")));
    EXPECT_FALSE(registry_->IsRangeCached(AppRange("x", "y")));
  });
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(manager_->GetStatistics().clientCompleted, 1u);
}

TEST_F(FetchCompletionTest, WaitersAreAnsweredHighestCacheTimeFirst) {
  std::vector<std::string> order;
  std::vector<std::string> keys(3);
  On([&] {
    // The first waiter draws the manager's current cache time (100).
    std::vector<std::pair<std::string, CachePrefetchManager::ResultFuture>> waiters = {
        {"creator", Fetch(AppRange("a", "c"), 0)},
        {"low", Fetch(AppRange("a", "c"), 50)},
        {"high", Fetch(AppRange("a", "c"), 500)},
    };
    for (auto& [name, future] : waiters) {
      future->Then([&order, name = name](FutureMessage*) { order.push_back(name); });
    }
    for (size_t i = 0; i < waiters.size(); ++i) {
      RemoteStageProcResult answer = Await(waiters[i].second);
      keys[i] = KeysOf(answer);
    }
  });
  EXPECT_EQ(order, (std::vector<std::string>{"high", "creator", "low"}));
  // Only the first answered takes the data sets.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "", "a,b,c"}));
}

TEST_F(FetchCompletionTest, AProcedureWaiterIsAnsweredHoweverTheRegistryLooks) {
  // Nothing is registered as cached by this applier.
  clientSync_->applied = nullptr;
  On([&] {
    RemoteStageProcResult answer = Await(manager_->InvokeProc("Range", T("a", "c")));
    EXPECT_EQ(KeysOf(answer), "a,b,c");
    EXPECT_FALSE(registry_->IsRangeCached(AppRange("a", "c")));
  });
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FetchCompletionTest, AReaderThatCannotBeAskedAgainGetsAnEmptyAnswer) {
  // The prefetch answer is applied but its range never registered; the
  // joined reader's range then lies where nothing may be fetched.
  clientSync_->applied = nullptr;
  const BoxedRange timeIndex = BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex);
  On([&] {
    manager_->RegisterRequestBuilder([](const std::vector<BoxedRange>&, uint32_t) {
      return FetchRequest<BoxedRange>{AppRange("a", "b"), "", Tuple(), 1};
    });
    std::unique_ptr<StagePrefetcherContext> context = manager_->CreatePrefetcherContext();
    std::vector<BoxedRange> ranges{timeIndex};
    context->Prefetch(ranges, 0, PrefetchContext());
    auto query = std::make_unique<Query<RemoteStageProcResult>>(
        CurrentActor()->GetSelf(), nullptr,
        Promise<RemoteStageProcResult>::Create(CurrentActor()->GetSelf().lock()));
    auto reader = query->GetFuture();
    ASSERT_TRUE(manager_->FetchRequestSent({timeIndex}, std::move(query), 0));
    RemoteStageProcResult answer = Await(reader);
    EXPECT_TRUE(answer.results.empty());
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
  });
}

TEST_F(FetchCompletionTest, AFailingPrefetcherIsLoggedAndTheWaitersStillAnswered) {
  class Throwing final : public StageCachePrefetcher {
   public:
    void PrepareRequest(const StageQuery&) override {}
    void PostprocessResponse(PrefetchContext, uint32_t, const StageDataSet&) override {
      throw std::runtime_error("prefetcher broke");
    }
  };
  class Counting final : public StageCachePrefetcher {
   public:
    explicit Counting(int* calls) : calls_(calls) {}
    void PrepareRequest(const StageQuery&) override {}
    void PostprocessResponse(PrefetchContext, uint32_t, const StageDataSet&) override { ++*calls_; }

   private:
    int* calls_;
  };
  LogCapture log("MetaStore.Fetcher");
  int later = 0;
  On([&] {
    manager_->RegisterCachePrefetcher(std::make_unique<Throwing>());
    manager_->RegisterCachePrefetcher(std::make_unique<Counting>(&later));
    RemoteStageProcResult answer = Await(Fetch(AppRange("a", "b")));
    EXPECT_EQ(KeysOf(answer), "a,b");
  });
  EXPECT_EQ(later, 0);
  EXPECT_EQ(log.Count(3, "Failed to apply postprocess on response! Reason: *** "), 1) << log.Joined();
  EXPECT_EQ(log.Count(3, "prefetcher broke"), 1) << log.Joined();
}

TEST_F(FetchCompletionTest, AFailedApplyFailsEveryWaiterWithItsError) {
  LogCapture log("MetaStore.Fetcher");
  // Spanning two indices: the hub hands it out, the client's apply refuses.
  const BoxedRange twoIndices(App("a"), BoxedKey(BoxedIndex::SnapView, T("z")));
  On([&] {
    auto first = Fetch(twoIndices);
    auto joined = Fetch(twoIndices);
    EXPECT_EQ(FailureOf<InternalErrorException>(first), "Invalid range");
    EXPECT_EQ(FailureOf<InternalErrorException>(joined), "Invalid range");
    EXPECT_EQ(barrier_->GetOpenCount(), 0u);
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
    // The range is free again.
    auto again = Fetch(twoIndices);
    EXPECT_EQ(manager_->GetOutstandingCount(), 1u);
    EXPECT_EQ(FailureOf<InternalErrorException>(again), "Invalid range");
  });
  EXPECT_EQ(log.Count(3, "Failed to apply response"), 2) << log.Joined();
  EXPECT_EQ(manager_->GetStatistics().clientCompleted, 2u);
}

TEST_F(FetchCompletionTest, AFailedCallFailsEveryWaiterAndFreesTheTicket) {
  StopHub();
  On([&] {
    auto first = Fetch(AppRange("a", "b"));
    auto joined = Fetch(AppRange("a", "b"));
    auto procedure = manager_->InvokeProc("Range", T("a", "b"));
    barrier_->Await();
    EXPECT_THROW(Await(first), ActorStoppedException);
    EXPECT_THROW(Await(joined), ActorStoppedException);
    EXPECT_THROW(Await(procedure), ActorStoppedException);
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
  });
  const CachePrefetchStatistics& stats = manager_->GetStatistics();
  EXPECT_EQ(stats.clientFailed, 2u);
  EXPECT_EQ(stats.inFlight, 0u);
  EXPECT_EQ(stats.clientCompleted, 0u);
}

TEST_F(FetchCompletionTest, ClosingCancelsWaitersTheBarrierAndTheDrain) {
  std::string barrierOutcome;
  On([&] {
    auto done = std::make_shared<ActorEvent>(false);
    // Queued before anything is sent, so in the band of the answers they run
    // first: one call parks on the barrier, the next closes.
    Queue(
        [&, done] {
          try {
            barrier_->Await();
            barrierOutcome = "released";
          } catch (const ActorStoppedException&) {
            barrierOutcome = "stopped";
          }
          done->Set();
        },
        kBeforeAnswers);
    Queue(
        [&] {
          live_->SetClosed();
          manager_->Close();
        },
        kBeforeAnswers);
    auto first = Fetch(AppRange("a", "b"));
    auto joined = Fetch(AppRange("a", "b"));
    auto procedure = manager_->InvokeProc("Range", T("c", "d"));
    manager_->SetOnline(false);  // woken by the close
    EXPECT_EQ(FailureOf<OperationCancelledException>(first), "Operation cancelled");
    EXPECT_EQ(FailureOf<OperationCancelledException>(joined), "Operation cancelled");
    EXPECT_EQ(FailureOf<OperationCancelledException>(procedure), "Operation cancelled");
    done->Await();
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
  });
  EXPECT_EQ(barrierOutcome, "stopped");
  // The answers that came after the close were dropped.
  EXPECT_TRUE(clientSync_->appliedRanges.empty());
}

TEST_F(FetchCompletionTest, APrefetchApplyStopsQuietlyWhenTheStageClosesBetweenDataSets) {
  LogCapture log("MetaStore.Fetcher");
  On([&] {
    manager_->RegisterRequestBuilder([](const std::vector<BoxedRange>&, uint32_t) {
      return FetchRequest<BoxedRange>{BoxedRange(), "Two", T("a", "b", "d", "e"), 2};
    });
    // The first data set applied queues the close, which runs while the
    // prefetch yields before the second; the stage then frees the manager.
    clientSync_->applied = [this](const BoxedRange&) {
      Queue([this] {
        live_->SetClosed();
        manager_->Close();
        manager_.reset();
      });
    };
    std::unique_ptr<StagePrefetcherContext> context = manager_->CreatePrefetcherContext();
    std::vector<BoxedRange> ranges{AppRange("a", "e")};
    context->Prefetch(ranges, 0, PrefetchContext());
    context.reset();
    manager_->SetOnline(false);  // until the close
  });
  EXPECT_EQ(manager_, nullptr);
  EXPECT_EQ(clientSync_->appliedRanges.size(), 1u);
  EXPECT_EQ(log.Count("Failed to apply response"), 0) << log.Joined();
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FetchCompletionTest, ConflictsFoundByTheApplyAreFlaggedInTheAnswer) {
  HubPut({{"k", "conflict"}});
  LogCapture log("MetaStore.Fetcher");
  On([&] {
    EXPECT_EQ(Await(Fetch(AppRange("a", "b"))).flag, 0);
    EXPECT_EQ(Await(Fetch(AppRange("j", "l"))).flag, 1);
  });
  EXPECT_EQ(log.Count(7, "Response applied with conflicts"), 1) << log.Joined();
}

TEST_F(FetchCompletionTest, ACancelledApplyOfALiveStageFailsItsWaiters) {
  // Left outstanding, the waiters and whoever awaits the barrier would wait
  // for ever.
  HubPut({{"k", "cancel"}});
  LogCapture log("MetaStore.Fetcher");
  On([&] {
    auto fetch = Fetch(AppRange("j", "l"));
    EXPECT_EQ(FailureOf<OperationCancelledException>(fetch), "Operation cancelled");
    barrier_->Await();
    EXPECT_EQ(manager_->GetOutstandingCount(), 0u);
  });
  EXPECT_EQ(log.Count(7, "Failed to apply response"), 1) << log.Joined();
  EXPECT_EQ(log.Count(3, "Failed to apply response"), 0) << log.Joined();
}

TEST_F(FetchCompletionTest, WhileStaleOnlyACompletelyFetchedRangeIsCachedAnew) {
  On([&] {
    cacheTime_.staleTime = true;
    Await(Fetch(AppRange("a", "b")));
    // Registered at one cache time by the applier, then given the next.
    const uint64_t registered = cacheTime_.GetCacheTime() - 2;
    EXPECT_EQ(registry_->GetRangeCacheTime(AppRange("a", "b")), registered + 1);
    // A part that ends early keeps the time it was registered with.
    manager_->SetBatchSize(1);
    manager_->RegisterRequestBuilder([](const std::vector<BoxedRange>& ranges, uint32_t) {
      return FetchRequest<BoxedRange>{ranges.front(), "", Tuple(), 1};
    });
    std::unique_ptr<StagePrefetcherContext> context = manager_->CreatePrefetcherContext();
    std::vector<BoxedRange> ranges{AppRange("c", "e")};
    const uint64_t before = cacheTime_.GetCacheTime();
    context->Prefetch(ranges, 0, PrefetchContext());
    barrier_->Await();
    EXPECT_EQ(registry_->GetRangeCacheTime(AppRange("c", "d")), before);
    EXPECT_EQ(cacheTime_.GetCacheTime(), before + 1);
  });
}

TEST_F(FetchCompletionTest, PrefetchersSeeACopyOfTheirContextWithTheAnswer) {
  struct Marker final : PrefetchContextData {
    explicit Marker(std::string text) : text(std::move(text)) {}
    std::unique_ptr<PrefetchContextData> Clone() const override { return std::make_unique<Marker>(text); }
    std::string text;
  };
  class Reading final : public StageCachePrefetcher {
   public:
    explicit Reading(std::vector<std::string>* seen) : seen_(seen) {}
    void PrepareRequest(const StageQuery&) override {}
    void PostprocessResponse(PrefetchContext context, uint32_t figure, const StageDataSet& data) override {
      auto* marker = dynamic_cast<Marker*>(context.Get());
      seen_->push_back((marker != nullptr ? marker->text : std::string("none")) + " " + std::to_string(figure) +
                       " " + std::to_string(data.size()));
    }

   private:
    std::vector<std::string>* seen_;
  };
  std::vector<std::string> seen;
  On([&] {
    manager_->RegisterCachePrefetcher(std::make_unique<Reading>(&seen));
    std::unique_ptr<StagePrefetcherContext> context = manager_->CreatePrefetcherContext();
    std::vector<BoxedRange> ranges{AppRange("a", "b")};
    context->Prefetch(ranges, 0, PrefetchContext(std::make_unique<Marker>("mine")));
    barrier_->Await();
    // A reader's fetch carries no context.
    Await(Fetch(AppRange("c", "d")));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"mine 4294967295 1", "none 4294967295 1"}));
}

}  // namespace
