// The two ways the tests read what is logged, side by side in one process: a
// capture of the root logger, which sees every level, and the sinks of the
// whole process, which see the level a test sets. A test that sets a level
// must get it at the sinks even after an earlier test of the same program
// captured the root logger, and must leave the captures every level after.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <Poco/Message.h>

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace {

constexpr int kInfo = Poco::Message::PRIO_INFORMATION;
constexpr int kDebug = Poco::Message::PRIO_DEBUG;

// Whether a debug line of the root logger reaches the sinks and whether a
// capture of the root logger sees it, as two digits ("01": the capture only).
std::string DebugLineSeen(const std::string& text) {
  CapturedLog& sinks = CapturedLog::Instance();
  sinks.Clear();
  LogCapture capture("");
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(), text);
  return std::string(sinks.FlushMatching(text).empty() ? "0" : "1") + (capture.Count(text) == 1 ? "1" : "0");
}

// In a child process: the root logger's route lasts as long as the process,
// and the other tests of a whole-program run must not meet it.
TEST(LogCaptureTest, TheLevelATestSetsIsTheOneTheSinksSeeAfterACaptureOfTheRootAndCapturesSeeEveryLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string seen;
        // The first capture routes the root logger for the rest of the process.
        seen += DebugLineSeen("debug line 1");
        {
          const ScopedRootLevel debug(kDebug);
          seen += " " + DebugLineSeen("debug line 2");
        }
        {
          const ScopedEveryLoggerLevel debug(kDebug);
          seen += " " + DebugLineSeen("debug line 3");
        }
        {
          // A level below debug holds for the logger itself, captures
          // included: what a component does by its logger's level follows it.
          const ScopedRootLevel info(kInfo);
          seen += " " + DebugLineSeen("debug line 4");
        }
        // Each scope gave both levels back.
        seen += " " + DebugLineSeen("debug line 5");
        std::fprintf(stderr, "seen: %s\n", seen.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "seen: 01 11 11 00 01");
}

}  // namespace
