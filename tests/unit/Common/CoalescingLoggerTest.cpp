#include "Common/Logging/CoalescingLogger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Logger.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Common/Logging/Logger.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Long enough that the thread never flushes on its own during a test; tests
// drive Flush themselves.
constexpr uint64_t kNeverMs = 3'600'000;

TEST(CoalescedArgumentsTest, KeepsFiveTextsThenMarksMore) {
  const struct {
    int count;
    const char* rendered;
  } kCases[] = {
      {0, ""}, {1, "1"}, {5, "1,2,3,4,5"}, {6, "1,2,3,4,5,..."}, {7, "1,2,3,4,5,..."},
  };
  for (const auto& c : kCases) {
    CoalescedArguments arguments;
    for (int i = 1; i <= c.count; ++i) {
      arguments.Add(std::to_string(i));
    }
    EXPECT_EQ(arguments.ToString(), c.rendered) << c.count;
  }
}

class CoalescingLoggerTest : public ::testing::Test {
 protected:
  CoalescingLoggerTest() : log_(CapturedLog::Instance()), target_(NextName()) {
    target_.GetLogger().setLevel(Poco::Message::PRIO_TRACE);
    log_.Take();
  }

  static std::string NextName() {
    static int count = 0;
    return "CoalescingTest" + std::to_string(++count);
  }

  // "<priority>|<text>" of the lines the target wrote since the last call.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& line : log_.Take()) {
      if (line.source == target_.GetLogger().name()) {
        lines.push_back(std::to_string(line.priority) + "|" + line.Text());
      }
    }
    return lines;
  }

  CapturedLog& log_;
  Logger target_;
};

TEST_F(CoalescingLoggerTest, RepeatsAreWrittenOnceThenSummarised) {
  CoalescingLogger logger(target_, kNeverMs);
  logger.Log(LogLevel::kWarning, "Range missing:", "a");
  logger.Log(LogLevel::kWarning, "Range missing:", "b");
  logger.Log(LogLevel::kWarning, "Range missing:", "c");
  EXPECT_THAT(Lines(), ElementsAre("4|Range missing: a"));
  logger.Flush();
  EXPECT_THAT(Lines(), ElementsAre("4|Range missing: (arguments: a,b,c) [occurred 3 times]"));
}

TEST_F(CoalescingLoggerTest, SingleOccurrenceGivesNoSummary) {
  CoalescingLogger logger(target_, kNeverMs);
  logger.Log(LogLevel::kError, "Once", 1);
  logger.Flush();
  EXPECT_THAT(Lines(), ElementsAre("3|Once 1"));
}

TEST_F(CoalescingLoggerTest, SummaryKeepsFiveArgumentsAndCountsAll) {
  CoalescingLogger logger(target_, kNeverMs);
  for (int i = 1; i <= 7; ++i) {
    logger.Log(LogLevel::kError, "Failed", i);
  }
  logger.Log(LogLevel::kError, "Commas", "x,y");
  logger.Log(LogLevel::kError, "Commas", "z");
  Lines();
  logger.Flush();
  EXPECT_THAT(Lines(), UnorderedElementsAre("3|Failed (arguments: 1,2,3,4,5,...) [occurred 7 times]",
                                            "3|Commas (arguments: x,y,z) [occurred 2 times]"));
}

TEST_F(CoalescingLoggerTest, SameTextAtTwoPrioritiesIsTwoMessages) {
  CoalescingLogger logger(target_, kNeverMs);
  logger.Log(LogLevel::kWarning, "Twice", "w1");
  logger.Log(LogLevel::kError, "Twice", "e1");
  logger.Log(LogLevel::kWarning, "Twice", "w2");
  logger.Log(LogLevel::kError, "Twice", "e2");
  EXPECT_THAT(Lines(), ElementsAre("4|Twice w1", "3|Twice e1"));
  logger.Flush();
  EXPECT_THAT(Lines(), UnorderedElementsAre("4|Twice (arguments: w1,w2) [occurred 2 times]",
                                            "3|Twice (arguments: e1,e2) [occurred 2 times]"));
}

TEST_F(CoalescingLoggerTest, CountingRestartsAfterAFlush) {
  CoalescingLogger logger(target_, kNeverMs);
  logger.Log(LogLevel::kCritical, "Again", "a");
  logger.Log(LogLevel::kCritical, "Again", "b");
  logger.Flush();
  logger.Log(LogLevel::kCritical, "Again", "c");
  logger.Log(LogLevel::kCritical, "Again", "d");
  logger.Flush();
  EXPECT_THAT(Lines(), ElementsAre("2|Again a", "2|Again (arguments: a,b) [occurred 2 times]", "2|Again c",
                                   "2|Again (arguments: c,d) [occurred 2 times]"));
}

TEST_F(CoalescingLoggerTest, NoticeAndLowerAreWrittenEveryTime) {
  CoalescingLogger logger(target_, kNeverMs);
  for (LogLevel level : {LogLevel::kNotice, LogLevel::kInfo, LogLevel::kDebug, LogLevel::kTrace}) {
    logger.Log(level, "Plain", 1);
    logger.Log(level, "Plain", 2);
  }
  logger.Flush();
  EXPECT_THAT(Lines(), ElementsAre("5|Plain 1", "5|Plain 2", "6|Plain 1", "6|Plain 2", "7|Plain 1", "7|Plain 2",
                                   "8|Plain 1", "8|Plain 2"));
}

TEST_F(CoalescingLoggerTest, MessagesBelowTheTargetLevelAreNotCounted) {
  target_.GetLogger().setLevel(Poco::Message::PRIO_ERROR);
  CoalescingLogger logger(target_, kNeverMs);
  logger.Log(LogLevel::kWarning, "Quiet", 1);
  logger.Log(LogLevel::kWarning, "Quiet", 2);
  target_.GetLogger().setLevel(Poco::Message::PRIO_TRACE);
  logger.Flush();
  logger.Log(LogLevel::kWarning, "Quiet", 3);
  EXPECT_THAT(Lines(), ElementsAre("4|Quiet 3"));
}

TEST_F(CoalescingLoggerTest, DestructionFlushesOneLastTime) {
  {
    CoalescingLogger logger(target_, kNeverMs);
    logger.Log(LogLevel::kWarning, "Closing", "x");
    logger.Log(LogLevel::kWarning, "Closing", "y");
  }
  EXPECT_THAT(Lines(), ElementsAre("4|Closing x", "4|Closing (arguments: x,y) [occurred 2 times]"));
}

TEST_F(CoalescingLoggerTest, StopTwiceIsHarmless) {
  {
    CoalescingLogger logger(target_, kNeverMs);
    logger.Log(LogLevel::kWarning, "Stopping", "x");
    logger.Log(LogLevel::kWarning, "Stopping", "y");
    logger.Stop();
    EXPECT_THAT(Lines(), ElementsAre("4|Stopping x", "4|Stopping (arguments: x,y) [occurred 2 times]"));
    // Neither the second stop nor the destructor writes anything again.
    logger.Stop();
  }
  EXPECT_THAT(Lines(), IsEmpty());
}

// Holds every flush of the thread until the test opens the gate, and counts
// the flushes that went through.
class GatedCoalescingLogger : public CoalescingLogger {
 public:
  using CoalescingLogger::CoalescingLogger;
  ~GatedCoalescingLogger() override {
    Open();
    Stop();
  }

  void Flush() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
    lock.unlock();
    CoalescingLogger::Flush();
    lock.lock();
    ++flushes_;
    changed_.notify_all();
  }

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  bool WaitForFlushes(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return flushes_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int flushes_ = 0;
};

TEST_F(CoalescingLoggerTest, ThreadFlushesAtEveryInterval) {
  GatedCoalescingLogger logger(target_, 1);
  logger.Log(LogLevel::kWarning, "Periodic", "p");
  logger.Log(LogLevel::kWarning, "Periodic", "q");
  logger.Open();
  ASSERT_TRUE(logger.WaitForFlushes(1));
  EXPECT_THAT(Lines(), ElementsAre("4|Periodic p", "4|Periodic (arguments: p,q) [occurred 2 times]"));
  // And keeps flushing, one interval after the other.
  EXPECT_TRUE(logger.WaitForFlushes(3));
}

TEST_F(CoalescingLoggerTest, ConcurrentFirstOccurrencesAreWrittenOnce) {
  CoalescingLogger logger(target_, kNeverMs);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger] {
      for (int i = 0; i < kPerThread; ++i) {
        logger.Log(LogLevel::kError, "Contended", i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto first = Lines();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("3|Contended ")) << first[0];
  logger.Flush();
  const auto summary = Lines();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_TRUE(summary[0].ends_with(",...) [occurred " + std::to_string(kThreads * kPerThread) + " times]"))
      << summary[0];
}

TEST_F(CoalescingLoggerTest, ProcessWideInstanceWritesThroughTheRootLogger) {
  ScopedRootLevel level(Poco::Message::PRIO_INFORMATION);
  CoalescingLogger::Instance().Log(LogLevel::kWarning, "CoalescingTest process-wide", 42);
  CoalescingLogger::Instance().Flush();
  std::vector<CapturedLog::Line> lines;
  for (auto& line : log_.Take()) {
    if (line.Text().starts_with("CoalescingTest process-wide")) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].source, "");
  EXPECT_EQ(lines[0].Text(), "CoalescingTest process-wide 42");
}

}  // namespace
