// Remote requests of the cache against a real hub store on a real actor
// system: what a fetch and a procedure call send, how their answers and
// failures come back to the owner on the client actor, the continuation of
// a partial answer, and what a closed cache stage stops.
#include "MetaStore/MetaStoreCache/RemoteRequest.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Logger.h>

#include "Actors/ActorEvent.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/MetaStoreCache/FetchTestSupport.h"

using FetchTest::App;
using FetchTest::AppRange;
using FetchTest::T;

namespace {

/// The owner of the requests: records each completion and failure as a
/// text and wakes the test's call waiting on the client actor.
class RecordingOwner final : public CachePrefetchManagerInternal {
 public:
  void FetchRequestCompleted(RemoteRequest* request) override {
    std::string text = "completed " + std::to_string(request->GetDataSets().size());
    for (FetchResult& data : request->GetDataSets()) {
      text += " " + data.GetRange().ToString() + "=";
      StageIterator* entries = data.GetIterator();
      for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
        text += entries->GetKey().Unbox().Get(0).TextAsString();
      }
    }
    if (request->GetResultTuple().DataSize() != 0) {
      text += " result " + request->GetResultTuple().ToString();
    }
    if (request->GetNextCursor().DataSize() != 0) {
      text += " cursor " + request->GetNextCursor().ToString();
    }
    Record(text);
    if (throwOnComplete) {
      std::rethrow_exception(throwOnComplete);
    }
  }
  void FetchRequestFailed(RemoteRequest*, const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      Record(std::string("failed ") + GetOriginalExceptionMessage(e));
    }
  }

  /// Parks the calling call of the client actor until `count` events came.
  void AwaitEvents(size_t count) {
    while (events.size() < count) {
      if (released) {
        std::rethrow_exception(released);
      }
      event = std::make_unique<ActorEvent>(false);
      event->Await();
    }
  }
  /// Fails the waits of AwaitEvents from now on, the one parked too: how the
  /// fixture ends a call whose events never came.
  void Release() {
    released = ORVIK_MAKE_EXCEPTION_PTR(OperationCancelledException("Operation cancelled"));
    if (event) {
      event->Fail(released);
    }
  }

  std::vector<std::string> events;
  std::exception_ptr throwOnComplete;

 private:
  void Record(const std::string& text) {
    events.push_back(text);
    if (event) {
      event->Set();
    }
  }

  std::unique_ptr<ActorEvent> event;
  std::exception_ptr released;
};

class RemoteRequestTest : public FetchTest::FetchFixture {
 protected:
  std::unique_ptr<RemoteRequest> Make(PrefetchRequestKind type, FetchRequest<BoxedRange> request,
                                      uint64_t batchSize = UINT64_MAX,
                                      std::shared_ptr<const LiveState> live = std::make_shared<LiveState>()) {
    return std::make_unique<RemoteRequest>(parent_, &owner_, edge_->adapter, type, std::move(request), batchSize,
                                           std::move(live), PrefetchContext());
  }
  static FetchRequest<BoxedRange> Range(const std::string& begin, const std::string& end) {
    return FetchRequest<BoxedRange>{AppRange(begin, end), "", Tuple(), 1};
  }
  static FetchRequest<BoxedRange> Proc(const std::string& name, Tuple parameters) {
    return FetchRequest<BoxedRange>{BoxedRange(), name, std::move(parameters), 2};
  }

  void ReleaseWaits() override { owner_.Release(); }

  RecordingOwner owner_;
};

TEST_F(RemoteRequestTest, AFetchBringsTheRangeFromTheHubStore) {
  HubPut({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"x", "9"}});
  On([&] {
    auto request = Make(PrefetchRequestKind::ClientRequest, Range("a", "c"));
    request->Send(Version(0, 0));
    owner_.AwaitEvents(1);
    EXPECT_EQ(request->GetSendCount(), 1u);
    EXPECT_GT(request->GetSendTime(), 0);
    EXPECT_FALSE(request->HasConflict());
  });
  EXPECT_EQ(owner_.events, std::vector<std::string>{"completed 1 " + AppRange("a", "c").ToString() + "=abc"});
}

TEST_F(RemoteRequestTest, ClientCallsGoOutAtFiveAndPrefetchesAtMinusFive) {
  struct Case {
    PrefetchRequestKind type;
    std::string priority;
  };
  for (const Case& c :
       {Case{PrefetchRequestKind::ClientRequest, "5"}, Case{PrefetchRequestKind::PrefetchRequest, "-5"}}) {
    SCOPED_TRACE(c.priority);
    owner_.events.clear();
    On([&] {
      auto request = Make(c.type, Proc("Priority", Tuple()));
      request->Send(Version(0, 0));
      owner_.AwaitEvents(1);
    });
    EXPECT_EQ(owner_.events, std::vector<std::string>{"completed 0 result " + T(c.priority).ToString()});
  }
}

TEST_F(RemoteRequestTest, APartialAnswerIsContinuedByTheNextPartFromItsCursor) {
  HubPut({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  On([&] {
    // One byte: every answer stops after two entries, the last of which the
    // next part starts from again.
    auto first = Make(PrefetchRequestKind::ClientRequest, Range("a", "d"), 1);
    first->Send(Version(0, 0));
    owner_.AwaitEvents(1);
    ASSERT_EQ(first->GetNextCursor().ToString(), App("b").GetBoxedTuple().ToString());
    auto second = std::make_unique<RemoteRequest>(*first, first->GetNextCursor());
    EXPECT_EQ(second->GetSendCount(), 1u);
    EXPECT_EQ(second->GetCursor().ToString(), App("b").GetBoxedTuple().ToString());
    EXPECT_EQ(second->GetRequestType(), PrefetchRequestKind::ClientRequest);
    EXPECT_TRUE(second->GetDataSets().empty());
    EXPECT_EQ(second->GetSendTime(), 0);
    second->Send(Version(0, 0));
    owner_.AwaitEvents(2);
    EXPECT_EQ(second->GetSendCount(), 2u);
    auto third = std::make_unique<RemoteRequest>(*second, second->GetNextCursor());
    third->Send(Version(0, 0));
    owner_.AwaitEvents(3);
    EXPECT_EQ(third->GetSendCount(), 3u);
  });
  ASSERT_EQ(owner_.events.size(), 3u);
  EXPECT_EQ(owner_.events[0],
            "completed 1 " + AppRange("a", "b").ToString() + "=ab cursor " + App("b").GetBoxedTuple().ToString());
  // Each later part covers from its cursor on; the last one ends the range
  // and has no cursor.
  EXPECT_EQ(owner_.events[1],
            "completed 1 " + AppRange("b", "c").ToString() + "=bc cursor " + App("c").GetBoxedTuple().ToString());
  EXPECT_EQ(owner_.events[2], "completed 1 " + AppRange("c", "d").ToString() + "=cd");
}

TEST_F(RemoteRequestTest, AProcedureAnswerCarriesItsResultDataSetsAndCursor) {
  HubPut({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  On([&] {
    auto whole = Make(PrefetchRequestKind::ClientRequest, Proc("Range", T("a", "c")));
    whole->Send(Version(0, 0));
    owner_.AwaitEvents(1);
    auto cut = Make(PrefetchRequestKind::ClientRequest, Proc("Range", T("a", "c")), 1);
    cut->Send(Version(0, 0));
    owner_.AwaitEvents(2);
    // The procedure reads its cursor from the next part's second argument.
    auto rest = std::make_unique<RemoteRequest>(*cut, cut->GetNextCursor());
    rest->Send(Version(0, 0));
    owner_.AwaitEvents(3);
  });
  ASSERT_EQ(owner_.events.size(), 3u);
  const std::string result = " result " + T("range").ToString();
  EXPECT_EQ(owner_.events[0], "completed 1 " + AppRange("a", "c").ToString() + "=abc" + result);
  EXPECT_EQ(owner_.events[1].rfind("completed 1 ", 0), 0u) << owner_.events[1];
  EXPECT_NE(owner_.events[1].find("=ab" + result + " cursor " + T("b").ToString()), std::string::npos)
      << owner_.events[1];
  EXPECT_NE(owner_.events[2].find("=bc" + result), std::string::npos) << owner_.events[2];
}

TEST_F(RemoteRequestTest, AProcedureWithoutDataSetsIsTracedAndStillCompletes) {
  LogCapture log("MetaStore");
  const Logger traced(parent_, "Traced");
  traced.GetLogger().setLevel(8);
  On([&] {
    auto request =
        std::make_unique<RemoteRequest>(traced, &owner_, edge_->adapter, PrefetchRequestKind::ClientRequest,
                                        Proc("Priority", T("p")), UINT64_MAX, nullptr, PrefetchContext());
    request->Send(Version(0, 0));
    owner_.AwaitEvents(1);
  });
  EXPECT_EQ(owner_.events.size(), 1u);
  EXPECT_EQ(log.Count(8, "StoredProc Priority(" + T("p").ToString() + ") returned empty results!"), 1)
      << log.Joined();
  EXPECT_EQ(log.Count(8, "StoredProc response time: StoreTime(start="), 1) << log.Joined();
}

TEST_F(RemoteRequestTest, FailedCallsReachTheOwnerAsFailuresOnly) {
  On([&] {
    auto unknown = Make(PrefetchRequestKind::ClientRequest, Proc("NoSuchProcedure", Tuple()));
    unknown->Send(Version(0, 0));
    owner_.AwaitEvents(1);
  });
  StopHub();
  On([&] {
    auto fetch = Make(PrefetchRequestKind::PrefetchRequest, Range("a", "b"));
    fetch->Send(Version(0, 0));
    owner_.AwaitEvents(2);
  });
  ASSERT_EQ(owner_.events.size(), 2u);
  EXPECT_EQ(owner_.events[0], "failed Stored procedure does not exist");
  EXPECT_EQ(owner_.events[1].rfind("failed ", 0), 0u) << owner_.events[1];
}

TEST_F(RemoteRequestTest, AnOwnerCancellationIsDroppedOtherErrorsLeave) {
  owner_.throwOnComplete = ORVIK_MAKE_EXCEPTION_PTR(OperationCancelledException("Operation cancelled"));
  On([&] {
    auto request = Make(PrefetchRequestKind::ClientRequest, Range("a", "b"));
    request->Send(Version(0, 0));
    owner_.AwaitEvents(1);
    // Nothing came out of the completion: a later request still completes.
    owner_.throwOnComplete = nullptr;
    auto next = Make(PrefetchRequestKind::ClientRequest, Range("a", "b"));
    next->Send(Version(0, 0));
    owner_.AwaitEvents(2);
  });
  EXPECT_EQ(owner_.events.size(), 2u);
}

TEST_F(RemoteRequestTest, AnswersAfterTheStageClosedAreDropped) {
  HubPut({{"a", "1"}});
  On([&] {
    auto closed = std::make_shared<LiveState>();
    auto late = Make(PrefetchRequestKind::ClientRequest, Range("a", "a"), UINT64_MAX, closed);
    auto kept = Make(PrefetchRequestKind::ClientRequest, Range("a", "a"));
    late->Send(Version(0, 0));
    kept->Send(Version(0, 0));
    // The stage closes and frees the request before its answer arrives.
    closed->SetClosed();
    late.reset();
    owner_.AwaitEvents(1);
    // The hub answers in order: the dropped answer came before this one.
  });
  EXPECT_EQ(owner_.events, std::vector<std::string>{"completed 1 " + AppRange("a", "a").ToString() + "=a"});
}

TEST_F(RemoteRequestTest, ARequestOfNoKindSendsNothingButCountsTheSend) {
  On([&] {
    auto none = Make(PrefetchRequestKind::ClientRequest, FetchRequest<BoxedRange>{});
    none->Send(Version(0, 0));
    EXPECT_EQ(none->GetSendCount(), 1u);
    EXPECT_GT(none->GetSendTime(), 0);
    auto real = Make(PrefetchRequestKind::ClientRequest, Range("a", "a"));
    real->Send(Version(0, 0));
    owner_.AwaitEvents(1);
  });
  EXPECT_EQ(owner_.events, std::vector<std::string>{"completed 1 " + AppRange("a", "a").ToString() + "="});
}

TEST_F(RemoteRequestTest, YieldingLetsQueuedMessagesRunAndStopsAClosedPrefetch) {
  auto live = std::make_shared<LiveState>();
  std::vector<std::string> order;
  On([&] {
    auto prefetch = Make(PrefetchRequestKind::PrefetchRequest, Range("a", "b"), UINT64_MAX, live);
    // Queued behind this call: runs while the prefetch yields.
    static_cast<void>(MakeQueryCall(*CurrentActor(), 0, client_, &callable_test::Runner::Run,
                                    std::function<void()>([&] { order.push_back("queued"); })));
    prefetch->AwaitYield();
    order.push_back("resumed");
    static_cast<void>(MakeQueryCall(*CurrentActor(), 0, client_, &callable_test::Runner::Run,
                                    std::function<void()>([&] { live->SetClosed(); })));
    const Thrown thrown = ThrownBy<OperationCancelledException>([&] { prefetch->AwaitYield(); });
    EXPECT_EQ(thrown.message, "Operation cancelled");
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_NE(thrown.what.find("void RemoteRequest::AwaitYield()"), std::string::npos) << thrown.what;
    // Without a live state a request is never cancelled.
    auto unbound = Make(PrefetchRequestKind::PrefetchRequest, Range("a", "b"), UINT64_MAX, nullptr);
    EXPECT_NO_THROW(unbound->AwaitYield());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "resumed"}));
}

TEST_F(RemoteRequestTest, AClientRequestNeverYieldsAPrefetchNeedsAnActor) {
  // Outside any actor: the client request returns at once.
  auto client = Make(PrefetchRequestKind::ClientRequest, Range("a", "b"));
  EXPECT_NO_THROW(client->AwaitYield());
  auto prefetch = Make(PrefetchRequestKind::PrefetchRequest, Range("a", "b"));
  EXPECT_EQ(ThrownBy<InternalErrorException>([&] { prefetch->AwaitYield(); }).message,
            "Async/Await call outside the context of a resumable actor.");
}

}  // namespace
