/*
 * Exercises typed calls of an actor's interface methods, made from plain threads and from inside
 * another actor. A method pointer of Notes, its arguments and a priority go through an ActorRef to
 * the NotesActor, and the answer or the thrown exception comes back to the caller, directly or
 * through a future. RunInActor supplies the calling actor, which the test bodies pick up from
 * ResumableActorHostBase::currentActor and hand to the calls that park. GateActor serves where an
 * answer has to be held back until the test opens the gate.
 */
#include "Actors/ActorCall.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/CallableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using callable_test::Gate;
using callable_test::GateActor;
using callable_test::SystemFixture;
using callable_test::WaitUntilParked;

// The calls are typed by this interface: the tests pass pointers to its methods, not to those of
// NotesActor. Together the methods cover the shapes a call must carry, such as void and value
// results, a const method, several arguments and failure on request.
class Notes {
 public:
  virtual ~Notes() = default;
  virtual void Write(const std::string& text) = 0;
  virtual std::string Read() = 0;
  /// The priority of the call that runs this method.
  virtual int Priority() = 0;
  /// Records the call's priority and the text; throws when asked to.
  virtual void Record(const std::string& text, bool fail) = 0;
  /// The priorities seen by Record, oldest first.
  virtual std::string Recorded() = 0;
  /// When the method ran.
  virtual std::chrono::steady_clock::time_point Stamp() = 0;
  /// The length of the notes, from a const method of the interface.
  virtual size_t Length() const = 0;
  /// `text` back; throws when asked to.
  virtual std::string Echo(const std::string& text, bool fail) = 0;
};

// Its two strings have no lock, so it depends on the actor running one call at a time, although
// the fixture has two dispatcher threads.
class NotesActor : public CallableActor<Notes> {
 public:
  void Write(const std::string& text) override { notes_ = text; }
  std::string Read() override { return notes_; }
  int Priority() override { return GetCurrentPriority(); }
  void Record(const std::string& text, bool fail) override {
    // The entry is added before the throw, so a failed Record still leaves its trace: the text "x"
    // at priority 0 adds "x:0;".
    recorded_ += text + ":" + std::to_string(GetCurrentPriority()) + ";";
    if (fail) {
      ORVIK_THROW(InvalidStateException("record failed"));
    }
  }
  std::string Recorded() override { return recorded_; }
  std::chrono::steady_clock::time_point Stamp() override { return std::chrono::steady_clock::now(); }
  size_t Length() const override { return notes_.size(); }
  std::string Echo(const std::string& text, bool fail) override {
    if (fail) {
      ORVIK_THROW(InvalidStateException("echo failed: " + text));
    }
    return text;
  }

 private:
  std::string notes_;
  std::string recorded_;
};

class ActorCallTest : public SystemFixture {
 protected:
  // Two dispatcher threads. GoogleTest builds a new fixture for each test, so notes and records do
  // not carry over from one test to the next.
  ActorCallTest() : SystemFixture(2) { notes_ = Make<NotesActor>("Notes"); }
  ActorRef notes_;
};

TEST_F(ActorCallTest, CallExternalBlocksUntilTheAnswerArrives) {
  CallExternal(0, notes_, &Notes::Write, std::string("first"));
  EXPECT_EQ(CallExternal(0, notes_, &Notes::Read), "first");
}

TEST_F(ActorCallTest, ConstMethodsOfTheInterfaceAreCalledLikeTheOthers) {
  CallExternal(0, notes_, &Notes::Write, std::string("four"));
  EXPECT_EQ(CallExternal(0, notes_, &Notes::Length), 4u);
  EXPECT_EQ(MakeExternalCall(0, notes_, &Notes::Length).get(), 4u);
  EXPECT_EQ(SyncCall(0, notes_, &Notes::Length), 4u);
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    EXPECT_EQ(AwaitCall(caller, 0, notes_, &Notes::Length), 4u);
    EXPECT_EQ(SyncCall(0, notes_, &Notes::Length), 4u);
    EXPECT_EQ(MakeQueryCall(caller, 0, notes_, &Notes::Length)->Get(caller), 4u);
  });
}

TEST_F(ActorCallTest, CallExternalRethrowsTheMethodsException) {
  try {
    CallExternal(0, notes_, &Notes::Record, std::string("x"), true);
    FAIL() << "no exception";
  } catch (const ExceptionWrapper<InvalidStateException>& e) {
    EXPECT_STREQ(e.GetOriginalMessage(), "record failed");
  }
}

// More outside callers than may poll for their answers at once: the others
// sleep on theirs, and every caller gets its own answer or its own failure.
TEST_F(ActorCallTest, ManyOutsideCallersAtOnceEachGetTheirOwnAnswers) {
  constexpr int kCallers = 32;
  constexpr int kCalls = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // Caller 4 sends "4/12" as its call 12, a text no other call uses. Echo repeats it in the
        // answer and in the failure message, so a result that went to the wrong caller shows up.
        const std::string text = std::to_string(c) + "/" + std::to_string(i);
        // Asks for failure at i = 3, 10, 17 and so on up to 297, which is 43 of a caller's 300
        // calls, so answers and failures are mixed.
        const bool fail = i % 7 == 3;
        try {
          // A call that returns is wrong if the text differs, and also if it was meant to throw.
          // An exception of another type is not caught here; it would leave the thread function
          // and end the process.
          if (CallExternal(0, notes_, &Notes::Echo, text, fail) != text || fail) {
            ++wrong;
          }
        } catch (const ExceptionWrapper<InvalidStateException>& e) {
          if (!fail || e.GetOriginalMessage() != "echo failed: " + text) {
            ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// Answers held far longer than a caller polls reach callers that sleep on
// them, more of them than may poll at once; calls after them are answered
// as before.
TEST_F(ActorCallTest, AnswersHeldLongReachTheirSleepingCallers) {
  constexpr int kHeld = 6;
  const ActorRef gate = Make<GateActor>("Gate");
  std::vector<std::future<int>> held;
  for (int i = 0; i < kHeld; ++i) {
    // The async policy starts a thread for each call at once. Under the default policy a call
    // could be deferred until get(), and the six calls would never be parked together.
    held.push_back(std::async(std::launch::async, [&] { return CallExternal(0, gate, &Gate::Pass); }));
  }
  WaitUntilParked(gate, kHeld);
  CallExternal(0, gate, &Gate::Open, kHeld);
  std::vector<int> passed;
  for (std::future<int>& call : held) {
    passed.push_back(call.get());
  }
  // Which caller gets which number is not fixed, as the threads race to the gate, so the answers
  // are compared sorted.
  std::sort(passed.begin(), passed.end());
  EXPECT_EQ(passed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  CallExternal(0, notes_, &Notes::Write, std::string("after"));
  EXPECT_EQ(CallExternal(0, notes_, &Notes::Read), "after");
}

TEST_F(ActorCallTest, ExternalCallsCopyTheirArgumentsWhenBuilt) {
  std::string text = "before";
  // Passing an lvalue reference is the case where a call that kept the reference, and not a copy,
  // would see the later change of text.
  const std::string& reference = text;
  // Nothing runs the call until its future is read: the target might run it
  // at once, so the caller's change must not reach it either way.
  std::future<void> written = MakeExternalCall(0, notes_, &Notes::Write, reference);
  text = "after";
  written.get();
  EXPECT_EQ(CallExternal(0, notes_, &Notes::Read), "before");
}

TEST_F(ActorCallTest, AwaitCallParksTheCallerUntilAVoidMethodHasRun) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    AwaitCall(caller, 0, notes_, &Notes::Write, std::string("awaited"));
    EXPECT_EQ(AwaitCall(caller, 0, notes_, &Notes::Read), "awaited");
  });
}

TEST_F(ActorCallTest, AwaitCallRethrowsTheMethodsExceptionInTheCaller) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    EXPECT_THROW(AwaitCall(caller, 0, notes_, &Notes::Record, std::string("x"), true), InvalidStateException);
  });
}

TEST_F(ActorCallTest, ACallCannotAwaitWhileItHandlesAnException) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    std::string refusal;
    try {
      ORVIK_THROW(InvalidStateException("first"));
    } catch (const InvalidStateException&) {
      // Parking here would resume with another thread's record of the
      // exceptions being handled, so the await is refused.
      try {
        AwaitCall(caller, 0, notes_, &Notes::Write, std::string("from the handler"));
      } catch (const ExceptionWrapper<InvalidStateException>& e) {
        refusal = e.GetOriginalMessage();
      }
    }
    // The string starts empty and is filled only by the caught exception, so this check also fails
    // if the await goes through.
    EXPECT_EQ(refusal, "A call cannot await while it handles an exception");
    // Outside the handler the same call parks and runs.
    AwaitCall(caller, 0, notes_, &Notes::Write, std::string("after the handler"));
  });
  EXPECT_EQ(CallExternal(0, notes_, &Notes::Read), "after the handler");
}

TEST_F(ActorCallTest, MakeQueryCallReturnsBeforeTheAnswerAndTheFutureHoldsIt) {
  const ActorRef gate = Make<GateActor>("Gate");
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    std::shared_ptr<Future<int>> passed = MakeQueryCall(caller, 0, gate, &Gate::Pass);
    EXPECT_FALSE(passed->IsReady() && passed->IsDelivered());
    // Open is sent while Pass is still unanswered. Had MakeQueryCall waited for its answer, this
    // line would not be reached and the gate would stay closed.
    AwaitCall(caller, 0, gate, &Gate::Open, 1);
    EXPECT_EQ(passed->Get(caller), 0);
  });
}

TEST_F(ActorCallTest, QueryCallsCopyTheirArgumentsWhenBuilt) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    std::string text = "before";
    const std::string& reference = text;
    std::shared_ptr<Future<void>> written = MakeQueryCall(caller, 0, notes_, &Notes::Write, reference);
    text = "after";
    written->Get(caller);
    EXPECT_EQ(AwaitCall(caller, 0, notes_, &Notes::Read), "before");
  });
}

TEST_F(ActorCallTest, TheCallCarriesItsPriorityToTheTarget) {
  for (const MessagePriority priority :
       {MessagePriority{10}, MessagePriority{5}, MessagePriority{0}, MessagePriority{-5}}) {
    EXPECT_EQ(CallExternal(priority, notes_, &Notes::Priority), priority);
    RunInActor([&] {
      EXPECT_EQ(AwaitCall(*ResumableActorHostBase::currentActor, priority, notes_, &Notes::Priority), priority);
    });
  }
}

TEST_F(ActorCallTest, SyncCallFromAPlainThreadBlocksUntilAnswered) {
  // The test's own thread runs no actor, so SyncCall has nothing to park here and must block the
  // thread.
  ASSERT_EQ(ResumableActorHostBase::currentActor, nullptr);
  SyncCall(5, notes_, &Notes::Write, std::string("synced"));
  EXPECT_EQ(SyncCall(5, notes_, &Notes::Read), "synced");
  EXPECT_THROW(SyncCall(0, notes_, &Notes::Record, std::string("x"), true), InvalidStateException);
}

// With one dispatcher thread, a caller that blocked its thread would never
// let the target run: the answer arrives only because SyncCall parks.
class SingleWorkerCallTest : public SystemFixture {
 protected:
  SingleWorkerCallTest() : SystemFixture(1) {}
};

TEST_F(SingleWorkerCallTest, SyncCallInsideAnActorParksAndKeepsTheThreadFree) {
  const ActorRef notes = Make<NotesActor>("Notes");
  RunInActor([&] {
    SyncCall(0, notes, &Notes::Write, std::string("parked"));
    EXPECT_EQ(SyncCall(0, notes, &Notes::Read), "parked");
    EXPECT_THROW(SyncCall(0, notes, &Notes::Record, std::string("x"), true), InvalidStateException);
  });
}

TEST_F(SingleWorkerCallTest, AwaitCallsBetweenActorsDoNotNeedASecondThread) {
  const ActorRef gate = Make<GateActor>("Gate");
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    std::shared_ptr<Future<int>> first = MakeQueryCall(caller, 0, gate, &Gate::Pass);
    std::shared_ptr<Future<int>> second = MakeQueryCall(caller, 0, gate, &Gate::Pass);
    AwaitCall(caller, 0, gate, &Gate::Open, 2);
    // The two answers are 0 and 1, so the sum is 1 whichever query the gate serves first.
    EXPECT_EQ(first->Get(caller) + second->Get(caller), 1);
  });
}

TEST_F(ActorCallTest, SendCallDeliversWithPriorityZeroAndDropsTheAnswer) {
  // Both sent calls make Record throw. SendCall gives the caller nothing to receive the exception
  // with, and the entry is there all the same because Record writes it first.
  SendCall(notes_, &Notes::Record, std::string("outside"), true);
  RunInActor([&] { SendCall(notes_, &Notes::Record, std::string("inside"), true); }, 10);
  // A call from the same sender reaches the target after the sent ones.
  std::string recorded;
  // Asks again until the second entry has arrived. The last answer stays in the variable for the
  // comparison after the loop.
  while ((recorded = CallExternal(0, notes_, &Notes::Recorded)).find("inside") == std::string::npos) {
  }
  EXPECT_EQ(recorded, "outside:0;inside:0;");
}

TEST_F(ActorCallTest, CallAsyncDelayedWithoutDelaySendsAtOnce) {
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    // Zero and a negative delay are both taken as no delay. The priority 5 must still reach the
    // target, hence "now:5;" twice.
    for (const int64_t delay : {int64_t{0}, int64_t{-20}}) {
      std::shared_ptr<Future<void>> done =
          CallAsyncDelayed(caller, 5, delay, notes_, &Notes::Record, std::string("now"), false);
      done->Get(caller);
    }
    EXPECT_EQ(AwaitCall(caller, 0, notes_, &Notes::Recorded), "now:5;now:5;");
  });
}

TEST_F(ActorCallTest, CallAsyncDelayedDeliversOnlyAfterTheDelay) {
  constexpr auto kDelay = std::chrono::milliseconds(30);
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    // Taken before the call is made, so the measured span includes the time the call needs and
    // cannot come out shorter than the delay because of it. Stamp reads the same steady clock when
    // it runs in the target.
    const auto sent = std::chrono::steady_clock::now();
    std::shared_ptr<Future<std::chrono::steady_clock::time_point>> ran =
        CallAsyncDelayed(caller, 0, kDelay.count(), notes_, &Notes::Stamp);
    EXPECT_GE(ran->Get(caller) - sent, kDelay);
  });
}

TEST_F(ActorCallTest, ACallWithoutTargetFailsBeforeAnythingIsSent) {
  const ActorRef none;
  EXPECT_THROW(CallExternal(0, none, &Notes::Read), InvalidArgumentException);
  EXPECT_THROW(SendCall(none, &Notes::Read), InvalidArgumentException);
  RunInActor([&] {
    ResumableActor& caller = *ResumableActorHostBase::currentActor;
    EXPECT_THROW(AwaitCall(caller, 0, none, &Notes::Read), InvalidArgumentException);
    // The exception must come from making the call, without a Get on the future. The cast to void
    // only drops the unused result.
    EXPECT_THROW(static_cast<void>(MakeQueryCall(caller, 0, none, &Notes::Read)), InvalidArgumentException);
    EXPECT_THROW(static_cast<void>(CallAsyncDelayed(caller, 0, 0, none, &Notes::Read)), InvalidArgumentException);
  });
}

TEST_F(ActorCallTest, ACallToAStoppedActorEndsWithActorStopped) {
  // The fixture keeps its reference after the stop, so the calls below have a target, but a
  // stopped one. They must end with an exception and not wait for an answer that cannot come.
  system_.StopActor(notes_, std::chrono::seconds(10));
  EXPECT_THROW(CallExternal(0, notes_, &Notes::Read), ActorStoppedException);
  RunInActor([&] {
    EXPECT_THROW(AwaitCall(*ResumableActorHostBase::currentActor, 0, notes_, &Notes::Read), ActorStoppedException);
  });
}

}  // namespace
