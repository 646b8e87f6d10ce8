#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Platform/Platform.h"
#include "Platform/Termination.h"
#include "PlatformTestSupport.h"
#include "ThreadCalls.h"

namespace {

// Every test runs in a fresh child process: a request really sends SIGTERM
// and the termination state is process-wide.
using TerminationTest = ChildProcessTest;

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int count = 0;
      status >> count;
      return count;
    }
  }
  return -1;
}

// The ids of this process's threads.
std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// Whether thread `tid` of this process is blocked in a system call other
// than its own exit; a running thread, or one gone, is not.
bool ParkedInACall(pid_t tid) {
  const long number = thread_calls::CurrentCall(tid).number;
  return number >= 0 && number != SYS_exit;
}

bool SigtermPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGTERM) == 1;
}

// Runs `request` on another thread once the handler has stopped its parking
// thread (until then the signal would take its default action), and waits.
template <typename F>
void RequestWhileWaiting(PlatformBase::TerminationHandler& handler, F request) {
  const int withParkingThread = ThreadCount();
  std::thread requester([&] {
    // This thread adds one; the parking thread's end takes one away.
    while (ThreadCount() != withParkingThread) {
      std::this_thread::yield();
    }
    request();
  });
  handler.WaitForTermination();
  requester.join();
}

TEST_F(TerminationTest, RequestWithoutAHandlerEndsTheProcess) {
  EXPECT_EXIT(RequestTermination("unrecoverable"), ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(TerminationTest, OnlyTheFirstRequestActs) {
  EXPECT_EXIT(
      {
        auto handler = Platform::CreateTerminationHandler();
        LogCapture log;
        RequestWhileWaiting(*handler, [] {
          RequestTermination("first reason");
          RequestTermination("second reason");
        });
        std::string report = "reason=" + GetTerminationReason();
        report +=
            " logged=" + std::to_string(log.Count(Poco::Message::PRIO_INFORMATION, "Terminating on first reason"));
        report += " messages=" + std::to_string(log.Lines().size());
        report += " pending=" + std::to_string(SigtermPending());
        CheckTerminationState();  // a plain request is no error
        ReportAndExit(report);
      },
      ::testing::ExitedWithCode(0), "reason=first reason logged=1 messages=1 pending=0");
}

TEST_F(TerminationTest, ConcurrentRequestsSendOneSignal) {
  EXPECT_EXIT(
      {
        auto handler = Platform::CreateTerminationHandler();
        RequestWhileWaiting(*handler, [] {
          std::vector<std::thread> requesters;
          for (int i = 0; i < 8; ++i) {
            requesters.emplace_back([i] { RequestTermination("reason " + std::to_string(i)); });
          }
          for (std::thread& requester : requesters) {
            requester.join();
          }
        });
        ReportAndExit("pending=" + std::to_string(SigtermPending()) +
                      " reason=" + GetTerminationReason().substr(0, 7));
      },
      ::testing::ExitedWithCode(0), "pending=0 reason=reason ");
}

TEST_F(TerminationTest, EmptyReasonLogsNothingButStillSignals) {
  EXPECT_EXIT(
      {
        auto handler = Platform::CreateTerminationHandler();
        LogCapture log;
        RequestWhileWaiting(*handler, [] { RequestTermination(""); });
        ReportAndExit("returned messages=" + std::to_string(log.Lines().size()));
      },
      ::testing::ExitedWithCode(0), "returned messages=0");
}

TEST_F(TerminationTest, RequestOnErrorMakesTheStateCheckFail) {
  EXPECT_EXIT(
      {
        auto handler = Platform::CreateTerminationHandler();
        RequestWhileWaiting(*handler, [] { RequestTerminationOnError("disk corrupted"); });
        std::string report = "check=" + MessageOf<InvalidStateException>(CheckTerminationState);
        // A later error request keeps the first reason, and sends nothing.
        RequestTerminationOnError("another");
        report += " second=" + MessageOf<InvalidStateException>(CheckTerminationState);
        report += " pending=" + std::to_string(SigtermPending());
        ReportAndExit(report);
      },
      ::testing::ExitedWithCode(0), "check=disk corrupted second=disk corrupted pending=0");
}

TEST_F(TerminationTest, ErrorAfterAPlainRequestReportsTheFirstReason) {
  EXPECT_EXIT(
      {
        auto handler = Platform::CreateTerminationHandler();
        RequestWhileWaiting(*handler, [] { RequestTermination("plain"); });
        RequestTerminationOnError("error");
        ReportAndExit("check=" + MessageOf<InvalidStateException>(CheckTerminationState));
      },
      ::testing::ExitedWithCode(0), "check=plain");
}

TEST_F(TerminationTest, ResetLetsTheNextRequestActAgain) {
  EXPECT_EXIT(
      {
        auto handler = Platform::CreateTerminationHandler();
        LogCapture log;
        RequestWhileWaiting(*handler, [] { RequestTerminationOnError("first"); });
        ResetTermination();
        std::string report = "kept=" + GetTerminationReason();
        CheckTerminationState();  // the error mark is gone
        // No thread accepts the signal now: it stays pending.
        RequestTermination("second");
        report += " reason=" + GetTerminationReason();
        report += " pending=" + std::to_string(SigtermPending());
        report += " logged=" + std::to_string(log.Count(Poco::Message::PRIO_INFORMATION, "Terminating on second"));
        ReportAndExit(report);
      },
      ::testing::ExitedWithCode(0), "kept=first reason=second pending=1 logged=1");
}

TEST_F(TerminationTest, WaitIsAllowedOncePerHandler) {
  EXPECT_EXIT(
      {
        auto handler = Platform::CreateTerminationHandler();
        RequestWhileWaiting(*handler, [] { ::kill(::getpid(), SIGINT); });
        ReportAndExit("second=" + MessageOf<AssertionFailedException>([&] { handler->WaitForTermination(); }));
      },
      ::testing::ExitedWithCode(0), "second=WaitForTermination can be called only once per process!");
}

TEST_F(TerminationTest, DestroyingAWaitingHandlerJoinsItsThread) {
  EXPECT_EXIT(
      {
        const int before = ThreadCount();
        const std::set<pid_t> others = ThreadIds();
        auto handler = Platform::CreateTerminationHandler();
        const int with_handler = ThreadCount();
        std::vector<pid_t> added;
        const std::set<pid_t> now = ThreadIds();
        std::set_difference(now.begin(), now.end(), others.begin(), others.end(), std::back_inserter(added));
        handler.reset();
        // A joined thread may stay listed while it finishes its exit, but
        // never parks again; a thread left behind parks in its wait.
        while (ThreadCount() != before && std::none_of(added.begin(), added.end(), ParkedInACall)) {
          std::this_thread::yield();
        }
        ReportAndExit("added=" + std::to_string(with_handler - before) +
                      " left=" + std::to_string(ThreadCount() - before));
      },
      ::testing::ExitedWithCode(0), "added=1 left=0");
}

TEST_F(TerminationTest, SignalBeforeWaitingKeepsItsOrdinaryEffect) {
  EXPECT_EXIT(
      {
        auto handler = Platform::CreateTerminationHandler();
        // Bounds the wait below, so that a child the signal spares fails
        // the test (by the alarm's signal) instead of hanging it.
        ::alarm(60);
        RequestTermination("early");
        // The parking thread takes the signal: the default action ends us,
        // and the wait ends with the process.
        for (;;) {
          ::pause();
        }
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SystemExceptionTest, MessageNamesTheErrorNumber) {
  EXPECT_STREQ(SystemException(3).what(), "System error 3");
  EXPECT_STREQ(SystemException(-5).what(), "System error -5");
}

}  // namespace
