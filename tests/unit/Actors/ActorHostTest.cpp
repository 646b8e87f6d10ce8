/*
 * Checks how an actor's host moves between INITIAL, STARTING, RUNNING, STOPPING and STOPPED, and
 * what happens to messages, children and the registry on the way. Messages wait in a manual
 * dispatcher until the test calls RunUntilIdle or RunOne, so states can be examined between steps
 * on a single thread. Tests on ActorHostTest mostly create actors through the system, which
 * registers them and queues their start; those on DetachedHostTest build bare hosts and send the
 * start themselves. Behaviour is injected through hooks that refer to the test's local variables,
 * which therefore have to outlive the running of the messages.
 */
#include "Actors/ActorHost.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/Actor.h"
#include "Actors/ActorFactory.h"
#include "Actors/ActorSystem.h"
#include "Actors/ExternalQuery.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Message.h"
#include "ActorTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"

namespace {

using actors_test::BuildTestActor;
using actors_test::ManualActorSystemFixture;
using actors_test::ManualDispatcher;
using actors_test::NumberMessage;
using actors_test::NumberOf;
using actors_test::TestActor;

// The manual actor system with plain test actors.
class ActorHostTest : public ManualActorSystemFixture {
 protected:
  // Creation also queues the start, yet the actor stays INITIAL until the dispatcher is run. A
  // test can therefore put messages behind the start before anything has happened.
  ActorRef Create(const std::string& name, TestActor::Hooks hooks = {}) {
    Track(name);
    return system_->CreateActorOf(manual_, name, BuildTestActor(std::move(hooks)));
  }

  // Works for local actors only: for another kind of reference the cast gives a null pointer,
  // which is dereferenced here.
  static ActorHost& HostOf(const ActorRef& actor) {
    return *std::dynamic_pointer_cast<LocalActorRef>(actor)->GetHost();
  }

  static void Tell(const ActorRef& actor, std::unique_ptr<Message> message) {
    actor->Tell(std::move(message), nullptr);
  }
};

TEST_F(ActorHostTest, RunsTheLifeCycleOfAnActor) {
  LogCapture log("Worker7");
  std::vector<std::string> events;
  TestActor::Hooks hooks;
  hooks.onStart = [&](TestActor&) { events.push_back("start"); };
  hooks.onReceive = [&](TestActor&, std::unique_ptr<Message> m) {
    events.push_back("receive " + std::to_string(NumberOf(*m)));
  };
  hooks.onStop = [&](TestActor&) { events.push_back("stop"); };
  ActorRef actor = Create("Pool/Worker7", hooks);
  EXPECT_EQ(actor->GetState(), ActorState::INITIAL);
  EXPECT_EQ(actor->GetUri(), "Pool/Worker7");

  manual_->RunUntilIdle();
  EXPECT_EQ(actor->GetState(), ActorState::RUNNING);
  Tell(actor, std::make_unique<NumberMessage>(1));
  manual_->RunUntilIdle();
  // The stop and the number are queued before either runs, so the number meets an actor that has
  // already stopped and "receive 2" never appears among the events.
  Tell(actor, std::make_unique<StopMessage>(0));
  Tell(actor, std::make_unique<NumberMessage>(2));  // behind the stop: a dead letter
  manual_->RunUntilIdle();

  EXPECT_EQ(events, (std::vector<std::string>{"start", "receive 1", "stop"}));
  EXPECT_EQ(actor->GetState(), ActorState::STOPPED);
  EXPECT_EQ(system_->GetActorRef("Pool/Worker7"), nullptr);
  const std::vector<std::string> expectedLines = {"Starting actor Pool/Worker7...", "Actor Pool/Worker7 started.",
                                                  "Stopping actor Pool/Worker7...", "Actor Pool/Worker7 stopped."};
  for (const std::string& line : expectedLines) {
    EXPECT_EQ(log.Count(line), 1) << line;
  }
  // The profiler is named after the last part of the uri, so "Pool/Worker7" gives "Worker7", then
  // two blanks and "OnReceive".
  EXPECT_EQ(ProfilerRegistry::Instance().FindMatching("Worker7  OnReceive").size(), 1u);
}

TEST_F(ActorHostTest, ActorsTheSystemNumbersShareOneProfilerSoTheRegistryStaysBounded) {
  ProfilerRegistry& registry = ProfilerRegistry::Instance();
  const auto profilers = [&] { return registry.FindMatching(".*").size(); };
  // Each name as the first actor's profiler makes it, then a second actor of
  // the same kind, which must find that profiler and add none.
  const struct {
    // The last part of the name decides. "Pool/17" ends in digits alone and falls under
    // UnnamedActors, while "Queue42" has letters and keeps its own profiler, which "Pool/Queue42"
    // then shares.
    std::string first;
    std::string second;
    std::string profiler;
  } cases[] = {
      {"", "", "UnnamedActors  OnReceive"},
      {"Pool/17", "Pool/18", "UnnamedActors  OnReceive"},
      {"Queue42", "Pool/Queue42", "Queue42  OnReceive"},
      {"Pool/Cache", "Other/Cache", "Cache  OnReceive"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE("'" + each.first + "'");
    ActorRef first = system_->CreateActorOf(manual_, each.first, BuildTestActor({}));
    // The uri is asked from the actor because the name passed in may be empty.
    Track(first->GetUri());
    manual_->RunUntilIdle();
    EXPECT_EQ(HostOf(first).GetProfiler(), &registry.GetProfiler(each.profiler));
    // Counted after the first actor and the lookup by name, so an increase could only come from
    // the second actor.
    const size_t before = profilers();
    ActorRef second = system_->CreateActorOf(manual_, each.second, BuildTestActor({}));
    Track(second->GetUri());
    manual_->RunUntilIdle();
    EXPECT_EQ(HostOf(second).GetProfiler(), HostOf(first).GetProfiler());
    EXPECT_EQ(profilers(), before);
  }
  // Many numbered actors made and gone: no profiler more.
  const size_t before = profilers();
  // Each round creates an actor without a name, stops it and lets it finish. With a profiler per
  // actor the count would grow by 50.
  for (int i = 0; i < 50; ++i) {
    ActorRef actor = system_->CreateActorOf(manual_, "", BuildTestActor({}));
    actor->Tell(std::make_unique<StopMessage>(0), nullptr);
    manual_->RunUntilIdle();
  }
  EXPECT_EQ(profilers(), before);
  // One letter among the digits is enough to keep the name. An empty last part is kept as it is
  // too, and leaves just the suffix.
  EXPECT_EQ(OnReceiveProfilerName("A/7x"), "7x  OnReceive");
  EXPECT_EQ(OnReceiveProfilerName("A/"), "  OnReceive");
}

TEST_F(ActorHostTest, ASecondStartOfARunningActorChangesNothing) {
  LogCapture log("Twice");
  int starts = 0;
  TestActor::Hooks hooks;
  hooks.onStart = [&](TestActor&) { ++starts; };
  ActorRef actor = Create("Twice", hooks);
  manual_->RunUntilIdle();
  // The first start has logged its lines by now, so the later comparison shows that the second
  // start logs nothing under this name.
  const size_t linesAfterStart = log.Lines().size();
  Tell(actor, std::make_unique<StartMessage>());
  manual_->RunUntilIdle();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(actor->GetState(), ActorState::RUNNING);
  EXPECT_EQ(log.Lines().size(), linesAfterStart);
}

TEST_F(ActorHostTest, AStartThatThrowsAStandardExceptionStopsTheActor) {
  LogCapture log("Fragile");
  int attempts = 0;
  std::vector<int> received;
  TestActor::Hooks hooks;
  hooks.onStart = [&](TestActor&) {
    // Fails on the first attempt only, so the same actor can start successfully later in the test.
    if (++attempts == 1) {
      ORVIK_THROW(InvalidStateException("not today"));
    }
  };
  hooks.onReceive = [&](TestActor&, std::unique_ptr<Message> m) { received.push_back(NumberOf(*m)); };
  ActorRef actor = Create("Fragile", hooks);
  // Queued behind the start that fails. The message finds the actor STOPPED and is not kept for
  // the restart, which is why only 2 is received in the end.
  Tell(actor, std::make_unique<NumberMessage>(1));
  manual_->RunUntilIdle();
  EXPECT_EQ(actor->GetState(), ActorState::STOPPED);
  EXPECT_EQ(log.Count("Actor Fragile failed to start: "), 1);
  EXPECT_EQ(log.Count("not today"), 1);
  EXPECT_TRUE(received.empty());

  // A stopped actor may be started again.
  Tell(actor, std::make_unique<StartMessage>());
  Tell(actor, std::make_unique<NumberMessage>(2));
  manual_->RunUntilIdle();
  EXPECT_EQ(actor->GetState(), ActorState::RUNNING);
  EXPECT_EQ(received, std::vector<int>{2});
}

TEST_F(ActorHostTest, AnActorWhoseStartFailedLeavesOnItsStop) {
  // The start fails after it made a child, and the child's own start fails.
  TestActor::Hooks childHooks;
  childHooks.onStart = [](TestActor&) { throw std::runtime_error("child cannot start"); };
  TestActor::Hooks hooks;
  // The child is made before the throw, so the parent ends up STOPPED while it still has an entry
  // for the child. A failed start removes neither of them; that is left to the stop message sent
  // below.
  hooks.onStart = [&](TestActor& self) {
    self.CreateChild("Sickly", BuildTestActor(childHooks));
    throw std::runtime_error("parent cannot start");
  };
  ActorRef parent = Create("Failed", hooks);
  manual_->RunUntilIdle();
  ASSERT_EQ(parent->GetState(), ActorState::STOPPED);
  const ActorRef child = HostOf(parent).GetActor()->GetChildren().at("Sickly");
  ASSERT_EQ(child->GetState(), ActorState::STOPPED);

  Tell(parent, std::make_unique<StopMessage>(0));
  manual_->RunUntilIdle();
  EXPECT_EQ(system_->GetActorRef("Failed"), nullptr);
  EXPECT_TRUE(HostOf(parent).GetActor()->GetChildren().empty());

  // A further stop of the stopped actor changes nothing.
  Tell(parent, std::make_unique<StopMessage>(0));
  // One message is run, the stop itself. A larger number would mean that the stop had caused
  // further messages.
  EXPECT_EQ(manual_->RunUntilIdle(), 1);
}

TEST_F(ActorHostTest, AStartThatThrowsSomethingElseLeavesTheActorStarting) {
  LogCapture log("Odd");
  TestActor::Hooks hooks;
  // An int is not a std::exception. The state then remains STARTING instead of going to STOPPED,
  // and from STARTING a new start is refused with a log line.
  hooks.onStart = [](TestActor&) { throw 7; };
  ActorRef actor = Create("Odd", hooks);
  manual_->RunUntilIdle();
  EXPECT_EQ(actor->GetState(), ActorState::STARTING);

  Tell(actor, std::make_unique<StartMessage>());
  manual_->RunUntilIdle();
  EXPECT_EQ(log.Count("Actor Odd can't be started because it's in state STARTING"), 1);
}

// Hosts made without the factory: they are in no registry, so a stop that
// never completes leaves nothing behind for the system to wait for.
class DetachedHostTest : public ::testing::Test {
 protected:
  // The host gets an empty parent reference and no start message. Tell goes through the stored
  // reference, so it reaches the host made last.
  std::shared_ptr<ActorHost> MakeHost(const std::string& name, TestActor::Hooks hooks) {
    auto host =
        std::make_shared<ActorHost>(std::make_unique<TestActor>(std::move(hooks)), &manual_, name, ActorRefWeak());
    reference_ = std::make_shared<LocalActorRef>(host);
    return host;
  }
  void Tell(std::unique_ptr<Message> message) { reference_->Tell(std::move(message), nullptr); }

  // Declared before the reference so that it is destroyed after it: the host holds a pointer to
  // this dispatcher.
  ManualDispatcher manual_;
  ActorRef reference_;
};

TEST_F(DetachedHostTest, AStopBeforeTheStartIsIgnoredSilently) {
  LogCapture log("Early");
  bool started = false;
  TestActor::Hooks hooks;
  hooks.onStart = [&](TestActor&) { started = true; };
  auto host = MakeHost("Early", hooks);
  // The stop is dropped and not remembered. The start that follows runs normally, and the actor
  // does not stop afterwards.
  Tell(std::make_unique<StopMessage>(0));
  manual_.RunUntilIdle();
  EXPECT_EQ(host->GetState(), ActorState::INITIAL);
  EXPECT_TRUE(log.Lines().empty());

  Tell(std::make_unique<StartMessage>());
  manual_.RunUntilIdle();
  EXPECT_TRUE(started);
  EXPECT_EQ(host->GetState(), ActorState::RUNNING);
}

TEST_F(DetachedHostTest, AStopThatThrowsLeavesTheActorStopping) {
  LogCapture log("Stubborn");
  TestActor::Hooks hooks;
  // Unlike a failed start, which ends in STOPPED and can be repeated, a failed stop stays in
  // STOPPING, and a second stop is refused with a log line.
  hooks.onStop = [](TestActor&) { ORVIK_THROW(InternalErrorException("cannot let go")); };
  auto host = MakeHost("Stubborn", hooks);
  Tell(std::make_unique<StartMessage>());
  Tell(std::make_unique<StopMessage>(0));
  manual_.RunUntilIdle();
  EXPECT_EQ(host->GetState(), ActorState::STOPPING);
  EXPECT_EQ(log.Count("Actor Stubborn failed to stop: "), 1);

  Tell(std::make_unique<StopMessage>(0));
  manual_.RunUntilIdle();
  EXPECT_EQ(log.Count("Actor Stubborn can't be stopped because it's in state STOPPING"), 1);
}

TEST_F(DetachedHostTest, AFailingMessageDoesNotStopTheNextOne) {
  std::vector<int> handled;
  TestActor::Hooks hooks;
  hooks.onReceive = [&](TestActor&, std::unique_ptr<Message> m) {
    // Noted before the throws, so the list shows that all three messages arrived: 1 fails with a
    // standard exception, 2 with an int, and 3 is handled normally.
    handled.push_back(NumberOf(*m));
    if (NumberOf(*m) == 1) {
      throw std::runtime_error("first message fails");
    }
    if (NumberOf(*m) == 2) {
      throw 2;
    }
  };
  MakeHost("Resilient", hooks);
  Tell(std::make_unique<StartMessage>());
  for (int i = 1; i <= 3; ++i) {
    Tell(std::make_unique<NumberMessage>(i));
  }
  manual_.RunUntilIdle();
  EXPECT_EQ(handled, (std::vector<int>{1, 2, 3}));
}

TEST_F(DetachedHostTest, ChildrenNeedAnActorOfTheSystem) {
  auto host = MakeHost("Loner", {});
  try {
    host->GetActor()->CreateChild("child", BuildTestActor());
    FAIL() << "no exception";
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e),
                 "Cannot create a child actor if the parent does not exist in the actor system");
  }
}

TEST_F(ActorHostTest, StopsATreeLeavesFirst) {
  std::vector<std::string> events;
  // The returned hook copies the name, because the string passed in is gone by the time the actor
  // stops. The event list is shared by reference.
  const auto stopHook = [&events](const std::string& name) {
    return [&events, name](TestActor&) { events.push_back("stop " + name); };
  };
  TestActor::Hooks parentHooks;
  parentHooks.onStart = [&](TestActor& self) {
    TestActor::Hooks firstHooks;
    firstHooks.onStop = stopHook("C1");
    firstHooks.onStart = [&](TestActor& child) {
      TestActor::Hooks grandchildHooks;
      grandchildHooks.onStop = stopHook("G");
      child.CreateChild("G", BuildTestActor(grandchildHooks));
    };
    self.CreateChild("C1", BuildTestActor(firstHooks));
    for (const char* name : {"C2", "C3"}) {
      TestActor::Hooks childHooks;
      childHooks.onStop = stopHook(name);
      self.CreateChild(name, BuildTestActor(childHooks));
    }
  };
  parentHooks.onStop = stopHook("P");
  ActorRef parent = Create("P", parentHooks);
  manual_->RunUntilIdle();
  auto* parentActor = HostOf(parent).GetActor();
  ASSERT_EQ(parentActor->GetChildren().size(), 3u);
  const ActorRef first = parentActor->GetChildren().at("C1");
  ASSERT_EQ(HostOf(first).GetActor()->GetChildren().size(), 1u);

  Tell(parent, std::make_unique<StopMessage>(0));
  // Runs one message at a time to catch the moment the root leaves the registry. The marker is
  // added once, since the last event is compared first, and that event exists because "stop P" was
  // noted earlier.
  while (manual_->RunOne()) {
    if (system_->GetActorRef("P") == nullptr && events.back() != "P left") {
      events.push_back("P left");
    }
  }
  // Five stop events, for P, C1, C2, C3 and G, and the marker. OnStop runs from the root
  // downwards, but the root leaves the registry only after the whole tree has stopped, so the
  // marker comes last.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.front(), "stop P");
  EXPECT_EQ(events.back(), "P left");
  const auto position = [&events](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_LT(position("stop C1"), position("stop G"));  // a parent's OnStop tells its children
  EXPECT_TRUE(parentActor->GetChildren().empty());
  EXPECT_EQ(first->GetState(), ActorState::STOPPED);
}

TEST_F(ActorHostTest, AParentWaitsForItsLastChildBeforeItCompletes) {
  TestActor::Hooks parentHooks;
  parentHooks.onStart = [](TestActor& self) {
    for (const char* name : {"A", "B", "C"}) {
      self.CreateChild(name, BuildTestActor());
    }
  };
  ActorRef parent = Create("Mother", parentHooks);
  manual_->RunUntilIdle();
  Actor* mother = HostOf(parent).GetActor();

  // Stop the children one at a time, by hand: the parent, told to stop after
  // the first one, completes only when the third one has reported.
  const ActorRef a = mother->GetChildren().at("A");
  // These copies keep the children reachable after the parent has dropped its own entries for
  // them.
  const ActorRef b = mother->GetChildren().at("B");
  const ActorRef c = mother->GetChildren().at("C");
  Tell(a, std::make_unique<StopMessage>(0));
  manual_->RunUntilIdle();
  EXPECT_EQ(mother->GetChildren().size(), 2u);  // forgotten while the parent runs
  EXPECT_EQ(parent->GetState(), ActorState::RUNNING);

  Tell(parent, std::make_unique<StopMessage>(0));
  manual_->RunUntilIdle();
  EXPECT_EQ(system_->GetActorRef("Mother"), nullptr);
  EXPECT_EQ(b->GetState(), ActorState::STOPPED);
  EXPECT_EQ(c->GetState(), ActorState::STOPPED);
}

TEST_F(ActorHostTest, AnOrphanCompletesItsStopWithoutTouchingANamesake) {
  ActorRef namesake = Create("Twin");
  TestActor::Hooks parentHooks;
  parentHooks.onStart = [](TestActor& self) { self.CreateChild("Twin", BuildTestActor()); };
  // Made by the factory directly, so the system's registry holds no reference to the parent, and
  // resetting the variable below is enough to destroy it.
  ActorRef parent = system_->GetFactory()->CreateActor(BuildTestActor(parentHooks), manual_, "Orphanage", {});
  manual_->RunUntilIdle();
  // This copy keeps the child alive when its parent is destroyed.
  const ActorRef orphan = HostOf(parent).GetActor()->GetChildren().at("Twin");
  parent.reset();  // the only reference: the parent goes, the child stays
  manual_->RunUntilIdle();
  ASSERT_TRUE(HostOf(orphan).GetParent().expired());

  Tell(orphan, std::make_unique<StopMessage>(0));
  manual_->RunUntilIdle();
  EXPECT_EQ(orphan->GetState(), ActorState::STOPPED);
  // The orphan bears the name of a registered actor. Removing by name alone at the end of its stop
  // would have taken the other actor out of the registry.
  EXPECT_EQ(system_->GetActorRef("Twin"), namesake);
}

TEST_F(ActorHostTest, ADuplicateChildNameThrowsAfterTheChildWasMade) {
  std::string failure;
  int childStarts = 0;
  TestActor::Hooks childHooks;
  childHooks.onStart = [&](TestActor&) { ++childStarts; };
  TestActor::Hooks parentHooks;
  parentHooks.onStart = [&](TestActor& self) {
    self.CreateChild("Kid", BuildTestActor(childHooks));
    try {
      // The name is checked after the second child has been created and its start queued. Both
      // children therefore start, giving 2, while the parent keeps one entry. Catching the
      // exception here lets the parent's own start succeed.
      self.CreateChild("Kid", BuildTestActor(childHooks));
    } catch (const InvalidArgumentException& e) {
      failure = GetOriginalExceptionMessage(e);
    }
  };
  ActorRef parent = Create("Family", parentHooks);
  manual_->RunUntilIdle();
  EXPECT_EQ(failure, "Child actor 'Kid' already exists");
  EXPECT_EQ(childStarts, 2);
  EXPECT_EQ(HostOf(parent).GetActor()->GetChildren().size(), 1u);
}

TEST_F(ActorHostTest, MessagesBehindAStopBecomeDeadLetters) {
  LogCapture log("ActorSystem");
  ActorRef actor = Create("Closing");
  manual_->RunUntilIdle();
  auto call = std::make_unique<MethodCallMessage<actors_test::Calculator, int, int, int>>(
      0, &actors_test::Calculator::Add, 1, 2);
  auto query = std::make_unique<ExternalQuery<int>>(std::move(call));
  // The future has to be taken before the query is moved into Tell.
  std::future<int> answer = query->GetFuture();
  Tell(actor, std::make_unique<StopMessage>(0));
  Tell(actor, std::make_unique<NumberMessage>(1));
  Tell(actor, std::move(query));
  manual_->RunUntilIdle();
  // The dispatcher has run by now, so the future is ready. Waiting on it earlier would block the
  // one thread that drives the dispatcher.
  EXPECT_THROW(answer.get(), ActorStoppedException);
  EXPECT_EQ(log.Count("Dead letter sent to Closing"), 2);

  // A reference kept after the actor left the registry still takes messages.
  auto late = std::make_unique<ExternalQuery<int>>(nullptr);
  std::future<int> lateAnswer = late->GetFuture();
  Tell(actor, std::move(late));
  manual_->RunUntilIdle();
  EXPECT_THROW(lateAnswer.get(), ActorStoppedException);
}

TEST_F(ActorHostTest, FailedCreationsStartNothing) {
  LogCapture log("ActorSystem");
  EXPECT_THROW(system_->CreateActorOf(manual_, "Broken", []() -> Actor* { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(log.Count("Create actor Broken failed: "), 1);
  // An empty builder fails when it is called, with the standard library's own exception. The next
  // case has a builder that runs but returns null, which is reported as an invalid argument.
  EXPECT_THROW(system_->CreateActorOf(manual_, "Empty", ActorBuilder()), std::bad_function_call);
  EXPECT_THROW(system_->CreateActorOf(manual_, "Null", [] { return static_cast<Actor*>(nullptr); }),
               InvalidArgumentException);
  // Zero messages run, so none of the three failures left a start in the queue.
  EXPECT_EQ(manual_->RunUntilIdle(), 0);
  for (const char* name : {"Broken", "Empty", "Null"}) {
    EXPECT_EQ(system_->GetActorRef(name), nullptr) << name;
  }
}

}  // namespace
