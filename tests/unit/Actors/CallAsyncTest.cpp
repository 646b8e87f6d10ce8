#include "Actors/CallAsync.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/AsyncFunctionMessage.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ActorTestSupport.h"
#include "Common/Exceptions.h"
#include "ResumableTestSupport.h"
#include "TestDeadline.h"

namespace {

using actors_test::Calculator;
using resumable_test::HostOf;
using resumable_test::MakePending;
using resumable_test::ManualSystemFixture;
using resumable_test::Pending;
using resumable_test::Resolve;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

/// A plain actor serving Calculator that notes the priority of each query.
class PriorityProbe : public Actor, public Calculator {
 public:
  int Add(int a, int b) override { return a + b; }
  void Remember(const std::string&) override {}
  std::string Recall() override { return {}; }
  void Fail(const std::string& text) override { ORVIK_THROW(InvalidArgumentException(text)); }

  void OnReceive(std::unique_ptr<Message> message) override {
    auto* query = dynamic_cast<QueryBase*>(message.get());
    priorities.push_back(query->GetPriority());
    try {
      query->Complete(dynamic_cast<MethodCall<Calculator>*>(query->GetMessage())->Invoke(this));
    } catch (const ExceptionWrapperBase& e) {
      query->Fail(e.ToExceptionPtr());
    }
  }

  std::vector<int> priorities;
};

using CallAsyncTest = ManualSystemFixture;

TEST_F(CallAsyncTest, CurrentActorIsTheActorWhoseCallRunsAndRefusedElsewhere) {
  try {
    CurrentActor();
    FAIL() << "no exception";
  } catch (const InternalErrorException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Async/Await call outside the context of a resumable actor.");
  }
  ActorRef actor = Create("Current");
  ResumableActor* seen = nullptr;
  RunIn(actor, [&](ResumableTestActor&) { seen = CurrentActor(); });
  manual_->RunUntilIdle();
  EXPECT_EQ(seen, &resumable_test::ActorOf(actor));
}

TEST_F(CallAsyncTest, AwaitCallInCurrentActorCarriesTheRunningCallsPriority) {
  ActorRef actor = Create("Caller");
  names_.push_back("Probe");
  ActorRef probe = system_->CreateActorOf(manual_, "Probe", [] { return new PriorityProbe(); });
  manual_->RunUntilIdle();
  std::vector<int> sums;
  std::string failure;
  RunIn(actor, [&](ResumableTestActor& self) {
    self.SetCurrentPriority(5);
    sums.push_back(AwaitCallInCurrentActor(probe, &Calculator::Add, 2, 3));
    self.SetCurrentPriority(-5);
    sums.push_back(AwaitCallInCurrentActor(probe, &Calculator::Add, 4, 5));
    try {
      AwaitCallInCurrentActor(probe, &Calculator::Fail, std::string("refused"));
    } catch (const InvalidArgumentException& e) {
      failure = GetOriginalExceptionMessage(e);
    }
  });
  manual_->RunUntilIdle();
  EXPECT_EQ(sums, (std::vector<int>{5, 9}));
  EXPECT_EQ(failure, "refused");
  auto& served =
      static_cast<PriorityProbe&>(*std::dynamic_pointer_cast<LocalActorRef>(probe)->GetHost()->GetActor());
  EXPECT_EQ(served.priorities, (std::vector<int>{5, -5, -5}));
  EXPECT_THROW(AwaitCallInCurrentActor(probe, &Calculator::Add, 1, 1), InternalErrorException);
}

TEST_F(CallAsyncTest, AwaitAllFuturesParksOnlyForTheUndelivered) {
  ActorRef actor = Create("Gather");
  manual_->RunUntilIdle();
  // Three futures, two of them already ready and delivered through the
  // actor's mailbox.
  std::vector<Pending<int>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(MakePending<int>());
  }
  Resolve(pending[0], 10, actor);
  Resolve(pending[2], 30, actor);
  manual_->RunUntilIdle();
  ASSERT_TRUE(pending[0].future->IsDelivered());

  std::vector<std::string> events;
  RunIn(actor, [&](ResumableTestActor& self) {
    std::vector<FutureMessageRef> none;
    AwaitAllFutures(self, none.begin(), none.end());
    std::vector<FutureMessageRef> delivered{pending[0].future, pending[2].future};
    AwaitAllFutures(self, delivered.begin(), delivered.end());
    events.push_back("no park");
    std::vector<FutureMessageRef> all{pending[0].future, pending[1].future, pending[2].future};
    AwaitAllFutures(self, all.begin(), all.end());
    events.push_back("sum " + std::to_string(pending[0].future->Get(self) + pending[1].future->Get(self) +
                                             pending[2].future->Get(self)));
  });
  manual_->RunUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"no park"}));
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 1u);
  Resolve(pending[1], 20, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"no park", "sum 60"}));
}

TEST_F(CallAsyncTest, AwaitAnyFutureReturnsADeliveredOneInListOrderElseTheFirstToArrive) {
  ActorRef actor = Create("Race");
  manual_->RunUntilIdle();
  std::vector<Pending<int>> pending;
  for (int i = 0; i < 5; ++i) {
    pending.push_back(MakePending<int>());
  }
  Resolve(pending[1], 20, actor);
  Resolve(pending[2], 30, actor);
  manual_->RunUntilIdle();

  std::vector<int> won;
  RunIn(actor, [&](ResumableTestActor& self) {
    won.push_back(std::static_pointer_cast<Future<int>>(
                      AwaitAnyFuture(self, {pending[0].future, pending[2].future, pending[1].future}))
                      ->Get(self));
    won.push_back(std::static_pointer_cast<Future<int>>(AwaitAnyFuture(self, {pending[3].future, pending[4].future}))
                      ->Get(self));
  });
  manual_->RunUntilIdle();
  ASSERT_EQ(won, (std::vector<int>{30})) << "the first delivered one in the list, without parking";
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 1u);
  Resolve(pending[4], 50, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(won, (std::vector<int>{30, 50})) << "the one that arrived";
}

// The stop comes from another thread, as a caller that gives up does; the
// future left waiting is answered later, to nobody.
TEST_F(CallAsyncTest, AwaitFutureUnlessStoppedEndsWithTheStopOrTheFutureWhicheverComesFirst) {
  ActorRef actor = Create("Withdrawable");
  manual_->RunUntilIdle();
  std::vector<std::string> events;
  const auto await = [&](const std::string& name, const FutureMessageRef& future, const std::stop_token& stop) {
    RunIn(actor, [&events, name, future, stop](ResumableTestActor& self) {
      events.push_back(name + (AwaitFutureUnlessStopped(self, future, stop) ? ": answered" : ": stopped"));
    });
    manual_->RunUntilIdle();
  };

  Pending<int> abandoned = MakePending<int>();
  std::stop_source giveUp;
  await("stop first", abandoned.future, giveUp.get_token());
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 1u);
  std::thread([&giveUp] { giveUp.request_stop(); }).join();
  manual_->RunUntilIdle();
  Resolve(abandoned, 1, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);

  Pending<int> answered = MakePending<int>();
  std::stop_source kept;
  await("answer first", answered.future, kept.get_token());
  Resolve(answered, 2, actor);
  manual_->RunUntilIdle();
  kept.request_stop();
  manual_->RunUntilIdle();

  // Stopped already: no wait. A token nobody can stop: the future alone.
  await("stopped before", MakePending<int>().future, giveUp.get_token());
  Pending<int> plain = MakePending<int>();
  await("no stop", plain.future, std::stop_token());
  Resolve(plain, 3, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"stop first: stopped", "answer first: answered",
                                              "stopped before: stopped", "no stop: answered"}));
  EXPECT_EQ(HostOf(actor).GetSuspendedCount(), 0u);
}

TEST_F(CallAsyncTest, AwaitDelayWithoutAPositiveDelayStillParksOnce) {
  ActorRef actor = Create("Pause");
  manual_->RunUntilIdle();
  for (int64_t delay : {int64_t{0}, int64_t{-5}}) {
    std::vector<std::string> events;
    RunIn(actor, [&, delay](ResumableTestActor& self) {
      self.AwaitDelay(delay);
      events.push_back("resumed");
    });
    RunIn(actor, [&](ResumableTestActor&) { events.push_back("other message"); });
    manual_->RunUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"other message", "resumed"})) << delay;
  }
}

TEST_F(CallAsyncTest, PostAsyncFunctionRunsOnTheWorkerPoolAndRethrowsItsFailure) {
  ActorRef actor = Create("Poster");
  manual_->RunUntilIdle();
  bool answer = false;
  std::string failure;
  std::pair<unsigned long, unsigned long> pair;
  bool ranVoid = false;
  RunIn(actor, [&](ResumableTestActor& self) {
    answer = PostAsyncFunction<bool>(*system_, [] { return true; })->Get(self);
    pair = PostAsyncFunction<std::pair<unsigned long, unsigned long>>(*system_, [] {
             return std::make_pair(3ul, 4ul);
           })->Get(self);
    PostAsyncFunction<void>(*system_, [&] { ranVoid = true; })->Get(self);
    try {
      PostAsyncFunction<bool>(*system_, []() -> bool { throw std::out_of_range("too far"); })->Get(self);
    } catch (const std::out_of_range& e) {
      failure = e.what();
    }
  });
  manual_->RunUntilIdle();
  EXPECT_TRUE(answer);
  EXPECT_EQ(pair, std::make_pair(3ul, 4ul));
  EXPECT_TRUE(ranVoid);
  EXPECT_EQ(failure, "too far");
}

TEST(AsyncFunctionMessageTest, ExecuteYieldsTheResultMessage) {
  AsyncFunctionMessage<int> number([] { return 42; });
  auto result = number.Execute();
  auto* typed = dynamic_cast<ResultMessage<int>*>(result.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->value, 42);
  EXPECT_EQ(number.GetPriority(), 0);
  EXPECT_EQ(number.GetName(), "");

  AsyncFunctionMessage<void> nothing([] {});
  EXPECT_NE(dynamic_cast<ResultMessage<void>*>(nothing.Execute().get()), nullptr);
  AsyncFunctionMessage<bool> empty{std::function<bool()>()};
  EXPECT_THROW(empty.Execute(), std::bad_function_call);
}

TEST(AwaitDelayTest, LastsAtLeastTheDelayAndLetsOtherMessagesRun) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4));
  ActorRef actor = system.CreateActorOf(system.GetDispatcher(), "Sleeper", resumable_test::BuildResumable());
  std::promise<std::chrono::steady_clock::duration> slept;
  bool otherRan = false;
  bool otherRanFirst = false;
  // Both are queued before the pause begins, so the second message is in
  // the mailbox ahead of the promise that ends the pause.
  RunIn(actor, [&](ResumableTestActor& self) {
    const auto start = std::chrono::steady_clock::now();
    self.AwaitDelay(50);
    otherRanFirst = otherRan;
    slept.set_value(std::chrono::steady_clock::now() - start);
  });
  RunIn(actor, [&](ResumableTestActor&) { otherRan = true; });
  EXPECT_GE(slept.get_future().get(), std::chrono::milliseconds(50));
  EXPECT_TRUE(otherRanFirst);
  system.Stop(test_support::kDeadline);
}

}  // namespace
