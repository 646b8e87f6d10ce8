/*
 * Arms named debug points and passes them, then checks what the passing code meets: a wrapped
 * exception, a sleep, a hold or the end of the process. The raise actions are driven by a table
 * with one row for each action. Wait and hold are fired directly on a DebugPoint without arming,
 * and hold also reads a condition from the process-wide registry, which has to be reset
 * afterwards. Actions that suspend threads or kill the process run in EXPECT_EXIT children, which
 * the parent judges by exit status, standard error or a shared log file.
 */
#include "DevSupport/DebugActions.h"

#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/CrashHandler.h"
#include "DevSupport/DebugPointManager.h"
#include "DevSupportTestSupport.h"
#include "ScopedEnvironment.h"
#include "ThreadCalls.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A new manager already holds its actions, with nothing registered by the test. ElementsAre
// compares the order too: Wait15 comes before Wait3 because the byte '1' is less than '3', not by
// the number of seconds. A new built-in action changes both the count and this list.
TEST(DebugActionsTest, RegistryListsTheBuiltInActionsInByteOrder) {
  DebugPointManager manager;
  auto control = manager.GetControl();
  EXPECT_EQ(control->GetActionsCount(), 18u);
  EXPECT_THAT(control->ListActions(),
              ElementsAre("Crash", "Hold", "RaiseAssertionFailedException", "RaiseDataCorruptedException",
                          "RaiseExpiredPresignedUrlException", "RaiseInitException", "RaiseInvalidArgumentException",
                          "RaiseIoException", "RaiseKeyStoreCommitException", "RaiseObjectNotFoundException",
                          "RaiseObjectStoreAccessDeniedException", "RaiseObjectStoreInjectedException",
                          "RaiseUnsupportedLayoutFeatureException", "Segfault", "StackOverflow", "Suspend", "Wait15",
                          "Wait3"));
}

// What one raise action must throw.
struct RaiseCase {
  const char* action;
  // Points at a type_info object, which lives until the program ends, so the row can be copied
  // freely.
  const std::type_info* type;
  const char* message;
  int flag;  // the object-store flag, -1 for other errors
};
// GoogleTest finds this overload by argument-dependent lookup and shows the action's name for a
// failing row instead of its raw bytes.
void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.action; }

// Takes the plain error type but stores the type of its ExceptionWrapper, because the test
// compares exact dynamic types and a thrown bare E would not match.
template <typename E>
RaiseCase Case(const char* action, const char* message, int flag = -1) {
  return RaiseCase{action, &typeid(ExceptionWrapper<E>), message, flag};
}

class RaiseActionTest : public ::testing::TestWithParam<RaiseCase> {};

// The point is registered before it is armed here, and both calls must use the same name, since
// the name is what ties the arming to the point.
TEST_P(RaiseActionTest, ThrowsTheWrappedDefaultErrorIntoThePassingCode) {
  const RaiseCase& c = GetParam();
  DebugPointManager manager;
  DebugPoint* point = manager.Register("Cache.CacheStore.Save", "f.cpp", "F::G", 3);
  manager.GetControl()->Arm("Cache.CacheStore.Save", c.action, 1, 1);

  // FAIL returns from the test function, so an action that does not throw also skips the second
  // pass below. An exception outside ExceptionWrapperBase is not caught here and fails the test
  // through GoogleTest.
  try {
    point->Pass();
    FAIL() << c.action << " did not throw";
  } catch (const ExceptionWrapperBase& e) {
    // Since e refers to a polymorphic base, typeid yields the type of the object actually thrown,
    // so a class merely derived from the expected one would fail.
    EXPECT_EQ(typeid(e), *c.type);
    EXPECT_STREQ(e.GetOriginalMessage(), c.message);
    EXPECT_THAT(e.AdditionalArguments(), ElementsAre("RAISED BY DEBUGPOINT!!!"));
    EXPECT_THAT(e.GetDetailedMessage(), HasSubstr("RAISED BY DEBUGPOINT!!!"));
    // Both 0 and 1 are real expectations, so the sentinel has to be negative. The cross-check
    // through dynamic_cast also proves that the wrapper can still be seen as an
    // ObjectStoreException.
    if (c.flag >= 0) {
      const auto* storeError = dynamic_cast<const ObjectStoreException*>(&e);
      ASSERT_NE(storeError, nullptr);
      EXPECT_EQ(storeError->Flag(), c.flag);
    }
  }
  // Armed with times 1: the next pass runs normally.
  EXPECT_NO_THROW(point->Pass());
}

// The eleven rows match the eleven Raise names in the registry test above. Rows that leave out the
// flag get -1 and skip the object-store check.
INSTANTIATE_TEST_SUITE_P(
    AllRaiseActions, RaiseActionTest,
    ::testing::Values(
        Case<DataCorruptedException>("RaiseDataCorruptedException", "Detected data corruption."),
        Case<ObjectStoreInjectedException>("RaiseObjectStoreInjectedException", "Injected failure!", 1),
        Case<ObjectStoreAccessDeniedException>("RaiseObjectStoreAccessDeniedException", "Access denied!", 1),
        Case<ObjectNotFoundException>("RaiseObjectNotFoundException", "Object not found!", 0),
        Case<AssertionFailedException>("RaiseAssertionFailedException", "Assertion failed."),
        Case<InvalidArgumentException>("RaiseInvalidArgumentException", "Invalid argument"),
        Case<InitException>("RaiseInitException", "Initialization error."),
        Case<IoException>("RaiseIoException", "I/O error."),
        Case<KeyStoreCommitException>("RaiseKeyStoreCommitException", "Commit failed!"),
        Case<UnsupportedLayoutFeatureException>("RaiseUnsupportedLayoutFeatureException",
                                                "Unsupported file layout feature."),
        Case<ExpiredPresignedUrlException>("RaiseExpiredPresignedUrlException",
                                           "Access Denied - Request has expired", 0)));

// Arming with times 0 sets no limit, yet each later Arm replaces the action on the same point, so
// no Disarm is needed between the three checks. Handlers written for the base types rely on these
// relations.
TEST(DebugActionsTest, RaisedErrorsAreCaughtByTheirDomainBases) {
  DebugPointManager manager;
  DebugPoint* point = manager.Register("P", "f.cpp", "F", 1);
  auto control = manager.GetControl();
  control->Arm("P", "RaiseDataCorruptedException", 0, 1);
  EXPECT_THROW(point->Pass(), CriticalKelsumStartupException);
  control->Arm("P", "RaiseUnsupportedLayoutFeatureException", 0, 1);
  EXPECT_THROW(point->Pass(), KelsumVersionException);
  control->Arm("P", "RaiseExpiredPresignedUrlException", 0, 1);
  EXPECT_THROW(point->Pass(), HttpStoreException);
}

// One second keeps the test short; the registry offers the 3 and 15 second variants. Only a lower
// bound is checked, because a busy machine may wake the thread late, and the steady clock is not
// moved by changes to the wall clock.
TEST(DebugActionsTest, WaitActionSleepsOnTheFiringThread) {
  WaitAction<1> wait;
  EXPECT_EQ(wait.GetName(), "Wait1");
  DebugPoint point("P", "f.cpp", 1, "F");
  const auto start = std::chrono::steady_clock::now();
  wait.Fire(point);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(DebugActionsTest, HoldKeepsTheFiringThreadWhileItsConditionIsSet) {
  // The action asks the process-wide registry, where the developer routes
  // set conditions.
  const std::shared_ptr<DebugPointControl> control = DebugPointManager::Instance().GetControl();
  HoldAction hold;
  EXPECT_EQ(hold.GetName(), "Hold");
  DebugPoint point("P", "f.cpp", 1, "F");
  // Not set: the pass goes on at once.
  hold.Fire(point);

  // Without a count the condition survives being asked repeatedly. With a count, the looks of the
  // hold would use it up and let the thread through.
  control->SetCondition(HoldAction::kCondition, std::nullopt);
  std::atomic<bool> through{false};
  std::atomic<pid_t> tid{0};
  std::thread held([&] {
    // Stored before Fire, because the main thread needs the id while this thread is held.
    tid = thread_calls::ThisThreadId();
    hold.Fire(point);
    through = true;
  });
  // Held as long as the condition stays, however often it is asked: the
  // hold sleeps between two looks, so each look is a switch of the held
  // thread's own.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  // Waits until the thread has published its id; 0 means not yet. The deadline keeps a thread that
  // never starts from spinning the test forever.
  while (tid.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Switches made before this reading are subtracted, so 120 now and 170 later count as 50 looks.
  const long first = thread_calls::VoluntarySwitches(tid.load());
  long looks = 0;
  // Ends on whichever comes first: the thread got through, 50 looks were seen, or time ran out.
  // The two checks after the loop tell these outcomes apart.
  while (!through.load() && looks < 50 && std::chrono::steady_clock::now() < deadline) {
    looks = thread_calls::VoluntarySwitches(tid.load()) - first;
    std::this_thread::yield();
  }
  // These are EXPECT checks on purpose of control flow: an early return would destroy a joinable
  // std::thread, which calls std::terminate, and would leave the condition set for later tests.
  EXPECT_FALSE(through.load()) << "the hold let the thread through while its condition was set";
  EXPECT_GE(looks, 50) << "the held thread stopped asking";
  // Has to come before the join, which would otherwise wait for a thread that is still held.
  control->ResetCondition(HoldAction::kCondition);
  held.join();
  EXPECT_TRUE(through.load());
}

// Whether thread `tid` is blocked in a futex wait, where a condition
// variable or a mutex parks it.
bool ParkedInFutex(pid_t tid) { return thread_calls::CurrentCall(tid).number == SYS_futex; }

class DebugActionsDeathTest : public ::testing::Test {
 protected:
  // In this style the child re-executes the test binary and runs the test up to its EXPECT_EXIT,
  // instead of continuing from a bare fork of a process that may have other threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DebugActionsDeathTest, SuspendBlocksEveryFiringThread) {
  // The suspended threads never return, so they live in a child process.
  EXPECT_EXIT(
      {
        DebugPointManager manager;
        DebugPoint* first = manager.Register("A", "f.cpp", "F", 1);
        DebugPoint* second = manager.Register("B", "f.cpp", "F", 2);
        manager.GetControl()->Arm("A", "Suspend", 0, 1);
        manager.GetControl()->Arm("B", "Suspend", 0, 1);
        std::atomic<int> reached{0};
        std::atomic<int> passed{0};
        std::atomic<pid_t> tids[2]{};
        int index = 0;
        for (DebugPoint* point : {first, second}) {
          // The point and index are copied because both change with the next loop step. The other
          // locals are captured by reference, which holds for detached threads since the child
          // leaves through _Exit without unwinding this scope.
          std::thread([&, point, index] {
            tids[index] = thread_calls::ThisThreadId();
            // Counted after the id is stored, so once reached is 2 both entries of tids can be
            // read.
            ++reached;
            point->Pass();
            ++passed;
          }).detach();
          ++index;
        }
        // Until both threads are parked by the kernel, or one got through.
        while (passed.load() == 0 &&
               !(reached.load() == 2 && ParkedInFutex(tids[0].load()) && ParkedInFutex(tids[1].load()))) {
          std::this_thread::yield();
        }
        std::_Exit(passed.load() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGKILL cannot be caught, so the installed crash handler gets no chance to run. The pattern for
// empty output proves that it wrote nothing.
TEST_F(DebugActionsDeathTest, CrashKillsTheProcessWithoutAnyReport) {
  EXPECT_EXIT(
      {
        DevSupportTest::DisableCoreDumps();
        CrashHandler::Install("config");
        DebugPointManager manager;
        DebugPoint* point = manager.Register("A", "f.cpp", "F", 1);
        manager.GetControl()->Arm("A", "Crash", 0, 1);
        point->Pass();
      },
      ::testing::KilledBySignal(SIGKILL), "^$");
}

TEST_F(DebugActionsDeathTest, SegfaultLogsThenFaultsIntoTheCrashHandler) {
  // Worked out before EXPECT_EXIT, so that the re-executed child runs this line too and logs where
  // the parent reads.
  const std::string logPath = DevSupportTest::SharedChildPath("DEVSUPPORT_SEGFAULT_LOG");
  EXPECT_EXIT(
      {
        DevSupportTest::DisableCoreDumps();
        DevSupportTest::LogMessagesToFile(logPath);
        CrashHandler::Install("config");
        DebugPointManager manager;
        DebugPoint* point =
            manager.Register("Cache.CacheStore.Save", "Cache.cpp", "BlockStore::CacheStore::Save", 42);
        manager.GetControl()->Arm("Cache.CacheStore.Save", "Segfault", 0, 1);
        point->Pass();
      },
      ::testing::KilledBySignal(SIGSEGV), "Z \\| SIGSEGV at  0# ");

  // The arming's own info line may come first, depending on the log level.
  // The report itself is written by the signal handler, which cannot pass
  // the logging chain: it is matched on the standard error stream above.
  std::vector<std::string> messages = DevSupportTest::ReadLoggedMessages(logPath);
  // Has to stop the test when fewer than two messages exist, because end() - 2 below would then
  // point before the start of the vector.
  ASSERT_GE(messages.size(), 2u) << DevSupportTest::ReadFile(logPath);
  messages.erase(messages.begin(), messages.end() - 2);
  EXPECT_THAT(messages[0], HasSubstr("Fire(Segfault) at Cache.cpp:42 in BlockStore::CacheStore::Save"));
  EXPECT_THAT(messages[1], HasSubstr("Generating a segfault..."));
  std::remove(logPath.c_str());
}

// No crash handler is installed here, so the death by SIGSEGV comes from the signal's default
// action.
TEST_F(DebugActionsDeathTest, StackOverflowEndsTheProcessWithSigsegv) {
  const std::string logPath = DevSupportTest::SharedChildPath("DEVSUPPORT_OVERFLOW_LOG");
  // The overflow must meet the kernel's default action. AddressSanitizer,
  // where the program has it, catches the fault first and exits with a
  // report of its own; the child, started with this environment, leaves the
  // signal alone (an option the plain build does not read).
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  // Options already set are kept, and the addition goes last so that it overrides an earlier
  // handle_segv: "a=1" becomes "a=1:handle_segv=0".
  const test_support::ScopedEnvironment noSegvHandler(
      "ASAN_OPTIONS", asanOptions != nullptr ? std::string(asanOptions) + ":handle_segv=0" : "handle_segv=0");
  EXPECT_EXIT(
      {
        DevSupportTest::DisableCoreDumps();
        DevSupportTest::LogMessagesToFile(logPath);
        DebugPointManager manager;
        DebugPoint* point = manager.Register("A", "f.cpp", "F", 1);
        manager.GetControl()->Arm("A", "StackOverflow", 0, 1);
        point->Pass();
      },
      ::testing::KilledBySignal(SIGSEGV), "");

  // The exit status alone would also accept an unrelated fault; this message shows that the action
  // was reached.
  EXPECT_THAT(DevSupportTest::ReadFile(logPath), HasSubstr("Generating a stack overflow..."));
  std::remove(logPath.c_str());
}

}  // namespace
