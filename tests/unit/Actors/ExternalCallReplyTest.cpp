// The answer of a blocking outside call: whenever and from whichever thread
// it comes (before the caller waits, while it polls, after it fell asleep;
// from the caller's own turn, a worker or another outside thread), as a
// value, a failure, or the broken promise of a query that goes unanswered
// when the system stops, it reaches the caller, and a caller asleep on it is
// woken. A caller is seen asleep when its thread waits in the kernel on a
// futex (/proc/self/task/<tid>/syscall) on a word of the slot, or of its own
// stack where CallExternal keeps the slot, so each case where the answer
// comes late comes truly after the caller slept.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ActorTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "TestDeadline.h"
#include "YieldCount.h"

namespace {

using ClientDispatcher = ThreadPoolDispatcher<PriorityMailbox, ClientThreading>;
using actor_call_detail::Reply;
using test_support::kDeadline;

// The address a thread of this process waits on in a futex wait, or 0 while
// it is in no system call of that kind.
uintptr_t FutexWaitAddress(pid_t tid) {
  std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address;
  if (!(syscallFile >> number) || number != SYS_futex || !(syscallFile >> address)) {
    return 0;
  }
  return static_cast<uintptr_t>(std::stoull(address, nullptr, 16));
}

// Waits until the thread sleeps in a futex wait on an address in
// [begin, end); false at the deadline.
bool UntilAsleep(pid_t tid, uintptr_t begin, uintptr_t end) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const uintptr_t address = FutexWaitAddress(tid);
    if (address != 0 && address >= begin && address < end) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::yield();
  }
}

// The calling thread's stack, [begin, end); empty when its attributes
// cannot be read.
std::pair<uintptr_t, uintptr_t> ThisThreadsStack() {
  pthread_attr_t attributes;
  void* stack = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstack(&attributes, &stack, &size);
    pthread_attr_destroy(&attributes);
  }
  const auto begin = reinterpret_cast<uintptr_t>(stack);
  return {begin, begin + size};
}

// A thread that waits for something and tells the test its kernel id and
// the bounds of its stack first.
class Waiter {
 public:
  template <typename Wait>
  explicit Waiter(Wait wait) {
    thread_ = std::thread([this, wait] {
      std::tie(stackBegin_, stackEnd_) = ThisThreadsStack();
      tid_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
      wait();
      done_.set_value();
    });
    while (tid_.load(std::memory_order_acquire) == 0) {
      std::this_thread::yield();
    }
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // A waiter that never ended is left to the process: joining would hang
  // the run the test has already failed.
  ~Waiter() {
    if (Ended()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  pid_t Tid() const { return tid_.load(std::memory_order_acquire); }
  // Waits until the thread sleeps on a word in its own stack, where a
  // blocking call keeps its answer; false at the deadline.
  bool UntilAsleepOnItsStack() const { return UntilAsleep(Tid(), stackBegin_, stackEnd_); }
  // Waits for the end up to the deadline, once: a waiter late once is lost.
  bool Ended() {
    if (!lost_ && ended_.wait_for(kDeadline) != std::future_status::ready) {
      lost_ = true;
    }
    return !lost_;
  }

 private:
  std::promise<void> done_;
  // Written before tid_, read after it.
  uintptr_t stackBegin_ = 0;
  uintptr_t stackEnd_ = 0;
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
  std::future<void> ended_ = done_.get_future();
  bool lost_ = false;
};

// ---- The slot itself.

enum class Answer { kValue, kFailure, kBrokenPromise };
enum class When { kBeforeTheWait, kAfterTheCallerSlept };

struct SlotCase {
  Answer answer;
  When when;
};

// What the caller saw: the value, or the failure's kind.
struct Seen {
  int value = 0;
  std::string failure;
};

Seen GetInto(Reply<int>& reply) {
  Seen seen;
  try {
    seen.value = reply.Get();
  } catch (const InvalidStateException& e) {
    seen.failure = std::string("invalid state: ") + e.what();
  } catch (const std::future_error& e) {
    seen.failure = e.code() == std::future_errc::broken_promise ? "broken promise" : "other future error";
  }
  return seen;
}

void Give(Answer answer, Reply<int>::Writer writer) {
  switch (answer) {
    case Answer::kValue:
      writer.set_value(42);
      break;
    case Answer::kFailure:
      writer.set_exception(std::make_exception_ptr(InvalidStateException("refused")));
      break;
    case Answer::kBrokenPromise:
      break;  // the writer goes unanswered
  }
}

TEST(ExternalCallReplyTest, EveryAnswerReachesTheCallerBeforeOrAfterItSleeps) {
  for (const SlotCase c :
       {SlotCase{Answer::kValue, When::kBeforeTheWait}, SlotCase{Answer::kFailure, When::kBeforeTheWait},
        SlotCase{Answer::kBrokenPromise, When::kBeforeTheWait}, SlotCase{Answer::kValue, When::kAfterTheCallerSlept},
        SlotCase{Answer::kFailure, When::kAfterTheCallerSlept},
        SlotCase{Answer::kBrokenPromise, When::kAfterTheCallerSlept}}) {
    SCOPED_TRACE(static_cast<int>(c.answer) * 10 + static_cast<int>(c.when));
    // Left to the process with its waiter when the waiter never ends.
    auto* reply = new Reply<int>();
    Reply<int>::Writer writer = reply->Open();
    auto answered = std::make_shared<std::promise<void>>();
    Seen seen;
    {
      std::shared_future<void> given = answered->get_future().share();
      Waiter waiter([reply, given, &seen, c] {
        if (c.when == When::kBeforeTheWait) {
          given.wait();
        }
        seen = GetInto(*reply);
      });
      if (c.when == When::kAfterTheCallerSlept) {
        const auto begin = reinterpret_cast<uintptr_t>(reply);
        ASSERT_TRUE(UntilAsleep(waiter.Tid(), begin, begin + sizeof(Reply<int>)));
      }
      Give(c.answer, std::move(writer));
      answered->set_value();
      ASSERT_TRUE(waiter.Ended()) << "the caller was not woken";
    }
    delete reply;
    const Seen expected[] = {{42, ""}, {0, "invalid state: refused"}, {0, "broken promise"}};
    const Seen& wanted = expected[static_cast<int>(c.answer)];
    EXPECT_EQ(seen.value, wanted.value);
    EXPECT_EQ(seen.failure, wanted.failure);
  }
}

TEST(ExternalCallReplyTest, TheSlotKeepsThePromiseRules) {
  // A second answer is refused as a standard promise refuses it.
  Reply<int> twice;
  Reply<int>::Writer writer = twice.Open();
  writer.set_value(1);
  EXPECT_THROW(writer.set_value(2), std::future_error);
  EXPECT_THROW(writer.set_exception(std::make_exception_ptr(InvalidStateException("late"))), std::future_error);
  EXPECT_EQ(twice.Get(), 1);

  // A reference answer is the very object; a move-only value is moved.
  const std::string kept = "kept by the callee";
  Reply<const std::string&> reference;
  reference.Open().set_value(kept);
  EXPECT_EQ(&reference.Get(), &kept);
  Reply<std::unique_ptr<int>> owned;
  owned.Open().set_value(std::make_unique<int>(7));
  const std::unique_ptr<int> moved = owned.Get();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(*moved, 7);

  // A value that cannot be stored leaves the answer to be given: the failure
  // that follows reaches the caller.
  struct Unmovable {
    Unmovable() = default;
    Unmovable(Unmovable&& /*other*/) { throw std::runtime_error("cannot move"); }
  };
  // Left to the process when the failure is refused: its end would wait
  // for an answer that never comes.
  auto* refused = new Reply<Unmovable>();
  Reply<Unmovable>::Writer refusing = refused->Open();
  EXPECT_THROW(refusing.set_value(Unmovable()), std::runtime_error);
  ASSERT_NO_THROW(refusing.set_exception(std::make_exception_ptr(InvalidStateException("not stored"))));
  EXPECT_THROW(refused->Get(), InvalidStateException);
  delete refused;

  // A writer moved into the query answers for it; the moved-from one does
  // nothing when it goes.
  Reply<void> nothing;
  Reply<void>::Writer first = nothing.Open();
  Reply<void>::Writer second(std::move(first));
  second.set_value();
  EXPECT_NO_THROW(nothing.Get());
}

// ---- Through CallExternal on a real dispatcher.

class Asked {
 public:
  virtual ~Asked() = default;
  virtual int Ask() = 0;
};

// The queries a keeper actor received and holds unanswered, and the thread
// that answered the last one.
struct Kept {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Message>> queries;
  std::thread::id answeredOn;

  // Waits until a query is kept; false at the deadline.
  bool UntilKept() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, [this] { return !queries.empty(); });
  }
  // Answers the first kept query with the answer's kind, on this thread.
  void AnswerFirst(Answer answer) {
    std::unique_ptr<Message> message;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ASSERT_FALSE(queries.empty());
      message = std::move(queries.front());
      queries.erase(queries.begin());
      answeredOn = std::this_thread::get_id();
    }
    auto* query = dynamic_cast<QueryBase*>(message.get());
    ASSERT_NE(query, nullptr);
    if (answer == Answer::kValue) {
      query->Complete(std::make_unique<ResultMessage<int>>(42));
    } else if (answer == Answer::kFailure) {
      query->Fail(ORVIK_MAKE_EXCEPTION_PTR(InvalidStateException("refused")));
    }
    // A query destroyed here unanswered breaks its promise.
  }
};

// A plain actor that keeps every query it gets; a NumberMessage makes it
// answer the first kept query in its turn, with the kind the number names,
// or at once with a value when the number is negative.
actors_test::TestActor::Hooks Keeper(const std::shared_ptr<Kept>& kept, bool answerAtOnce = false) {
  actors_test::TestActor::Hooks hooks;
  hooks.onReceive = [kept, answerAtOnce](actors_test::TestActor&, std::unique_ptr<Message> message) {
    if (const auto* number = dynamic_cast<actors_test::NumberMessage*>(message.get())) {
      kept->AnswerFirst(static_cast<Answer>(number->number));
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(kept->mutex);
      kept->queries.push_back(std::move(message));
    }
    kept->changed.notify_all();
    if (answerAtOnce) {
      kept->AnswerFirst(Answer::kValue);
    }
  };
  return hooks;
}

class ExternalCallAnswerTest : public ::testing::Test {
 protected:
  ExternalCallAnswerTest()
      : system_(std::make_unique<ActorSystem>(std::make_unique<ClientDispatcher>(2))),
        kept_(std::make_shared<Kept>()) {}

  ActorRef MakeKeeper(bool answerAtOnce = false) {
    return system_->CreateActorOf(system_->GetDispatcher(), "Keeper",
                                  actors_test::BuildTestActor(Keeper(kept_, answerAtOnce)));
  }

  std::unique_ptr<ActorSystem> system_;
  std::shared_ptr<Kept> kept_;
};

// Answered within the call's own turn, which the caller runs itself once no
// worker holds the host, before the caller waits; by a worker, which may
// answer at any time, otherwise. Each call gets its answer.
TEST_F(ExternalCallAnswerTest, AnAnswerGivenBeforeTheCallerWaitsIsTaken) {
  const ActorRef keeper = MakeKeeper(/*answerAtOnce=*/true);
  int wrong = 0;
  int calls = 0;
  bool answeredHere = false;
  {
    Waiter caller([&] {
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while ((!answeredHere || calls < 100) && std::chrono::steady_clock::now() < deadline) {
        wrong += CallExternal(0, keeper, &Asked::Ask) == 42 ? 0 : 1;
        ++calls;
        const std::lock_guard<std::mutex> lock(kept_->mutex);
        answeredHere = answeredHere || kept_->answeredOn == std::this_thread::get_id();
      }
    });
    ASSERT_TRUE(caller.Ended()) << "a caller was not woken";
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(answeredHere) << "no call of " << calls << " was answered in the caller's own turn";
}

// The caller fell asleep on its answer; a worker's turn, or a thread outside
// the system, answers it later, and it wakes with the answer.
TEST_F(ExternalCallAnswerTest, ACallerAsleepOnItsAnswerIsWokenByWhoeverAnswers) {
  enum class By { kWorker, kOutsideThread };
  const ActorRef keeper = MakeKeeper();
  for (const By by : {By::kWorker, By::kOutsideThread}) {
    for (const Answer answer : {Answer::kValue, Answer::kFailure, Answer::kBrokenPromise}) {
      SCOPED_TRACE(static_cast<int>(by) * 10 + static_cast<int>(answer));
      Seen seen;
      std::thread::id callerThread;
      {
        Waiter caller([&] {
          callerThread = std::this_thread::get_id();
          try {
            seen.value = CallExternal(0, keeper, &Asked::Ask);
          } catch (const ExceptionWrapper<InvalidStateException>& e) {
            seen.failure = std::string("invalid state: ") + e.GetOriginalMessage();
          } catch (const std::future_error& e) {
            seen.failure = e.code() == std::future_errc::broken_promise ? "broken promise" : "other future error";
          }
        });
        ASSERT_TRUE(kept_->UntilKept());
        ASSERT_TRUE(caller.UntilAsleepOnItsStack());
        if (by == By::kWorker) {
          // Told from this thread, which is no guest: a worker runs the turn.
          keeper->Tell(std::make_unique<actors_test::NumberMessage>(static_cast<int>(answer)), nullptr);
        } else {
          kept_->AnswerFirst(answer);
        }
        ASSERT_TRUE(caller.Ended()) << "the caller was not woken";
      }
      const Seen expected[] = {{42, ""}, {0, "invalid state: refused"}, {0, "broken promise"}};
      EXPECT_EQ(seen.value, expected[static_cast<int>(answer)].value);
      EXPECT_EQ(seen.failure, expected[static_cast<int>(answer)].failure);
      const std::lock_guard<std::mutex> lock(kept_->mutex);
      EXPECT_NE(kept_->answeredOn, callerThread);
      if (by == By::kOutsideThread) {
        EXPECT_EQ(kept_->answeredOn, std::this_thread::get_id());
      }
    }
  }
}

// A caller that polls for its answer and then sleeps on it never yields its
// core meanwhile. A yield on a loaded core hands it to another runnable
// thread for that thread's whole slice, and the caller, still runnable
// rather than asleep, sees an answer that came meanwhile only when the
// scheduler comes back to it: on a loaded machine each outside call waited
// for a busy loop's slices. The answer comes once the caller sleeps, after
// its whole poll.
TEST_F(ExternalCallAnswerTest, ACallerWaitsForItsAnswerWithoutYieldingItsCore) {
  if (!test_support::kYieldsCountable) {
    GTEST_SKIP() << "the sanitizers' runtimes yield in their own locks";
  }
  const ActorRef keeper = MakeKeeper();
  std::atomic<pid_t> caller{0};
  std::atomic<uintptr_t> stackBegin{0};
  std::atomic<uintptr_t> stackEnd{0};
  std::thread answerer([&] {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (caller.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (kept_->UntilKept()) {
      UntilAsleep(caller.load(), stackBegin.load(), stackEnd.load());
      kept_->AnswerFirst(Answer::kValue);
    }
  });
  const std::optional<uint64_t> yields = test_support::YieldsDuring([&] {
    const auto [begin, end] = ThisThreadsStack();
    stackBegin.store(begin);
    stackEnd.store(end);
    caller.store(static_cast<pid_t>(syscall(SYS_gettid)));
    EXPECT_EQ(CallExternal(0, keeper, &Asked::Ask), 42);
  });
  answerer.join();
  ASSERT_TRUE(yields.has_value()) << "the kernel took no seccomp filter";
  EXPECT_EQ(*yields, 0u);
}

// The system stops while a caller sleeps on an answer that an actor holds:
// the actor goes with the system, and so does the query it kept, whose
// broken promise wakes the caller.
TEST_F(ExternalCallAnswerTest, ACallerAsleepWhenTheSystemStopsIsWokenByTheBrokenPromise) {
  ActorRef keeper = MakeKeeper();
  Seen seen;
  {
    Waiter caller([&] {
      try {
        seen.value = CallExternal(0, keeper, &Asked::Ask);
      } catch (const std::future_error& e) {
        seen.failure = e.code() == std::future_errc::broken_promise ? "broken promise" : "other future error";
      }
    });
    ASSERT_TRUE(kept_->UntilKept());
    ASSERT_TRUE(caller.UntilAsleepOnItsStack());
    // Kept by the actor alone from here: its stop and end destroy the query.
    kept_.reset();
    keeper.reset();
    system_->Stop(kDeadline);
    system_.reset();
    ASSERT_TRUE(caller.Ended()) << "the caller was not woken";
  }
  EXPECT_EQ(seen.value, 0);
  EXPECT_EQ(seen.failure, "broken promise");
}

}  // namespace
