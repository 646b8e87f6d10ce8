#include "Actors/CallableActor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/CallableActorHost.h"
#include "Actors/ExternalQuery.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Mailbox.h"
#include "Actors/ResumableActorHostBase.h"
#include "ActorTestSupport.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using callable_test::Gate;
using callable_test::GateActor;
using callable_test::SystemFixture;
using callable_test::WaitUntilParked;

class Adder {
 public:
  virtual ~Adder() = default;
  virtual int Add(int a, int b) = 0;
};

class Namer {
 public:
  virtual ~Namer() = default;
  virtual std::string Name() = 0;
};

class Thrower {
 public:
  virtual ~Thrower() = default;
  enum Kind { kWrapped, kStandard, kInteger, kLogic };
  virtual void Throw(int kind) = 0;
};

class NotServed {
 public:
  virtual ~NotServed() = default;
  virtual int Nothing() = 0;
};

/// What the actor saw of its running call: inside the method and after it.
class CallState {
 public:
  virtual ~CallState() = default;
  /// Priority and whether a record is set, inside the method.
  virtual std::string Inside() = 0;
  /// The same, read after the previous call had ended.
  virtual std::string AfterPrevious() = 0;
};

class MultiActor : public CallableActor<Adder, Namer, Thrower, CallState> {
 public:
  int Add(int a, int b) override { return a + b; }
  std::string Name() override { return "multi"; }
  void Throw(int kind) override {
    switch (kind) {
      case kWrapped:
        ORVIK_THROW(InvalidArgumentException("wrapped"), 42);
      case kStandard:
        throw std::runtime_error("plain");
      case kInteger:
        throw 7;
      default:
        throw std::logic_error("logic");
    }
  }
  std::string Inside() override { return Describe(); }
  std::string AfterPrevious() override { return afterPrevious_; }

  void OnReceive(std::unique_ptr<Message> message) override {
    CallableActor::OnReceive(std::move(message));
    afterPrevious_ = Describe();
  }

 private:
  std::string Describe() const {
    return std::to_string(GetCurrentPriority()) + (GetCurrentCall() != nullptr ? "+call" : "-");
  }
  std::string afterPrevious_;
};

class CallableActorTest : public SystemFixture {
 protected:
  CallableActorTest() { multi_ = Make<MultiActor>("Multi"); }
  ActorRef multi_;
};

TEST_F(CallableActorTest, RunsOnACallableHost) {
  auto* local = dynamic_cast<LocalActorRef*>(multi_.get());
  ASSERT_NE(local, nullptr);
  EXPECT_NE(dynamic_cast<CallableActorHost*>(local->GetHost().get()), nullptr);
  EXPECT_NE(local->GetHost()->GetCallableHost(), nullptr);
  EXPECT_NE(local->GetHost()->GetResumableHost(), nullptr);
}

TEST_F(CallableActorTest, DispatchesEachInterfaceToItsMethods) {
  EXPECT_EQ(CallExternal(0, multi_, &Adder::Add, 2, 3), 5);
  EXPECT_EQ(CallExternal(0, multi_, &Namer::Name), "multi");
  RunInActor([&] { EXPECT_EQ(AwaitCall(*ResumableActorHostBase::currentActor, 0, multi_, &Adder::Add, 4, 5), 9); });
}

TEST_F(CallableActorTest, FailsACallForAnInterfaceItDoesNotServe) {
  try {
    CallExternal(0, multi_, &NotServed::Nothing);
    FAIL() << "no exception";
  } catch (const ExceptionWrapper<NotImplementedException>& e) {
    EXPECT_STREQ(e.GetOriginalMessage(), "This operation is not implemented.");
    EXPECT_STREQ(e.Function(), "virtual void CallableActorBase::UnknownMessageHandler(std::unique_ptr<Message>)");
  }
  // The actor goes on with its next call.
  EXPECT_EQ(CallExternal(0, multi_, &Adder::Add, 1, 1), 2);
}

TEST_F(CallableActorTest, AQueryWithoutMethodCallIsNotImplemented) {
  auto query = std::make_unique<ExternalQuery<void>>(nullptr);
  std::future<void> answer = query->GetFuture();
  multi_->Tell(std::move(query), nullptr);
  EXPECT_THROW(answer.get(), NotImplementedException);
}

// Exceptions ride the reply with their own type, to threads outside and to
// awaiting actors alike.
void ExpectExceptionsKeepTheirType(const std::function<void(int)>& call) {
  try {
    call(Thrower::kWrapped);
    ADD_FAILURE() << "no exception";
  } catch (const ExceptionWrapper<InvalidArgumentException>& e) {
    EXPECT_STREQ(e.GetOriginalMessage(), "wrapped");
    ASSERT_EQ(e.AdditionalArguments().size(), 1u);
    EXPECT_EQ(e.AdditionalArguments().front(), "42");
    EXPECT_NE(std::string(e.Function()).find("MultiActor::Throw"), std::string::npos);
  }
  try {
    call(Thrower::kStandard);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(dynamic_cast<const ExceptionWrapperBase*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "plain");
  }
  try {
    call(Thrower::kLogic);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "logic");
  }
  try {
    call(Thrower::kInteger);
    ADD_FAILURE() << "no exception";
  } catch (const ExceptionWrapper<std::runtime_error>& e) {
    EXPECT_STREQ(e.GetOriginalMessage(), "Unknown non-standard error occurred.");
    // The method of the interface that was called, as the compiler spells
    // it: GCC names the template's parameters ("CallableActor<Is>", "with",
    // "{anonymous}"), clang their arguments ("(anonymous namespace)").
    const std::string function = e.Function();
    EXPECT_THAT(function, ::testing::ContainsRegex("CallableActor<.+>::CallMethod\\(Message ?\\*\\)"));
    EXPECT_THAT(function, ::testing::ContainsRegex(
                              "SpecificInterface = (\\{anonymous\\}|\\(anonymous namespace\\))::Thrower[];]"));
  }
}

TEST_F(CallableActorTest, ExceptionsReachAnOutsideCallerWithTheirOwnType) {
  ExpectExceptionsKeepTheirType([&](int kind) { CallExternal(0, multi_, &Thrower::Throw, kind); });
}

TEST_F(CallableActorTest, ExceptionsReachAnAwaitingActorWithTheirOwnType) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    ExpectExceptionsKeepTheirType([&](int kind) { AwaitCall(caller, 0, multi_, &Thrower::Throw, kind); });
  });
}

TEST_F(CallableActorTest, AMethodSeesItsCallsPriorityAndRecordOnlyWhileItRuns) {
  EXPECT_EQ(CallExternal(5, multi_, &CallState::Inside), "5+call");
  EXPECT_EQ(CallExternal(-5, multi_, &CallState::AfterPrevious), "0-");
  EXPECT_EQ(CallExternal(10, multi_, &CallState::Inside), "10+call");
}

// ---- Stacked levels --------------------------------------------------------

class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string Greet() = 0;
};

class BaseLevel : public CallableActor<Adder, Greeter> {
 public:
  explicit BaseLevel(std::string greeting) : greeting_(std::move(greeting)) {}
  int Add(int a, int b) override { return a + b + 100; }
  std::string Greet() override { return greeting_; }

 private:
  std::string greeting_;
};

class OuterLevel : public CallableActor<BaseLevel, Namer> {
 public:
  OuterLevel() : CallableActor("hello from the base") {}
  std::string Name() override { return "outer"; }
};

TEST(CallableActorLevelsTest, OnlyOneCallableBaseIsInTheActor) {
  OuterLevel actor;
  CallableActorBase& base = actor;
  EXPECT_EQ(dynamic_cast<OuterLevel*>(&base), &actor);
  static_assert(callable_detail::kStandsOnCallable<BaseLevel, Namer>);
  static_assert(!callable_detail::kStandsOnCallable<Adder, Namer>);
  static_assert(!callable_detail::kStandsOnCallable<>);
}

TEST_F(CallableActorTest, TheOuterLevelRunsItsInterfacesAndTheBaseLevelTheRest) {
  const ActorRef outer = Make<OuterLevel>("Outer");
  EXPECT_EQ(CallExternal(0, outer, &Namer::Name), "outer");
  EXPECT_EQ(CallExternal(0, outer, &Greeter::Greet), "hello from the base");
  EXPECT_EQ(CallExternal(0, outer, &Adder::Add, 1, 2), 103);
  EXPECT_THROW(CallExternal(0, outer, &NotServed::Nothing), NotImplementedException);
}

TEST_F(CallableActorTest, AnActorWithoutInterfacesServesNothing) {
  const ActorRef empty = Make<CallableActor<>>("Empty");
  EXPECT_THROW(CallExternal(0, empty, &Adder::Add, 1, 2), NotImplementedException);
}

// Many interfaces share few buckets; every one must still be found.
template <int N>
class Numbered {
 public:
  virtual ~Numbered() = default;
  virtual int Number() = 0;
};

class ManyImpl : public CallableActor<Numbered<0>, Numbered<1>, Numbered<2>, Numbered<3>, Numbered<4>, Numbered<5>,
                                      Numbered<6>, Numbered<7>> {
 public:
  // Numbered<N>::Number is the same name in every base: one override serves
  // them all, so each call reports which base it was dispatched through.
  int Number() override { return GetCurrentPriority(); }
};

template <int N>
void ExpectServed(const ActorRef& actor) {
  EXPECT_EQ(CallExternal(N, actor, &Numbered<N>::Number), N);
}

TEST_F(CallableActorTest, FindsEveryInterfaceAmongMany) {
  const ActorRef many = Make<ManyImpl>("Many");
  ExpectServed<0>(many);
  ExpectServed<1>(many);
  ExpectServed<2>(many);
  ExpectServed<3>(many);
  ExpectServed<4>(many);
  ExpectServed<5>(many);
  ExpectServed<6>(many);
  ExpectServed<7>(many);
  EXPECT_THROW(CallExternal(8, many, &Numbered<8>::Number), NotImplementedException);
}

// Two interfaces whose members share names but not results: each is served
// through a type that stands for it and names its members apart.
class Lamp {
 public:
  virtual ~Lamp() = default;
  virtual int Level() = 0;
  virtual void Switch(bool on) = 0;
};

class Fan {
 public:
  virtual ~Fan() = default;
  virtual std::string Level() = 0;
  virtual void Switch(bool on) = 0;
};

class LampSlots : public Lamp {
 public:
  using ServedInterface = Lamp;
  int Level() final { return LampLevel(); }
  void Switch(bool on) final { SwitchLamp(on); }
  virtual int LampLevel() = 0;
  virtual void SwitchLamp(bool on) = 0;
};

class FanSlots : public Fan {
 public:
  using ServedInterface = Fan;
  std::string Level() final { return FanLevel(); }
  void Switch(bool on) final { SwitchFan(on); }
  virtual std::string FanLevel() = 0;
  virtual void SwitchFan(bool on) = 0;
};

class RoomActor : public CallableActor<Adder, LampSlots, FanSlots> {
 public:
  int Add(int a, int b) override { return a * 10 + b; }
  int LampLevel() override { return lamp_ ? 100 : 0; }
  void SwitchLamp(bool on) override { lamp_ = on; }
  std::string FanLevel() override { return fan_ ? "fast" : "still"; }
  void SwitchFan(bool on) override { fan_ = on; }

 private:
  bool lamp_ = false;
  bool fan_ = false;
};

TEST_F(CallableActorTest, ATypeThatStandsForAnInterfaceServesThatInterfacesCalls) {
  const ActorRef room = Make<RoomActor>("Room");
  CallExternal(0, room, &Fan::Switch, true);
  EXPECT_EQ(CallExternal(0, room, &Lamp::Level), 0) << "the fan's switch reached the lamp";
  EXPECT_EQ(CallExternal(0, room, &Fan::Level), "fast");
  CallExternal(0, room, &Lamp::Switch, true);
  CallExternal(0, room, &Fan::Switch, false);
  EXPECT_EQ(CallExternal(0, room, &Lamp::Level), 100);
  EXPECT_EQ(CallExternal(0, room, &Fan::Level), "still");
  EXPECT_EQ(CallExternal(0, room, &Adder::Add, 4, 2), 42);
  // The standing-in types are no interfaces of their own.
  EXPECT_THROW(CallExternal(0, room, &LampSlots::LampLevel), NotImplementedException);
}

// ---- Starting gate --------------------------------------------------------

class Starter {
 public:
  virtual ~Starter() = default;
  /// Whether the start had ended when the call ran.
  virtual bool Started() = 0;
};

/// Its start calls itself, then parks on a gate the test opens.
class SlowStarter : public CallableActor<Starter> {
 public:
  SlowStarter(ActorRef gate, std::promise<bool>* selfCallRan) : gate_(std::move(gate)), selfCallRan_(selfCallRan) {}
  void OnStart() override {
    ResumableActor& self = *this;
    selfCallRan_->set_value(AwaitCall(self, 0, GetSelf().lock(), &Starter::Started));
    const int passed = AwaitCall(self, 0, gate_, &Gate::Pass);
    if (passed < 0) {
      ORVIK_THROW(InvalidStateException("start failed"));
    }
    startEnded_ = true;
  }
  bool Started() override { return startEnded_; }

 private:
  ActorRef gate_;
  std::promise<bool>* selfCallRan_;
  bool startEnded_ = false;
};

TEST_F(CallableActorTest, CallsFromOthersWaitForTheStartWhileItsOwnCallsRunAtOnce) {
  const ActorRef gate = Make<GateActor>("Gate");
  std::promise<bool> selfCallRan;
  std::future<bool> selfCall = selfCallRan.get_future();
  const ActorRef starter =
      system_.CreateActorOf(system_.GetDispatcher(), "Starter", [&] { return new SlowStarter(gate, &selfCallRan); });
  EXPECT_FALSE(selfCall.get());  // ran while the start was still under way
  WaitUntilParked(gate, 1);
  std::future<bool> outside = MakeExternalCall(0, starter, &Starter::Started);
  CallExternal(0, gate, &Gate::Open, 1);
  EXPECT_TRUE(outside.get());
}

class Ledger {
 public:
  virtual ~Ledger() = default;
  /// Writes `entry` at the end of the ledger; returns its place (from 1).
  virtual int Write(int entry) = 0;
};

/// Its start parks on a gate the test opens, and then holds its worker until
/// the test lets it go: whatever arrives meanwhile stays in the mailbox.
class HeldStarter : public CallableActor<Ledger> {
 public:
  HeldStarter(ActorRef gate, std::promise<void>* holding, std::shared_future<void> release)
      : gate_(std::move(gate)), holding_(holding), release_(std::move(release)) {}
  void OnStart() override {
    AwaitCall(*this, 0, gate_, &Gate::Pass);
    holding_->set_value();
    release_.wait();
  }
  int Write(int /*entry*/) override { return ++written_; }

 private:
  ActorRef gate_;
  std::promise<void>* holding_;
  std::shared_future<void> release_;
  int written_ = 0;
};

TEST_F(CallableActorTest, CallsThatWaitedForTheStartRunBeforeTheCallsThatCameAfterThem) {
  const ActorRef gate = Make<GateActor>("Gate");
  std::promise<void> holding;
  std::promise<void> release;
  const ActorRef starter = system_.CreateActorOf(system_.GetDispatcher(), "Held", [&] {
    return new HeldStarter(gate, &holding, release.get_future().share());
  });
  WaitUntilParked(gate, 1);
  // The first call reaches the actor while its start is parked, and waits.
  std::future<int> first = MakeExternalCall(0, starter, &Ledger::Write, 1);
  Mailbox& mailbox = *std::dynamic_pointer_cast<LocalActorRef>(starter)->GetHost()->GetMailbox();
  while (mailbox.HasMessages()) {
  }
  CallExternal(0, gate, &Gate::Open, 1);
  holding.get_future().get();
  // The second is still in the mailbox when the start ends.
  std::future<int> second = MakeExternalCall(0, starter, &Ledger::Write, 2);
  release.set_value();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
}

class FailingStarter : public CallableActor<Starter> {
 public:
  explicit FailingStarter(ActorRef gate) : gate_(std::move(gate)) {}
  // Only the first start fails: an actor whose start failed never completes
  // a stop, so the test starts it again before the system stops it.
  void OnStart() override {
    if (starts_++ == 0) {
      AwaitCall(*this, 0, gate_, &Gate::Pass);
      ORVIK_THROW(InvalidStateException("start failed"));
    }
  }
  bool Started() override { return true; }

 private:
  ActorRef gate_;
  int starts_ = 0;
};

TEST_F(CallableActorTest, CallsWaitingForAStartThatFailsEndWithActorStopped) {
  const ActorRef gate = Make<GateActor>("Gate");
  const ActorRef starter =
      system_.CreateActorOf(system_.GetDispatcher(), "Failing", [&] { return new FailingStarter(gate); });
  WaitUntilParked(gate, 1);
  std::future<bool> outside = MakeExternalCall(0, starter, &Starter::Started);
  std::shared_ptr<Future<bool>> fromActor;
  std::promise<void> sent;
  std::future<bool> inside = std::async(std::launch::async, [&] {
    bool result = false;
    RunInActor([&] {
      ResumableActor& caller = *ResumableActorHostBase::currentActor;
      fromActor = MakeQueryCall(caller, 0, starter, &Starter::Started);
      sent.set_value();
      result = fromActor->Get(caller);
    });
    return result;
  });
  sent.get_future().get();
  CallExternal(0, gate, &Gate::Open, 1);
  EXPECT_THROW(outside.get(), ActorStoppedException);
  EXPECT_THROW(inside.get(), ActorStoppedException);
  starter->Tell(std::make_unique<StartMessage>(), nullptr);
  EXPECT_TRUE(CallExternal(0, starter, &Starter::Started));
}

// ---- Cancellation ----------------------------------------------------------

class Slow {
 public:
  virtual ~Slow() = default;
  /// Parks on the gate, then registers a cancel handler; returns whether the
  /// call had been cancelled by then.
  virtual bool WaitThenRegister() = 0;
  /// Registers a cancel handler, then parks on the gate.
  virtual bool RegisterThenWait() = 0;
  /// How often the handlers ran.
  virtual int HandlerRuns() = 0;
  /// Registers a handler that throws, then parks on the gate.
  virtual void ThrowingHandler(bool internal) = 0;
};

class SlowActor : public CallableActor<Slow> {
 public:
  explicit SlowActor(ActorRef gate) : gate_(std::move(gate)) {}
  bool WaitThenRegister() override {
    AwaitCall(*this, 0, gate_, &Gate::Pass);
    SetCancelHandler([this] { ++handlerRuns_; });
    return GetCurrentCall()->cancelled;
  }
  bool RegisterThenWait() override {
    SetCancelHandler([this] { ++handlerRuns_; });
    AwaitCall(*this, 0, gate_, &Gate::Pass);
    return GetCurrentCall()->cancelled;
  }
  int HandlerRuns() override { return handlerRuns_; }
  void ThrowingHandler(bool internal) override {
    SetCancelHandler([internal] {
      if (internal) {
        ORVIK_THROW(InternalErrorException("handler broke"));
      }
      throw std::runtime_error("handler failed");
    });
    AwaitCall(*this, 0, gate_, &Gate::Pass);
  }

 private:
  ActorRef gate_;
  int handlerRuns_ = 0;
};

class CancelTest : public SystemFixture {
 protected:
  CancelTest() {
    gate_ = Make<GateActor>("Gate");
    slow_ = system_.CreateActorOf(system_.GetDispatcher(), "Slow/Calls", [this] { return new SlowActor(gate_); });
    // Once both have answered, their starts have logged all they log; a log
    // capture installed later cannot race with them.
    CallExternal(0, slow_, &Slow::HandlerRuns);
    CallExternal(0, gate_, &Gate::Parked);
  }

  /// Starts the call inside an actor, waits until it parks on the gate, sends
  /// `cancels` cancels, lets it pass and returns its answer.
  template <typename R>
  R CancelWhileParked(R (Slow::*method)(), int cancels) {
    R answer{};
    RunInActor([&] {
      ResumableActor& caller = *ResumableActorHostBase::currentActor;
      std::shared_ptr<Future<R>> call = MakeQueryCall(caller, 0, slow_, method);
      while (AwaitCall(caller, 0, gate_, &Gate::Parked) < 1) {
      }
      for (int i = 0; i < cancels; ++i) {
        call->Cancel();
      }
      // The cancels travel in the call's band, ahead of what comes after.
      AwaitCall(caller, 0, slow_, &Slow::HandlerRuns);
      AwaitCall(caller, 0, gate_, &Gate::Open, 1);
      answer = call->Get(caller);
    });
    return answer;
  }

  ActorRef gate_;
  ActorRef slow_;
};

TEST_F(CancelTest, ACancelBeforeTheHandlerIsRegisteredRunsItOnRegistration) {
  EXPECT_TRUE(CancelWhileParked(&Slow::WaitThenRegister, 1));
  EXPECT_EQ(CallExternal(0, slow_, &Slow::HandlerRuns), 1);
}

TEST_F(CancelTest, TwoCancelsRunTheHandlerOnce) {
  EXPECT_TRUE(CancelWhileParked(&Slow::RegisterThenWait, 2));
  EXPECT_EQ(CallExternal(0, slow_, &Slow::HandlerRuns), 1);
}

TEST_F(CancelTest, ACancelAfterTheAnswerDoesNothing) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    AwaitCall(caller, 0, gate_, &Gate::Open, 1);
    std::shared_ptr<Future<bool>> call = MakeQueryCall(caller, 0, slow_, &Slow::RegisterThenWait);
    EXPECT_FALSE(call->Get(caller));
    call->Cancel();
    EXPECT_EQ(AwaitCall(caller, 0, slow_, &Slow::HandlerRuns), 0);
  });
}

TEST_F(CancelTest, AThrowingHandlerIsLoggedAndTheActorKeepsWorking) {
  struct Case {
    bool internal;
    int rootLines;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    LogCapture host("Calls");
    LogCapture root("");
    RunInActor([&] {
      ResumableActor& caller = *ResumableActorHostBase::currentActor;
      std::shared_ptr<Future<void>> call = MakeQueryCall(caller, 0, slow_, &Slow::ThrowingHandler, c.internal);
      while (AwaitCall(caller, 0, gate_, &Gate::Parked) < 1) {
      }
      call->Cancel();
      AwaitCall(caller, 0, slow_, &Slow::HandlerRuns);
      AwaitCall(caller, 0, gate_, &Gate::Open, 1);
      call->Get(caller);
    });
    EXPECT_EQ(host.Count("Unhandled exception in actor Slow/Calls during cancel: *** "), 1);
    // The detailed text of the wrapper spans several lines.
    int internalLines = 0;
    for (const auto& [priority, text] : root.Lines()) {
      if (text.rfind("InternalErrorException: ", 0) == 0) {
        ++internalLines;
        EXPECT_EQ(priority, 3);
      }
    }
    EXPECT_EQ(root.Count("handler broke"), c.rootLines);
    EXPECT_EQ(internalLines, c.rootLines);
    EXPECT_EQ(CallExternal(0, slow_, &Slow::HandlerRuns), 0);
  }
}

}  // namespace
