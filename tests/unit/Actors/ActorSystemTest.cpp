#include "Actors/ActorSystem.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "Actors/ActorFactory.h"
#include "Actors/ExternalQuery.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Actors/Transport.h"
#include "ActorTestSupport.h"
#include "Common/Exceptions.h"
#include "ResumableTestSupport.h"
#include "TestDeadline.h"

namespace {

using actors_test::BuildTestActor;
using actors_test::ManualDispatcher;
using actors_test::NumberMessage;
using actors_test::TestActor;

// Remembers every Tell: the thread, the time and the message.
class RecordingRef : public ActorRefBase {
 public:
  void Tell(std::unique_ptr<Message> message, ActorHostBase*) override {
    thread = std::this_thread::get_id();
    toldAt = std::chrono::steady_clock::now();
    told.set_value(std::move(message));
  }
  std::string GetUri() const override { return uri; }
  ActorState GetState() const override { return static_cast<ActorState>(6); }

  std::string uri = "recording";
  std::thread::id thread;
  std::chrono::steady_clock::time_point toldAt;
  std::promise<std::unique_ptr<Message>> told;
};

class FakeTransport : public Transport {
 public:
  void Start() override { ++starts; }
  void Stop() override {
    ++stops;
    if (onStop) {
      onStop();
    }
  }
  std::string GetScheme() const override { return "actor.fake"; }
  ActorRef CreateActorRef(const Poco::URI& uri) override {
    auto reference = std::make_shared<RecordingRef>();
    reference->uri = uri.toString();
    return reference;
  }
  std::vector<std::string> GetLocalAddresses() const override { return {}; }

  int starts = 0;
  int stops = 0;
  std::function<void()> onStop;
};

class ManualSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_unique<ManualDispatcher>();
    manual_ = dispatcher.get();
    system_ = std::make_unique<ActorSystem>(std::move(dispatcher));
    manual_->RunUntilIdle();
  }
  void TearDown() override {
    for (const std::string& name : names_) {
      if (ActorRef actor = system_->GetActorRef(name)) {
        actor->Tell(std::make_unique<StopMessage>(0), nullptr);
      }
    }
    manual_->RunUntilIdle();
    ASSERT_FALSE(system_->HasActors());
    system_.reset();
  }
  ActorRef Create(const std::string& name) {
    ActorRef actor = system_->CreateActorOf(manual_, name, BuildTestActor());
    names_.push_back(actor->GetUri());
    return actor;
  }

  ManualDispatcher* manual_ = nullptr;
  std::unique_ptr<ActorSystem> system_;
  std::vector<std::string> names_{"WorkerPool"};
};

TEST_F(ManualSystemTest, NumbersUnnamedActors) {
  EXPECT_EQ(Create("")->GetUri(), "1");
  EXPECT_EQ(Create("Named")->GetUri(), "Named");
  EXPECT_EQ(Create("")->GetUri(), "2");
}

TEST_F(ManualSystemTest, RefusesATakenName) {
  ActorRef first = Create("Unique");
  try {
    system_->CreateActorOf(manual_, "Unique", BuildTestActor());
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Actor 'Unique' already exists in the actor system.");
  }
  EXPECT_EQ(system_->GetActorRef("Unique"), first);
}

TEST_F(ManualSystemTest, ResolvesNamesAndAddresses) {
  ActorRef actor = Create("Resolvable");
  EXPECT_EQ(system_->GetActorRef("Resolvable"), actor);
  EXPECT_EQ(system_->GetActorRef("/Resolvable"), actor);
  EXPECT_EQ(system_->GetActorRef("Unknown"), nullptr);
  EXPECT_EQ(system_->GetActorRef("actor.fake://host:1/Resolvable"), nullptr);
  if (ActorRef pool = system_->GetActorRef("WorkerPool")) {
    EXPECT_EQ(system_->GetActorRef("/WorkerPool"), pool);
  }

  auto transport = std::make_shared<FakeTransport>();
  system_->RegisterTransport(transport);
  EXPECT_EQ(transport->starts, 1);
  ActorRef remote = system_->GetActorRef("actor.fake://host:1/Resolvable");
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->GetUri(), "actor.fake://host:1/Resolvable");

  system_->DeregisterTransport(transport);
  EXPECT_EQ(transport->stops, 1);
  EXPECT_EQ(system_->GetActorRef("actor.fake://host:1/Resolvable"), nullptr);
  try {
    system_->DeregisterTransport(transport);
    FAIL() << "no exception";
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e),
                 "Attempted to deregister transport for scheme actor.fake, but it is not registered.");
  }
}

TEST_F(ManualSystemTest, SendsUndelayedMessagesAtOnceAndOthersFromTheTimerThread) {
  for (int64_t delay : {0, -5}) {
    auto target = std::make_shared<RecordingRef>();
    system_->SendDelayed(delay, target, std::make_unique<NumberMessage>(1));
    auto told = target->told.get_future();
    ASSERT_EQ(told.wait_for(std::chrono::seconds(0)), std::future_status::ready) << delay;
    EXPECT_EQ(target->thread, std::this_thread::get_id());
  }
  auto target = std::make_shared<RecordingRef>();
  const auto sent = std::chrono::steady_clock::now();
  system_->SendDelayed(50, target, std::make_unique<NumberMessage>(2));
  auto told = target->told.get_future();
  ASSERT_EQ(told.wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_EQ(actors_test::NumberOf(*told.get()), 2);
  EXPECT_GE(target->toldAt - sent, std::chrono::milliseconds(50));
  EXPECT_NE(target->thread, std::this_thread::get_id());
}

TEST_F(ManualSystemTest, FailsDeadQueriesAndDropsOtherDeadLetters) {
  LogCapture log("ActorSystem");
  ActorRef actor = Create("Gone");
  system_->ProcessDeadLetter(actor, std::make_unique<NumberMessage>(1));
  system_->ProcessDeadLetter(ActorRefWeak(), std::make_unique<NumberMessage>(2));
  EXPECT_EQ(log.Count("Dead letter sent to Gone"), 1);
  EXPECT_EQ(log.Count("Dead letter sent to a deleted actor"), 1);

  auto future = std::make_shared<Future<int>>();
  system_->ProcessDeadLetter(actor, std::make_unique<Query<int>>(ActorRefWeak(), nullptr, future));
  ASSERT_TRUE(future->IsReady());
  EXPECT_THROW(future->TakeResult(), ActorStoppedException);
  try {
    future->TakeResult();
  } catch (const ExceptionWrapperBase& e) {
    EXPECT_STREQ(e.GetOriginalMessage(), "ActorStoppedException");
  }
}

// Records terminations instead of ending the process.
class TerminateRecorder : public ActorSystem {
 public:
  using ActorSystem::ActorSystem;
  void Terminate(const std::string& reason) override { reasons.push_back(reason); }
  std::vector<std::string> reasons;
};

TEST(ActorSystemStopTest, EndsTheProcessWhenAStopTakesTooLong) {
  auto owned = std::make_unique<ManualDispatcher>();
  ManualDispatcher* manual = owned.get();
  TerminateRecorder system(std::move(owned));
  manual->RunUntilIdle();
  ActorRef slow = system.CreateActorOf(manual, "Slow", BuildTestActor());
  manual->RunUntilIdle();

  // Nobody runs the actor, so it cannot stop in time.
  system.StopActor(slow, std::chrono::seconds(0));
  EXPECT_EQ(system.reasons, std::vector<std::string>{"Timeout while stopping Slow actor."});
  system.Stop(std::chrono::seconds(0));
  EXPECT_EQ(system.reasons.back(), "Timeout while stopping the actor system. Still running: Slow, WorkerPool.");

  manual->RunUntilIdle();
  EXPECT_FALSE(system.HasActors());
  system.Stop(std::chrono::seconds(0));
  EXPECT_EQ(system.reasons.size(), 2u);
  EXPECT_EQ(system.GetDispatcher(), nullptr);
}

// A call paused in a delay when the system stops ends there, as its actor's
// stop makes it: the delay's end must still reach it, or the actor never
// stops and the system's stop runs into its time-out.
TEST(ActorSystemStopTest, ACallPausedWhenTheSystemStopsEndsAndItsActorStops) {
  auto owned = std::make_unique<TerminateRecorder>(
      std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  TerminateRecorder& system = *owned;
  ActorRef sleeper = system.CreateActorOf(system.GetDispatcher(), "Sleeper", resumable_test::BuildResumable());
  // Shared with the call, which may outlive this test when it never ends.
  auto pausing = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<std::string>>();
  resumable_test::RunIn(sleeper, [pausing, ended](resumable_test::ResumableTestActor& self) {
    pausing->set_value();
    try {
      self.AwaitDelay(3600 * 1000);
      ended->set_value("resumed");
    } catch (const ActorStoppedException&) {
      ended->set_value("stopped");
      throw;
    }
  });
  pausing->get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  system.Stop(std::chrono::seconds(5));
  EXPECT_EQ(system.reasons, std::vector<std::string>{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::future<std::string> end = ended->get_future();
  if (end.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "the paused call did not end";
    // The system's destructor would wait for it again: it is left running.
    static_cast<void>(owned.release());
    return;
  }
  EXPECT_EQ(end.get(), "stopped");
  EXPECT_EQ(sleeper->GetState(), ActorState::STOPPED);
  EXPECT_FALSE(system.HasActors());
}

class RunningSystemTest : public ::testing::Test {
 protected:
  RunningSystemTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)) {}
  ActorSystem system_;
};

TEST_F(RunningSystemTest, StopActorReturnsOnceTheSubtreeHasStopped) {
  std::vector<ActorRef> children;
  std::promise<void> started;
  TestActor::Hooks hooks;
  hooks.onStart = [&](TestActor& self) {
    for (const char* name : {"Left", "Right"}) {
      TestActor::Hooks childHooks;
      childHooks.onStart = [](TestActor& child) { child.CreateChild("Leaf", BuildTestActor()); };
      children.push_back(self.CreateChild(name, BuildTestActor(childHooks)));
    }
    started.set_value();
  };
  ActorRef root = system_.CreateActorOf(system_.GetDispatcher(), "Root", BuildTestActor(hooks));
  started.get_future().wait();

  system_.StopActor(children[0], test_support::kDeadline);  // a child: only told
  system_.StopActor(root, test_support::kDeadline);
  EXPECT_EQ(system_.GetActorRef("Root"), nullptr);
  EXPECT_EQ(root->GetState(), ActorState::STOPPED);
  for (const ActorRef& child : children) {
    EXPECT_EQ(child->GetState(), ActorState::STOPPED);
  }
}

// A delayed message holds its target until the timer ends: at the target's
// stop it is told at once and turned away, so that the stopped actor (and
// all it refers to) is freed without waiting out the delay.
TEST_F(RunningSystemTest, AStoppedActorsDelayedMessagesAreToldAtItsStopAndReleaseIt) {
  ActorRef actor = system_.CreateActorOf(system_.GetDispatcher(), "Waiting", BuildTestActor());
  const ActorRefWeak watched = actor;
  auto query = std::make_unique<ExternalQuery<void>>(nullptr);
  std::future<void> answer = query->GetFuture();
  constexpr int64_t kAnHour = 3600 * 1000;
  system_.SendDelayed(kAnHour, actor, std::move(query));
  system_.StopActor(std::exchange(actor, nullptr), test_support::kDeadline);
  ASSERT_EQ(answer.wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_THROW(answer.get(), ActorStoppedException);
  // The timer's handler lets go of the actor just after the answer.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(watched.expired());
}

// A transport's Stop runs without the system's locks held, so it may wait for
// another thread that resolves addresses.
TEST_F(RunningSystemTest, TransportStopsWithoutTheSystemLocked) {
  system_.CreateActorOf(system_.GetDispatcher(), "Local", BuildTestActor());
  auto transport = std::make_shared<FakeTransport>();
  bool resolvedMeanwhile = false;
  transport->onStop = [&] {
    auto other = std::async(std::launch::async, [&] {
      return system_.GetActorRef("actor.fake://host:1/Remote") != nullptr && system_.GetActorRef("Local") != nullptr;
    });
    // Generous: it only runs out when the lock is held, and then the
    // resolution finishes once Stop has returned.
    resolvedMeanwhile = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready && other.get();
  };
  system_.RegisterTransport(transport);
  system_.Stop(test_support::kDeadline);
  EXPECT_EQ(transport->stops, 1);
  EXPECT_TRUE(resolvedMeanwhile);
}

TEST_F(RunningSystemTest, StopsOnceAndRefusesWorkAfterwards) {
  auto transport = std::make_shared<FakeTransport>();
  system_.RegisterTransport(transport);
  ActorRef kept = system_.CreateActorOf(system_.GetDispatcher(), "Kept", BuildTestActor());
  system_.Stop(test_support::kDeadline);
  EXPECT_EQ(transport->stops, 1);
  EXPECT_EQ(kept->GetState(), ActorState::STOPPED);
  EXPECT_EQ(system_.GetActorRef("Kept"), nullptr);
  EXPECT_EQ(system_.GetFactory(), nullptr);
  EXPECT_THROW(system_.CreateActorOf(nullptr, "Late", BuildTestActor()), InvalidStateException);

  auto query = std::make_unique<ExternalQuery<void>>(nullptr);
  std::future<void> answer = query->GetFuture();
  kept->Tell(std::move(query), nullptr);
  EXPECT_THROW(answer.get(), ActorStoppedException);

  system_.Stop(test_support::kDeadline);
  EXPECT_EQ(transport->stops, 1);
}

}  // namespace
