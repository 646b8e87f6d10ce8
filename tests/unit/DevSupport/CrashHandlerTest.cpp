#include "DevSupport/CrashHandler.h"

#include "Common/Logging/LoggingSystem.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <new>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevSupport/Internal/CrashReport.h"
#include "DevSupport/MemRangeOStream.h"
#include "DevSupportTestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One report as it reaches a log sink: time, event, then the numbered frames.
const std::regex kReportPattern(
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?Z \\| ([A-Za-z ]+) at "
    "( [0-9]|[0-9]{2})# [^\\n]+\\n"
    "((( [0-9]|[0-9]{2})# [^\\n]+\\n)*)");

const std::regex kReportStart("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z \\| [A-Za-z ]+ at ");

// The event name of a report, or "" when `text` is not exactly one report.
std::string ReportEvent(const std::string& text) {
  std::smatch match;
  if (!std::regex_match(text, match, kReportPattern)) {
    return "";
  }
  return match[2].str();
}

std::size_t FrameCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What the death-test children share with the parent.
class CrashHandlerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string variable =
        std::string("DEVSUPPORT_CRASH_LOG_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace_if(
        variable.begin(), variable.end(), [](char c) { return !std::isalnum(c); }, '_');
    logPath_ = DevSupportTest::SharedChildPath(variable.c_str());
    fileLogPath_ = logPath_ + ".filelog";
  }
  void TearDown() override {
    std::remove(logPath_.c_str());
    std::remove(fileLogPath_.c_str());
  }

  // Run first in every child: no core file, every log message to logPath_,
  // and a file log at fileLogPath_.
  void PrepareChild() {
    DevSupportTest::DisableCoreDumps();
    DevSupportTest::LogMessagesToFile(logPath_);
    LoggingSystem::Instance().InitFileLog(fileLogPath_, 0);
  }

  // The reports in the child's file log, where the reports of signals go
  // too (a signal handler cannot pass the logging chain).
  std::vector<std::string> FileReports() {
    const std::string text = DevSupportTest::ReadFile(fileLogPath_);
    std::vector<std::string> reports;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kReportPattern); it != std::sregex_iterator();
         ++it) {
      reports.push_back(it->str());
    }
    return reports;
  }

  // The crash reports among the messages the child logged.
  std::vector<std::string> Reports() {
    std::vector<std::string> reports;
    for (std::string& message : DevSupportTest::ReadLoggedMessages(logPath_)) {
      if (std::regex_search(message, kReportStart)) {
        reports.push_back(std::move(message));
      }
    }
    return reports;
  }

  std::string logPath_;
  std::string fileLogPath_;
};

const char* const kStderrReport = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?Z \\| ";

[[gnu::noinline]] void FaultHere() {
  volatile int* volatile target = nullptr;
  *target = 7;
}

// The heap as a fault inside the allocator leaves it: locked by the thread
// that faulted. The test binary's allocator (below) then never returns, as
// a non-recursive heap lock would not.
std::atomic<bool> g_heap_locked{false};

[[gnu::noinline]] void FaultWhileTheHeapIsLocked() {
  g_heap_locked.store(true);
  FaultHere();
}

[[gnu::noinline]] void ThrowUncaught() { throw std::runtime_error("nobody catches this"); }

TEST_F(CrashHandlerDeathTest, SegmentationFaultIsReportedAndStillKills) {
  EXPECT_EXIT(
      {
        PrepareChild();
        CrashHandler::Install("/etc/orvik/config");
        FaultHere();
      },
      ::testing::KilledBySignal(SIGSEGV), std::string(kStderrReport) + "SIGSEGV at  0# ");

  EXPECT_TRUE(Reports().empty());
  const std::vector<std::string> reports = FileReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(ReportEvent(reports[0]), "SIGSEGV") << reports[0];
  EXPECT_LE(FrameCount(reports[0]), 16u);
  EXPECT_GE(FrameCount(reports[0]), 3u);
}

TEST_F(CrashHandlerDeathTest, TerminateReportsThenTheAbortReportsAgain) {
  EXPECT_EXIT(
      {
        PrepareChild();
        CrashHandler::Install("config");
        // Escaping a thread's function, where nothing can catch it.
        std::thread(ThrowUncaught).join();
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string(kStderrReport) + "Terminate at (.|\n)*nobody catches this(.|\n)*" + kStderrReport + "SIGABRT at ");

  const std::vector<std::string> reports = FileReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(ReportEvent(reports[0]), "Terminate") << reports[0];
  EXPECT_EQ(ReportEvent(reports[1]), "SIGABRT") << reports[1];
  EXPECT_THAT(reports[1], Not(HasSubstr("Terminate")));
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(ReportEvent(Reports()[0]), "Terminate");
}

TEST_F(CrashHandlerDeathTest, SecondInstallationDoesNotCallItselfOnTerminate) {
  EXPECT_EXIT(
      {
        PrepareChild();
        CrashHandler::Install("config");
        CrashHandler::Install("config");
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "Terminate at ");

  const std::vector<std::string> reports = FileReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(ReportEvent(reports[0]), "Terminate");
  EXPECT_EQ(ReportEvent(reports[1]), "SIGABRT");
}

struct SignalCase {
  int signal;
  const char* name;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CrashHandlerSignalDeathTest : public CrashHandlerDeathTest,
                                    public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CrashHandlerSignalDeathTest, RaisedSignalCarriesItsName) {
  const SignalCase& c = GetParam();
  EXPECT_EXIT(
      {
        PrepareChild();
        CrashHandler::Install("config");
        std::raise(c.signal);
      },
      ::testing::KilledBySignal(c.signal), std::string(kStderrReport) + c.name + " at ");
  const std::vector<std::string> reports = FileReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(ReportEvent(reports[0]), c.name);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandlerSignalDeathTest,
                         ::testing::Values(SignalCase{SIGILL, "SIGILL"}, SignalCase{SIGFPE, "SIGFPE"},
                                           SignalCase{SIGABRT, "SIGABRT"}, SignalCase{SIGSEGV, "SIGSEGV"}));

// The handler must finish even when the fault strikes inside the allocator:
// a heap lock held by the faulting thread would hang any handler that
// allocates.
TEST_F(CrashHandlerDeathTest, AFaultWhileTheHeapLockIsHeldIsStillReportedAndKills) {
  EXPECT_EXIT(
      {
        PrepareChild();
        CrashHandler::Install("config");
        // A handler that hangs ends the child by this alarm instead of the
        // fault's signal, which fails the test.
        ::alarm(60);
        FaultWhileTheHeapIsLocked();
      },
      ::testing::KilledBySignal(SIGSEGV), std::string(kStderrReport) + "SIGSEGV at  0# 0x");
  const std::vector<std::string> reports = FileReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(ReportEvent(reports[0]), "SIGSEGV");
}

TEST_F(CrashHandlerDeathTest, ExitWithoutTheMarkIsUnexpected) {
  EXPECT_EXIT(
      {
        PrepareChild();
        CrashHandler::Install("config");
        CrashHandler::Install("config");  // the exit check runs once per installation
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), std::string(kStderrReport) + "UnexpectedExit at ");

  const std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(ReportEvent(reports[0]), "UnexpectedExit") << reports[0];
  EXPECT_EQ(ReportEvent(reports[1]), "UnexpectedExit") << reports[1];
}

TEST_F(CrashHandlerDeathTest, ExpectedExitWritesNothing) {
  EXPECT_EXIT(
      {
        PrepareChild();
        CrashHandler::Install("config");
        CrashHandler::MarkExpectedExit();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CrashHandlerDeathTest, ReportsOfConcurrentThreadsStayApart) {
  EXPECT_EXIT(
      {
        PrepareChild();
        std::thread other([] {
          for (int i = 0; i < 50; ++i) {
            CrashHandler::WriteReport("Other thread", nullptr);
          }
        });
        for (int i = 0; i < 50; ++i) {
          CrashHandler::WriteReport("Main thread", nullptr);
        }
        other.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 100u);
  int mainReports = 0;
  for (const std::string& report : reports) {
    const std::string event = ReportEvent(report);
    ASSERT_TRUE(event == "Main thread" || event == "Other thread") << report;
    mainReports += event == "Main thread" ? 1 : 0;
  }
  EXPECT_EQ(mainReports, 50);
}

TEST(CrashReportTest, HeaderShowsMicrosecondsOnlyWhenThereAreSome) {
  using boost::posix_time::ptime;
  using boost::posix_time::time_from_string;
  const std::pair<ptime, std::string> cases[] = {
      {time_from_string("2024-03-05 07:08:09"), "2024-03-05T07:08:09Z | SIGSEGV at "},
      {time_from_string("2024-03-05 07:08:09.000120"), "2024-03-05T07:08:09.000120Z | SIGSEGV at "},
      {time_from_string("1999-12-31 23:59:59.999999"), "1999-12-31T23:59:59.999999Z | SIGSEGV at "},
  };
  for (const auto& [time, expected] : cases) {
    std::ostringstream out;
    DevSupportInternal::WriteCrashReportHeader(out, time, "SIGSEGV");
    EXPECT_EQ(out.str(), expected);
  }
}

TEST(CrashReportTest, SignalNames) {
  EXPECT_STREQ(DevSupportInternal::CrashSignalName(SIGILL), "SIGILL");
  EXPECT_STREQ(DevSupportInternal::CrashSignalName(SIGABRT), "SIGABRT");
  EXPECT_STREQ(DevSupportInternal::CrashSignalName(SIGFPE), "SIGFPE");
  EXPECT_STREQ(DevSupportInternal::CrashSignalName(SIGSEGV), "SIGSEGV");
  EXPECT_STREQ(DevSupportInternal::CrashSignalName(SIGBUS), "Unrecognized signal");
  EXPECT_STREQ(DevSupportInternal::CrashSignalName(0), "Unrecognized signal");
}

TEST(MemRangeOStreamTest, DropsWhatDoesNotFit) {
  char storage[9] = "........";
  MemRangeOStream stream(MemRange(storage, 8));
  stream << "abc" << 12;
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(stream.Written(), 5u);
  stream << "defgh";
  EXPECT_TRUE(stream.fail());
  EXPECT_EQ(stream.Written(), 8u);
  stream << "more";
  EXPECT_EQ(stream.Written(), 8u);
  EXPECT_EQ(std::string(storage, 8), "abc12def");
}

// Every frame line of a stack text without its number.
std::vector<std::string> Frames(const std::string& text) {
  std::vector<std::string> frames;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    frames.push_back(line.substr(line.find("# ") + 2));
  }
  return frames;
}

[[gnu::noinline]] std::string StackFromHere(std::size_t skip, std::size_t depth, bool print) {
  if (print) {
    std::ostringstream out;
    PrintStackTrace(out, skip, depth);
    return out.str();
  }
  return GetStackTrace(skip, depth);
}

TEST(StackTraceTest, FramesAreNumberedAndSkippedFromTheInnermost) {
  for (const bool print : {false, true}) {
    // Both stacks are taken from one call instruction, so the frames above
    // StackFromHere are the same: an unrolled loop (clang unrolls this one)
    // calls from two places. A bound read anew on every pass keeps the loop.
    std::vector<std::string> texts;
    volatile std::size_t skips = 2;
    for (std::size_t skip = 0; skip < skips; ++skip) {
      texts.push_back(StackFromHere(skip, 6, print));
    }
    const std::regex line("( [0-9]|[0-9]{2})# (0x[0-9A-F]{16}|[^ ].*)( in .+)?");
    std::istringstream lines(texts[0]);
    std::string textLine;
    int number = 0;
    while (std::getline(lines, textLine)) {
      EXPECT_TRUE(std::regex_match(textLine, line)) << textLine;
      EXPECT_EQ(std::stoi(textLine.substr(0, 2)), number++);
    }
    EXPECT_EQ(number, 6);
    // Skipping one frame drops the routine's own frame and nothing else.
    std::vector<std::string> all = Frames(texts[0]);
    std::vector<std::string> skipped = Frames(texts[1]);
    ASSERT_EQ(skipped.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()),
              std::vector<std::string>(skipped.begin(), skipped.end() - 1));
  }
  EXPECT_EQ(GetStackTrace(0, 0), "");
}

}  // namespace

// Every allocation of this test binary; see g_heap_locked.
void* operator new(std::size_t size) {
  while (g_heap_locked.load()) {
    ::pause();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

// The replacement new above allocates with malloc, so free is its match;
// the compiler cannot see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
