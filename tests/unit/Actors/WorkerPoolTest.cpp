#include "Actors/WorkerActor.h"

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorHost.h"
#include "Actors/AsyncFunctionMessage.h"
#include "Actors/CallAsync.h"
#include "Actors/ExternalQuery.h"
#include "Actors/LocalActorRef.h"
#include "Actors/ResumableActorHostBase.h"
#include "ActorTestSupport.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using callable_test::Gate;
using callable_test::GateActor;
using callable_test::SystemFixture;

/// The name of the worker actor that runs the calling function.
std::string CurrentWorkerName() { return ResumableActorHostBase::currentActor->GetHost()->GetName(); }

class WorkerPoolTest : public SystemFixture {
 protected:
  WorkerPoolTest() { gate_ = Make<GateActor>("Gate"); }

  /// Posts a function that names its worker after passing `through`.
  std::shared_ptr<Future<std::string>> PostGated(const ActorRef& through) {
    return PostAsyncFunction<std::string>(system_, [through] {
      AwaitCallInCurrentActor(through, &Gate::Pass);
      return CurrentWorkerName();
    });
  }
  std::shared_ptr<Future<std::string>> PostNamed() {
    return PostAsyncFunction<std::string>(system_, [] { return CurrentWorkerName(); });
  }
  static void Open(ResumableActor& caller, const ActorRef& gate, int count) {
    AwaitCall(caller, 0, gate, &Gate::Open, count);
  }
  static void AwaitParked(ResumableActor& caller, const ActorRef& gate, int count) {
    while (AwaitCall(caller, 0, gate, &Gate::Parked) < count) {
    }
  }

  ActorRef gate_;
};

TEST_F(WorkerPoolTest, TheSystemHasAPoolActor) {
  ASSERT_NE(system_.GetWorkerPool(), nullptr);
  EXPECT_EQ(system_.GetWorkerPool()->GetUri(), "WorkerPool");
}

TEST_F(WorkerPoolTest, WorkRunningAtOnceGetsWorkersOfItsOwnAndFinishedWorkersAreReused) {
  const ActorRef other = Make<GateActor>("OtherGate");
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    std::shared_ptr<Future<std::string>> first = PostGated(gate_);
    std::shared_ptr<Future<std::string>> second = PostGated(other);
    AwaitParked(caller, gate_, 1);
    AwaitParked(caller, other, 1);
    Open(caller, gate_, 1);
    EXPECT_EQ(first->Get(caller), "WorkerActor1");
    EXPECT_EQ(PostNamed()->Get(caller), "WorkerActor1");  // the second still runs
    Open(caller, other, 1);
    EXPECT_EQ(second->Get(caller), "WorkerActor2");
    // Both idle: the one that finished last goes first, and again.
    EXPECT_EQ(PostNamed()->Get(caller), "WorkerActor2");
    EXPECT_EQ(PostNamed()->Get(caller), "WorkerActor2");
  });
}

TEST_F(WorkerPoolTest, WorkersAreNamedByTheirNumber) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    std::vector<std::shared_ptr<Future<std::string>>> running;
    for (int i = 0; i < 3; ++i) {
      running.push_back(PostGated(gate_));
    }
    AwaitParked(caller, gate_, 3);
    Open(caller, gate_, 3);
    std::vector<std::string> names;
    for (const auto& work : running) {
      names.push_back(work->Get(caller));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"WorkerActor1", "WorkerActor2", "WorkerActor3"}));
  });
}

TEST_F(WorkerPoolTest, ValuesAndExceptionsOfTheFunctionReachTheCaller) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    EXPECT_TRUE(PostAsyncFunction<bool>(system_, [] { return true; })->Get(caller));
    const auto pair =
        PostAsyncFunction<std::pair<unsigned long, unsigned long>>(system_, [] { return std::make_pair(3ul, 4ul); });
    EXPECT_EQ(pair->Get(caller), std::make_pair(3ul, 4ul));
    bool ran = false;
    PostAsyncFunction<void>(system_, [&ran] { ran = true; })->Get(caller);
    EXPECT_TRUE(ran);

    try {
      PostAsyncFunction<void>(system_, [] { throw std::runtime_error("x"); })->Get(caller);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "x");
      EXPECT_EQ(dynamic_cast<const ExceptionWrapperBase*>(&e), nullptr);
    }
    try {
      PostAsyncFunction<void>(system_, [] { ORVIK_THROW(TimeoutException("late"), 5); })->Get(caller);
      ADD_FAILURE() << "no exception";
    } catch (const ExceptionWrapper<TimeoutException>& e) {
      EXPECT_STREQ(e.GetOriginalMessage(), "late");
      EXPECT_EQ(e.AdditionalArguments().front(), "5");
    }
    try {
      PostAsyncFunction<bool>(system_, []() -> bool { throw 3; })->Get(caller);
      ADD_FAILURE() << "no exception";
    } catch (const ExceptionWrapper<std::runtime_error>& e) {
      EXPECT_STREQ(e.GetOriginalMessage(), "Unknown non-standard error occurred.");
      EXPECT_STREQ(e.Function(), "virtual void WorkerActor::OnReceive(std::unique_ptr<Message>)");
    }
    EXPECT_THROW(PostAsyncFunction<void>(system_, std::function<void()>())->Get(caller), std::bad_function_call);
    // Failures put the worker back: one worker served all of this.
    EXPECT_EQ(PostNamed()->Get(caller), "WorkerActor1");
  });
}

TEST_F(WorkerPoolTest, TheHundredthWorkerIsReported) {
  // A first piece of work makes sure the pool has started (and logged its
  // start) before the capture replaces its log channel.
  RunInActor([&] { PostNamed()->Get(*ResumableActorHostBase::currentActor); });
  LogCapture log("WorkerPool");
  constexpr int kWorkers = 201;
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    std::vector<std::shared_ptr<Future<std::string>>> running;
    for (int i = 0; i < kWorkers; ++i) {
      running.push_back(PostGated(gate_));
    }
    AwaitParked(caller, gate_, kWorkers);
    Open(caller, gate_, kWorkers);
    for (const auto& work : running) {
      work->Get(caller);
    }
  });
  std::vector<std::string> warnings;
  for (const auto& [priority, text] : log.Lines()) {
    if (text.rfind("Too many workers created: ", 0) == 0) {
      EXPECT_EQ(priority, 4);
      warnings.push_back(text);
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"Too many workers created: 100", "Too many workers created: 200"}));
}

TEST_F(WorkerPoolTest, AQueryFromOutsideTheActorsIsServedToo) {
  auto query = std::make_unique<ExternalQuery<int>>(std::make_unique<AsyncFunctionMessage<int>>([] { return 42; }));
  std::future<int> answer = query->GetFuture();
  system_.GetWorkerPool()->Tell(std::move(query), nullptr);
  EXPECT_EQ(answer.get(), 42);
}

TEST_F(WorkerPoolTest, APayloadThatIsNoFunctionFailsTheQuery) {
  auto query = std::make_unique<ExternalQuery<void>>(std::make_unique<StartMessage>());
  std::future<void> answer = query->GetFuture();
  system_.GetWorkerPool()->Tell(std::move(query), nullptr);
  EXPECT_THROW(answer.get(), InvalidArgumentException);
}

}  // namespace
