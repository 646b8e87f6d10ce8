/*
 * Checks that a query sent from a thread outside the actor system brings back exactly one outcome
 * through a future: a value, a reference, an exception or a broken promise. The first tests drive
 * the query object directly, without an actor, mostly with a null call because only the promise
 * matters there. The fixture tests then send real calls to a calculator actor on a thread pool,
 * where the future is taken before the query is handed over. The last test covers event handlers
 * that deliver to an actor without keeping it alive.
 */
#include "Actors/ExternalQuery.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorEventHandler.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ActorTestSupport.h"
#include "Common/Exceptions.h"
#include "TestDeadline.h"

namespace {

using actors_test::Calculator;
using actors_test::CalculatorActor;

// The method pointer fixes Margs and the call arguments fix Args separately, so an argument need
// not have the parameter's exact type; the message is still typed by the method's signature.
template <typename R, typename... Margs, typename... Args>
std::unique_ptr<Message> Call(MessagePriority priority, R (Calculator::*method)(Margs...), Args&&... args) {
  return std::make_unique<MethodCallMessage<Calculator, R, Margs...>>(priority, method, std::forward<Args>(args)...);
}

TEST(ExternalQueryTest, ReportsTheCallsPriorityAndHasNoSender) {
  ExternalQuery<int> query(Call(5, &Calculator::Add, 1, 2));
  EXPECT_EQ(query.GetPriority(), 5);
  EXPECT_FALSE(query.IsSentBy(ActorRefWeak()));
  query.SetFutureTag(99);
  EXPECT_NE(query.GetMessage(), nullptr);
  EXPECT_NE(query.ReleaseMessage(), nullptr);
  // Releasing moves the call out of the query, so the priority read below drops from 5 to 0, the
  // same value a query built on null reports.
  EXPECT_EQ(query.GetMessage(), nullptr);
  EXPECT_EQ(query.GetPriority(), 0);
  EXPECT_EQ(ExternalQuery<void>(nullptr).GetPriority(), 0);
}

TEST(ExternalQueryTest, CompletesThePromiseWithTheResultsValue) {
  ExternalQuery<std::string> text(nullptr);
  auto textAnswer = text.GetFuture();
  auto result = std::make_unique<ResultMessage<std::string>>("value");
  text.Complete(std::move(result));
  EXPECT_EQ(textAnswer.get(), "value");

  ExternalQuery<void> nothing(nullptr);
  auto nothingAnswer = nothing.GetFuture();
  nothing.Complete(std::make_unique<ResultMessage<void>>());
  EXPECT_NO_THROW(nothingAnswer.get());

  const std::string kept = "kept by the callee";
  ExternalQuery<const std::string&> reference(nullptr);
  auto referenceAnswer = reference.GetFuture();
  reference.Complete(std::make_unique<ResultMessage<const std::string&>>(kept));
  // Comparing addresses proves the reference itself travelled through the promise; a copy with
  // equal text would fail here. The referent must outlive the future's reader.
  EXPECT_EQ(&referenceAnswer.get(), &kept);

  // This query was already completed with "value", and a promise can be satisfied only once.
  EXPECT_THROW(text.Complete(std::make_unique<ResultMessage<std::string>>("again")), std::future_error);
  ExternalQuery<int> mismatched(nullptr);
  EXPECT_THROW(mismatched.Complete(std::make_unique<ResultMessage<std::string>>("x")), InvalidArgumentException);
}

TEST(ExternalQueryTest, AnUnansweredQueryBreaksItsPromise) {
  std::future<int> answer;
  {
    // The inner scope destroys the query while its future lives on outside, so the wait below ends
    // with an error instead of blocking forever.
    ExternalQuery<int> query(nullptr);
    answer = query.GetFuture();
    EXPECT_THROW(query.GetFuture(), std::future_error);
  }
  try {
    answer.get();
    FAIL() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_NO_THROW({ ExternalQuery<int> untaken(nullptr); });
}

class ExternalCallTest : public ::testing::Test {
 protected:
  ExternalCallTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)) {
    calculator_ = system_.CreateActorOf(system_.GetDispatcher(), "Calculator", [] { return new CalculatorActor(); });
  }

  template <typename R>
  std::future<R> Send(std::unique_ptr<Message> call) {
    auto query = std::make_unique<ExternalQuery<R>>(std::move(call));
    // The future has to be taken first: the next line moves the query away, and it may be
    // completed on another thread at once.
    std::future<R> answer = query->GetFuture();
    calculator_->Tell(std::move(query), nullptr);
    return answer;
  }
  template <typename R>
  R CallExternally(std::unique_ptr<Message> call) {
    return Send<R>(std::move(call)).get();
  }

  ActorSystem system_;
  ActorRef calculator_;
};

TEST_F(ExternalCallTest, ThreadsOutsideTheSystemGetTheirAnswers) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 300;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and needs no lock;
  // the joins come before the read.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &wrong] {
      for (int i = 0; i < kCalls; ++i) {
        // Sums differ between neighbouring calls, so a swapped answer shows: t = 3 and i = 299
        // must give 302.
        if (CallExternally<int>(Call(0, &Calculator::Add, t, i)) != t + i) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));

  CallExternally<void>(Call(0, &Calculator::Remember, std::string("note")));
  EXPECT_EQ(CallExternally<std::string>(Call(0, &Calculator::Recall)), "note");
}

// The futures stay alive until the exceptions have been looked at: the shared
// state then orders those reads before the callee's thread frees the
// exception object.
TEST_F(ExternalCallTest, TheCalleesExceptionArrivesWithItsType) {
  std::future<void> answer = Send<void>(Call(0, &Calculator::Fail, std::string("refused")));
  try {
    answer.get();
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    // The exception is caught by its own type, and the cast reaches the wrapper side of the same
    // object, which carries the original message and arguments.
    const auto* details = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ASSERT_NE(details, nullptr);
    EXPECT_STREQ(details->GetOriginalMessage(), "refused");
    EXPECT_EQ(details->AdditionalArguments(), std::list<std::string>{"42"});
  }
}

TEST_F(ExternalCallTest, ACallToAStoppedActorFailsInsteadOfHanging) {
  system_.StopActor(calculator_, test_support::kDeadline);
  std::future<int> answer = Send<int>(Call(0, &Calculator::Add, 1, 1));
  EXPECT_THROW(answer.get(), ActorStoppedException);
}

TEST_F(ExternalCallTest, AnActorEventHandlerCallsTheActorWhileItLives) {
  using Handler = ActorEventHandler<Calculator, const std::string&>;
  Handler handler(calculator_, &Calculator::Remember);
  std::string event = "first event";
  handler.Handle(event);
  // Handle takes the event by reference, so the text must have been captured by the time it
  // returns; otherwise this change could reach the actor.
  event = "changed after raising";
  EXPECT_EQ(CallExternally<std::string>(Call(0, &Calculator::Recall)), "first event");

  const Handler twin(calculator_, &Calculator::Remember);
  const Handler otherMethod(calculator_, &Calculator::Fail);
  // Same method but another handler class and no target, so equality must also depend on the kind
  // of handler.
  const ExternalMethodEventHandler<Calculator, const std::string&> otherKind(nullptr, &Calculator::Remember);
  EXPECT_TRUE(handler.IsSame(&twin));
  EXPECT_FALSE(handler.IsSame(&otherMethod));
  EXPECT_FALSE(handler.IsSame(&otherKind));
  EXPECT_FALSE(handler.IsSame(nullptr));

  system_.StopActor(calculator_, test_support::kDeadline);
  calculator_.reset();  // the registry let go too: the actor is gone
  EXPECT_NO_THROW(handler.Handle("nobody listens"));
  // Comparing handlers must keep working after their actor is gone, since both still name the same
  // target and method.
  EXPECT_TRUE(handler.IsSame(&twin));
}

}  // namespace
