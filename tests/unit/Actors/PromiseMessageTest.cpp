/*
 * Checks the path of an answer from callee back to caller. A Query carries a call together with a
 * promise; completing or failing it stores the outcome in the promise's future and, if there is a
 * sender, puts the promise into that sender's mailbox. Being ready and being delivered are
 * separate states, and Get awaits while either is missing. The tests dequeue mailboxes themselves,
 * and ScriptedHost replaces the await by a callback that sets the state a delivery would bring.
 * The last tests cover continuations, cancelling and the log line for a failure nobody took.
 */
#include "Actors/PromiseMessage.h"

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorHost.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Mailbox.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "ActorTestSupport.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"

namespace {

using actors_test::Calculator;
using actors_test::ManualDispatcher;
using actors_test::NumberMessage;

// Gives a query something to carry. No test here invokes the call, so its int result need not
// match the query's type; what counts is the priority.
std::unique_ptr<Message> AddCall(MessagePriority priority) {
  return std::make_unique<MethodCallMessage<Calculator, int, int, int>>(priority, &Calculator::Add, 1, 2);
}

// A host whose awaits are scripted by the test: AwaitAny counts the call and
// runs `onAwait`, standing in for the parked call and the promise's delivery.
class ScriptedHost : public ActorHost, public ResumableActorHostBase {
 public:
  ScriptedHost(Dispatcher* dispatcher, const std::string& name)
      : ActorHost(std::make_unique<ResumableActor>(), dispatcher, name, ActorRefWeak()) {}

  // Needs at least one future, as it takes the front one without a check. It returns that future
  // whether or not the callback made it ready, which lets a test end an await with no answer.
  FutureMessageRef AwaitAny(std::span<const FutureMessageRef> futures) override {
    ++awaits;
    awaited = futures.size();
    if (onAwait) {
      onAwait(*futures.front());
    }
    return futures.front();
  }
  void AwaitAll(std::span<const FutureMessageRef>) override {}
  void DeliverPromise(std::unique_ptr<Message>) override {}
  // Names this object as the host that awaits; an actor without such a host gets
  // InvalidStateException from Get.
  ResumableActorHostBase* GetResumableHost() override { return this; }

  // The cast holds because the constructor always gives the host a ResumableActor.
  ResumableActor& Caller() { return static_cast<ResumableActor&>(*GetActor()); }

  int awaits = 0;
  size_t awaited = 0;
  // Left empty, an await returns at once and changes nothing. A callback may also throw, as a
  // stopped actor's await would.
  std::function<void(FutureMessage&)> onAwait;
};

class PromiseMessageTest : public ::testing::Test {
 protected:
  // A host with a reference, as the factory would make them.
  template <typename Host = ActorHost>
  std::shared_ptr<Host> MakeHost(const std::string& name) {
    // The two host classes are built differently: a plain ActorHost is handed its actor, a
    // scripted one makes its own. The branch must be `if constexpr`, since just one of the
    // constructor calls compiles for a given Host.
    std::shared_ptr<Host> host;
    if constexpr (std::is_same_v<Host, ActorHost>) {
      host = std::make_shared<ActorHost>(std::make_unique<Actor>(), &manual_, name, ActorRefWeak());
    } else {
      host = std::make_shared<Host>(&manual_, name);
    }
    // References are numbered by creation: the first host made in a test is RefOf(0), the second
    // RefOf(1).
    references_.push_back(std::make_shared<LocalActorRef>(host));
    return host;
  }
  ActorRef RefOf(size_t index) { return references_.at(index); }

  // Declared before the references, so it is destroyed after them: the hosts they may keep alive
  // hold a pointer to this dispatcher.
  ManualDispatcher manual_;
  std::vector<ActorRef> references_;
};

TEST_F(PromiseMessageTest, TheAnswerTravelsOneBandAboveTheCall) {
  struct Case {
    MessagePriority call;
    MessagePriority promise;
  };
  // 0 gives 5 and 5 gives 10, while 10 is the top and stays. A value between the steps goes to the
  // next one: 3 gives 5.
  const std::vector<Case> cases = {{5, 10}, {10, 10}, {0, 5}, {-5, 0}, {3, 5}};
  for (const Case& test : cases) {
    auto promise = Promise<int>::Create(nullptr);
    Query<int> query(ActorRefWeak(), AddCall(test.call), std::move(promise));
    EXPECT_EQ(query.GetPriority(), test.call);
    EXPECT_EQ(query.GetPromise()->GetPriority(), test.promise) << int{test.call};
    EXPECT_EQ(query.GetFuture()->GetPriority(), test.call);
  }
  // Without a call there is no priority to derive from, and all three stay at 0.
  Query<int> empty(ActorRefWeak(), nullptr, Promise<int>::Create(nullptr));
  EXPECT_EQ(empty.GetPriority(), 0);
  EXPECT_EQ(empty.GetPromise()->GetPriority(), 0);
  EXPECT_EQ(empty.GetFuture()->GetPriority(), 0);

  auto given = std::make_shared<Future<void>>();
  // Built around an existing future, the query makes the promise itself and writes the call's
  // priority, -5, into the caller's future.
  Query<void> aroundFuture(ActorRefWeak(), AddCall(-5), given);
  EXPECT_EQ(aroundFuture.GetFuture(), given);
  EXPECT_EQ(aroundFuture.GetPromise()->GetPriority(), 0);
  EXPECT_EQ(given->GetPriority(), -5);
}

TEST_F(PromiseMessageTest, KnowsItsSender) {
  MakeHost("Sender");
  MakeHost("Other");
  // Two different actors: the first argument is the sender, the one given to the promise is not,
  // as the second check below shows.
  Query<int> query(RefOf(0), AddCall(0), Promise<int>::Create(RefOf(1)));
  EXPECT_TRUE(query.IsSentBy(RefOf(0)));
  EXPECT_FALSE(query.IsSentBy(RefOf(1)));
  EXPECT_FALSE(query.IsSentBy(ActorRefWeak()));
  EXPECT_EQ(query.GetSender(), RefOf(0));

  ActorRefWeak expired;
  {
    auto gone = std::make_shared<LocalActorRef>(
        std::make_shared<ActorHost>(std::make_unique<Actor>(), &manual_, "Gone", ActorRefWeak()));
    // The weak reference outlives its target: `gone` is the sole owner and ends with this block.
    expired = gone;
  }
  Query<int> orphan(expired, AddCall(0), Promise<int>::Create(nullptr));
  EXPECT_EQ(orphan.GetSender(), nullptr);
  // False even for the very reference the query was built with: an expired sender matches nobody.
  EXPECT_FALSE(orphan.IsSentBy(expired));
  EXPECT_FALSE(orphan.IsSentBy(RefOf(0)));
}

TEST_F(PromiseMessageTest, CompletingSendsThePromiseToTheSender) {
  auto sender = MakeHost("Sender");
  MakeHost("Callee");
  auto query = std::make_unique<Query<int>>(RefOf(0), AddCall(5), Promise<int>::Create(RefOf(1)));
  // Fetched before completing, because the query gives up its promise then and GetFuture returns
  // null afterwards.
  const std::shared_ptr<Future<int>> future = query->GetFuture();
  query->SetFutureTag(77);
  EXPECT_EQ(future->GetTag(), 77u);

  query->Complete(std::make_unique<ResultMessage<int>>(3));
  EXPECT_EQ(future->GetTag(), 0u);
  EXPECT_TRUE(future->IsReady());
  // The answer is stored but still lies in the sender's mailbox; delivery is a separate step that
  // nobody has taken here.
  EXPECT_FALSE(future->IsDelivered());
  EXPECT_EQ(query->GetPromise(), nullptr);
  EXPECT_EQ(query->GetFuture(), nullptr);
  // The promise has been sent off, so a second answer has nothing left to complete.
  EXPECT_THROW(query->Complete(nullptr), InvalidStateException);

  std::unique_ptr<Message> arrived = sender->GetMailbox()->Dequeue();
  auto* promise = dynamic_cast<PromiseMessage*>(arrived.get());
  ASSERT_NE(promise, nullptr);
  EXPECT_EQ(promise->GetPriority(), 10);
  EXPECT_EQ(promise->GetFuture(), future);
  // TakeResult needs no delivery, unlike Get, and marks the future as consumed.
  EXPECT_EQ(dynamic_cast<ResultMessage<int>&>(*future->TakeResult()).value, 3);
  EXPECT_TRUE(future->IsConsumed());
}

TEST_F(PromiseMessageTest, WithoutASenderTheAnswerWaitsUndelivered) {
  Query<int> query(ActorRefWeak(), AddCall(0), Promise<int>::Create(nullptr));
  const auto future = query.GetFuture();
  query.Fail(std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_TRUE(future->IsReady());
  EXPECT_TRUE(future->HasException());
  // With nowhere to send it, the promise stays in the query, in contrast to the completed query
  // with a sender.
  EXPECT_NE(query.GetPromise(), nullptr);
  EXPECT_THROW(future->TakeResult(), std::runtime_error);
}

TEST_F(PromiseMessageTest, DestroyingAnUnansweredQueryLeavesTheFutureOpen) {
  std::shared_ptr<Future<int>> future;
  {
    Query<int> query(ActorRefWeak(), AddCall(0), Promise<int>::Create(nullptr));
    future = query.GetFuture();
  }
  EXPECT_FALSE(future->IsReady());
  EXPECT_FALSE(future->HasException());
  // The query and its promise have let go of the future, so this test holds the last reference.
  EXPECT_EQ(future.use_count(), 1);
}

TEST_F(PromiseMessageTest, GetAwaitsUntilTheAnswerIsDelivered) {
  auto caller = MakeHost<ScriptedHost>("Caller");
  // Stands for the sender's host handling the promise: without this step Get would find the future
  // undelivered after its await.
  caller->onAwait = [](FutureMessage& future) { future.SetDelivered(); };
  // A move-only result type: the value has to be moved out of the result message, as a copy would
  // not compile.
  Query<std::unique_ptr<std::string>> query(RefOf(0), AddCall(0),
                                            Promise<std::unique_ptr<std::string>>::Create(nullptr));
  const auto future = query.GetFuture();
  query.Complete(
      std::make_unique<ResultMessage<std::unique_ptr<std::string>>>(std::make_unique<std::string>("moved")));

  // The result is already stored, yet Get awaits once because it has not been delivered.
  std::unique_ptr<std::string> value = future->Get(caller->Caller());
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, "moved");
  EXPECT_EQ(caller->awaits, 1);
  EXPECT_EQ(caller->awaited, 1u);
  EXPECT_TRUE(future->IsConsumed());

  // Already ready and delivered: no await.
  auto ready = std::make_shared<Future<bool>>();
  ready->SetResult(std::make_unique<ResultMessage<bool>>(true));
  ready->SetDelivered();
  EXPECT_TRUE(ready->Get(caller->Caller()));
  EXPECT_EQ(caller->awaits, 1);
}

TEST_F(PromiseMessageTest, GetRethrowsTheCalleesFailure) {
  auto caller = MakeHost<ScriptedHost>("Caller");
  caller->onAwait = [](FutureMessage& future) { future.SetDelivered(); };
  auto future = std::make_shared<Future<void>>();
  Query<void> query(RefOf(0), AddCall(0), future);
  try {
    ORVIK_THROW(InvalidArgumentException("bad input"), 17);
  } catch (const ExceptionWrapperBase& e) {
    // Hands over the exception with its full type, so the caller below can catch it as
    // InvalidArgumentException.
    query.Fail(e.ToExceptionPtr());
  }
  try {
    future->Get(caller->Caller());
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    // The exception caught is both the original type and a wrapper: the number 17 passed at the
    // throw comes back as the string "17".
    const auto* details = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->AdditionalArguments(), std::list<std::string>{"17"});
    EXPECT_STREQ(details->GetOriginalMessage(), "bad input");
  }
  EXPECT_TRUE(future->IsConsumed());

  // A void answer without a result message is fine.
  auto empty = std::make_shared<Future<void>>();
  empty->SetResult(nullptr);
  empty->SetDelivered();
  EXPECT_NO_THROW(empty->Get(caller->Caller()));
}

TEST_F(PromiseMessageTest, GetRefusesAnAnswerThatNeverCame) {
  // No callback is set, so the await returns while the future is still open and Get has to notice
  // that itself.
  auto caller = MakeHost<ScriptedHost>("Caller");
  auto open = std::make_shared<Future<int>>();
  try {
    open->Get(caller->Caller());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Future<T>::Get called before the future is ready.");
  }
  auto openVoid = std::make_shared<Future<void>>();
  try {
    openVoid->Get(caller->Caller());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Future<void>::Get called before the future is ready.");
  }
  // An exception thrown by the await leaves Get unchanged instead of becoming the "not ready"
  // error. The same future can be used again, as the failed Get consumed nothing.
  caller->onAwait = [](FutureMessage&) { ORVIK_THROW(ActorStoppedException()); };
  EXPECT_THROW(open->Get(caller->Caller()), ActorStoppedException);

  // A caller without a resumable host cannot wait at all.
  ResumableActor plain;
  EXPECT_THROW(open->Get(plain), InvalidStateException);
}

TEST_F(PromiseMessageTest, ThenRunsAtOnceOnlyWhenTheAnswerIsHere) {
  auto future = std::make_shared<Future<int>>();
  int calls = 0;
  future->Then([&calls](FutureMessage*) { ++calls; });
  future->SetResult(std::make_unique<ResultMessage<int>>(1));
  // Being ready is not enough: had either callback run by now, calls would be 1, 10 or 11 instead
  // of 0.
  future->Then([&calls](FutureMessage*) { calls += 10; });  // ready, not delivered
  EXPECT_EQ(calls, 0);
  future->SetDelivered();
  FutureMessage* seen = nullptr;
  // Once delivered, the callback runs inside Then itself and gets the future it was attached to.
  future->Then([&seen](FutureMessage* f) { seen = f; });
  EXPECT_EQ(seen, future.get());
  EXPECT_TRUE(static_cast<bool>(future->GetCompleteCallback()));
}

TEST_F(PromiseMessageTest, CancelAsksTheCalleeInTheCallsBand) {
  auto callee = MakeHost("Callee");
  // The reference given to a future names the callee, the actor that Cancel writes to.
  auto future = std::make_shared<Future<int>>(RefOf(0));
  future->SetPriority(-5);
  future->Cancel();
  std::unique_ptr<Message> arrived = callee->GetMailbox()->Dequeue();
  auto* cancel = dynamic_cast<CancelMessage*>(arrived.get());
  ASSERT_NE(cancel, nullptr);
  // The message shares ownership of the future, so the callee can tell which call is meant even if
  // the caller lets go.
  EXPECT_EQ(cancel->GetFuture(), future);
  EXPECT_EQ(cancel->GetPriority(), -5);

  // With no callee to ask, Cancel does nothing.
  auto orphan = std::make_shared<Future<int>>(ActorRefWeak());
  EXPECT_NO_THROW(orphan->Cancel());
  // Cancel needs a shared pointer to its own future, which an object on the stack cannot give;
  // hence bad_weak_ptr.
  Future<int> unshared(RefOf(0));
  EXPECT_THROW(unshared.Cancel(), std::bad_weak_ptr);
}

TEST_F(PromiseMessageTest, APromiseMayBeFailedDirectly) {
  auto promise = Promise<std::string>::Create(nullptr);
  promise->SetException(std::make_exception_ptr(std::logic_error("direct")));
  const auto future = promise->GetTypedFuture();
  EXPECT_TRUE(future->IsReady());
  promise.reset();  // destroying the promise completes nothing further
  EXPECT_THROW(future->TakeResult(), std::logic_error);
}

// A failure nobody took is the only trace of a failed call whose future was
// let go: its destruction says so once, at warning level, with the text.
TEST(FutureDestructionTest, OnlyAFailureNobodyTookIsLogged) {
  // Lets warnings through for the length of this test; a stricter root level would drop the line
  // looked for.
  ScopedRootLevel level(Poco::Message::PRIO_INFORMATION);
  const auto failure = std::make_exception_ptr(std::runtime_error("disk gone"));
  // A line is expected in one case: a stored failure that was neither taken nor marked as
  // consumed. A result left unread or a future never answered stays silent.
  const struct {
    const char* name;
    std::function<void(Future<int>&)> use;
    size_t lines;
  } kCases[] = {
      {"failed, unread", [&](Future<int>& f) { f.SetException(failure); }, 1},
      {"failed, taken",
       [&](Future<int>& f) {
         f.SetException(failure);
         EXPECT_THROW(f.TakeResult(), std::runtime_error);
       },
       0},
      {"failed, consumed by a continuation",
       [&](Future<int>& f) {
         f.SetException(failure);
         // Marks the failure as handled without reading it, which is enough to keep the destructor
         // quiet.
         f.SetConsumed();
       },
       0},
      {"answered, unread", [](Future<int>& f) { f.SetResult(std::make_unique<ResultMessage<int>>(3)); }, 0},
      {"never answered", [](Future<int>&) {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier cases logged, so the count below belongs to this case alone.
    CapturedLog::Instance().Clear();
    {
      // The sole owner, so the future is destroyed at the end of this block, before the log is
      // read.
      auto future = std::make_shared<Future<int>>();
      c.use(*future);
    }
    const auto lines = CapturedLog::Instance().FlushMatching("A failed future was destroyed unread");
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
      EXPECT_EQ(lines[0].Text(), "A failed future was destroyed unread: disk gone");
    }
  }
}

}  // namespace
