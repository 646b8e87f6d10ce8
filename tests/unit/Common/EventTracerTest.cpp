#include "Common/Profile/EventTracer.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TempDir.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "MissingPrerequisite.h"

namespace {

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The event lines of one dumped block, without their time prefix: what
// follows " (UTC) ", the event tuple's text.
std::vector<std::string> EventTexts(const std::string& block) {
  std::vector<std::string> texts;
  std::istringstream lines(block);
  std::string line;
  while (std::getline(lines, line)) {
    const auto pos = line.find(" (UTC) ");
    if (pos != std::string::npos) {
      texts.push_back(line.substr(pos + 7));
    }
  }
  return texts;
}

// The event texts with their time stamp element removed: "(t, 7, "a")"
// becomes "7, "a"".
std::vector<std::string> Payloads(const std::string& block) {
  std::vector<std::string> payloads;
  for (const std::string& text : EventTexts(block)) {
    const auto comma = text.find(", ");
    payloads.push_back(comma == std::string::npos ? "" : text.substr(comma + 2, text.size() - comma - 3));
  }
  return payloads;
}

std::string DumpOf(EventTracer& tracer) {
  std::ostringstream out;
  tracer.Dump(out);
  return out.str();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string EmptyBlock(const std::string& name) { return "\n" + name + " event tracer\n{\n}\n"; }

// ---- One tracer ---------------------------------------------------------------

TEST(EventTracerTest, RecordsOnlyWhileEnabledAndStarted) {
  EventTracer tracer("t", false, 100);
  EXPECT_FALSE(tracer.IsTracing());
  tracer.Trace(uint64_t{1});
  tracer.Start();
  EXPECT_FALSE(tracer.IsTracing());
  tracer.Trace(uint64_t{2});
  tracer.Enable();
  EXPECT_TRUE(tracer.IsTracing());
  tracer.Trace(uint64_t{3});
  tracer.Disable();
  EXPECT_FALSE(tracer.IsTracing());
  tracer.Trace(uint64_t{4});
  // Disabling keeps what was recorded; enabling again resumes.
  tracer.Enable();
  tracer.Trace(uint64_t{5});
  EXPECT_THAT(Payloads(DumpOf(tracer)), ElementsAre("3", "5"));
}

TEST(EventTracerTest, KeepsOnlyTheNewestEventsUpToTheMaximum) {
  const struct {
    uint64_t max_events;
    int recorded;
    std::vector<std::string> kept;
  } cases[] = {
      {0, 3, {}},
      {3, 5, {"3", "4", "5"}},
      {5, 5, {"1", "2", "3", "4", "5"}},
      {1, 2, {"2"}},
  };
  for (const auto& c : cases) {
    EventTracer tracer("t", true, c.max_events);
    tracer.Start();
    for (uint64_t i = 1; i <= static_cast<uint64_t>(c.recorded); ++i) {
      tracer.Trace(i);
    }
    EXPECT_EQ(Payloads(DumpOf(tracer)), c.kept) << "max " << c.max_events;
  }
}

TEST(EventTracerTest, LoweringTheMaximumKeepsTheNewest) {
  EventTracer tracer("t", true, 10);
  tracer.Start();
  for (uint64_t i = 1; i <= 5; ++i) {
    tracer.Trace(i);
  }
  tracer.SetMaxEvents(2);
  tracer.Trace(uint64_t{6});
  EXPECT_THAT(Payloads(DumpOf(tracer)), ElementsAre("5", "6"));
}

TEST(EventTracerTest, EventIsTimeStampThenArgumentsInOrder) {
  EventTracer tracer("fs", true, 10);
  tracer.Start();
  const uint64_t before = GetSystemTimeUs();
  tracer.Trace(uint64_t{7}, std::string("a"));
  const uint64_t after = GetSystemTimeUs();

  const std::string dump = DumpOf(tracer);
  const auto texts = EventTexts(dump);
  ASSERT_EQ(texts.size(), 1u);
  // "(<time stamp>, 7, "a")": the raw time stamp again as first element.
  const uint64_t stamp = std::stoull(texts[0].substr(1));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  const std::string expectedLine =
      FormatTimeUs(stamp, TimeZoneMode::Utc) + " (UTC) (" + std::to_string(stamp) + ", 7, \"a\")";
  EXPECT_EQ(dump, "\nfs event tracer\n{\n" + expectedLine + "\n}\n");
}

TEST(EventTracerTest, ArgumentsKeepTheirBitsAndWidths) {
  EventTracer tracer("t", true, 10);
  tracer.Start();
  tracer.Trace(int32_t{-1}, int64_t{-1}, uint32_t{4000000000u}, uint64_t{1} << 40);
  // A NUL-terminated text keeps its NUL as content (shown as '.'); a string
  // object does not.
  tracer.Trace("op", std::string("op"), std::string(), std::string("x y, z"));
  tracer.Trace();
  EXPECT_THAT(Payloads(DumpOf(tracer)), ElementsAre("4294967295, 18446744073709551615, 4000000000, 1099511627776",
                                                    "\"op.\", \"op\", \"\", \"x y, z\"", ""));
}

TEST(EventTracerTest, DumpTakesTheEventsOut) {
  EventTracer tracer("t", true, 10);
  tracer.Start();
  tracer.Trace(uint64_t{1});
  tracer.Trace(uint64_t{2});
  EXPECT_THAT(Payloads(DumpOf(tracer)), ElementsAre("1", "2"));
  EXPECT_EQ(DumpOf(tracer), EmptyBlock("t"));
  // Recording goes on into the emptied tracer.
  tracer.Trace(uint64_t{3});
  EXPECT_THAT(Payloads(DumpOf(tracer)), ElementsAre("3"));
}

TEST(EventTracerTest, ClearDropsEventsButKeepsRecording) {
  EventTracer tracer("t", true, 10);
  tracer.Start();
  tracer.Trace(uint64_t{1});
  tracer.Clear();
  tracer.Trace(uint64_t{2});
  EXPECT_THAT(Payloads(DumpOf(tracer)), ElementsAre("2"));
}

TEST(EventTracerTest, ConcurrentRecordersKeepEveryEventInOrderPerThread) {
  constexpr uint32_t kThreads = 8;
  constexpr uint64_t kPerThread = 2000;
  EventTracer tracer("t", true, kThreads * kPerThread);
  tracer.Start();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&tracer, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        tracer.Trace(t, i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<uint64_t> next(kThreads, 0);
  uint64_t previousStamp = 0;
  size_t events = 0;
  for (const std::string& text : EventTexts(DumpOf(tracer))) {
    uint64_t stamp = 0;
    uint32_t thread = 0;
    uint64_t sequence = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "(%lu, %u, %lu)", &stamp, &thread, &sequence), 3) << text;
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(sequence, next[thread]++);
    EXPECT_GE(stamp, previousStamp);
    previousStamp = stamp;
    ++events;
  }
  EXPECT_EQ(events, kThreads * kPerThread);
}

// ---- The manager ----------------------------------------------------------------

// The manager is process-wide and no operation un-starts a tracer: each run of
// a test uses tracers of its own names (a repeated run gets new ones) and
// leaves the switch off and the maximum at its default.
class EventTracerManagerTest : public ::testing::Test {
 protected:
  EventTracerManagerTest()
      : manager_(EventTracerManager::Instance()),
        log_(CapturedLog::Instance()),
        level_(6),
        dir_(temp_.Path()),
        run_(++runs_) {
    Reset();
    log_.Flush();
    log_.Clear();
  }
  ~EventTracerManagerTest() override { Reset(); }

  void Reset() {
    manager_.Disable();
    manager_.SetMaxEventsPerTracer(EventTracerManager::kDefaultMaxEventsPerTracer);
    manager_.ClearAll();
  }

  // A tracer of this test, started and recording once tracing is on.
  EventTracer& Tracer(const std::string& suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return manager_.GetTracer(std::string("test.") + info->name() + "." + std::to_string(run_) + "." + suffix);
  }

  std::vector<CapturedLog::Line> LogLines(const std::string& part) {
    auto lines = log_.FlushMatching(part);
    log_.Clear();
    return lines;
  }

  EventTracerManager& manager_;
  CapturedLog& log_;
  ScopedRootLevel level_;
  TempDir temp_;
  fs::path dir_;
  inline static int runs_ = 0;
  const int run_;
};

TEST_F(EventTracerManagerTest, GetTracerReturnsOneTracerPerName) {
  EventTracer& a = Tracer("a");
  EXPECT_EQ(&Tracer("a"), &a);
  EXPECT_NE(&Tracer("b"), &a);
  EXPECT_EQ(manager_.FindTracer(a.GetName()), &a);
  EXPECT_EQ(manager_.FindTracer("test.no such tracer"), nullptr);
}

TEST_F(EventTracerManagerTest, EnableLogsOnlyWhenTheSwitchChanges) {
  manager_.Enable();
  manager_.Enable();
  EXPECT_TRUE(manager_.IsEnabled());
  auto enabled = LogLines("Event tracing enabled.");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].priority, 4);

  manager_.Disable();
  manager_.Disable();
  EXPECT_FALSE(manager_.IsEnabled());
  auto disabled = LogLines("Event tracing disabled.");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].priority, 5);
}

TEST_F(EventTracerManagerTest, NewTracerFollowsTheSwitchButIsNotStarted) {
  EventTracer& early = Tracer("early");
  manager_.Enable();
  EventTracer& late = Tracer("late");
  early.Trace(uint64_t{1});
  late.Trace(uint64_t{1});
  EXPECT_FALSE(early.IsTracing());
  EXPECT_FALSE(late.IsTracing());

  manager_.StartAllTracers();
  EXPECT_TRUE(early.IsTracing());
  EXPECT_TRUE(late.IsTracing());
  early.Trace(uint64_t{2});
  EXPECT_THAT(Payloads(DumpOf(early)), ElementsAre("2"));
  EXPECT_TRUE(Payloads(DumpOf(late)).empty());

  // Disabling stops recording in every tracer; enabling resumes it, since no
  // operation un-starts a tracer.
  manager_.Disable();
  EXPECT_FALSE(early.IsTracing());
  manager_.Enable();
  EXPECT_TRUE(late.IsTracing());
}

TEST_F(EventTracerManagerTest, StartTracerStartsOneTracerAndLogsIt) {
  EventTracer& one = Tracer("one");
  EventTracer& other = Tracer("other");
  manager_.Enable();
  manager_.StartTracer(one.GetName());
  EXPECT_TRUE(one.IsTracing());
  EXPECT_FALSE(other.IsTracing());
  const auto lines = LogLines("started.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text(), "Tracer " + one.GetName() + " started.");
  EXPECT_EQ(lines[0].priority, 4);
}

TEST_F(EventTracerManagerTest, StartTracerRefusesAnUnknownName) {
  try {
    manager_.StartTracer("test.missing");
    FAIL() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Tracer test.missing does not exist");
  }
  EXPECT_EQ(manager_.FindTracer("test.missing"), nullptr);
}

TEST_F(EventTracerManagerTest, MaximumAppliesToExistingAndLaterTracers) {
  EventTracer& existing = Tracer("existing");
  manager_.Enable();
  manager_.StartAllTracers();
  for (uint64_t i = 1; i <= 5; ++i) {
    existing.Trace(i);
  }
  manager_.SetMaxEventsPerTracer(2);
  EventTracer& later = Tracer("later");
  later.Start();
  for (uint64_t i = 1; i <= 5; ++i) {
    later.Trace(i);
  }
  EXPECT_THAT(Payloads(DumpOf(existing)), ElementsAre("4", "5"));
  EXPECT_THAT(Payloads(DumpOf(later)), ElementsAre("4", "5"));
  EXPECT_EQ(manager_.GetStatus().maxEventsPerTracer, 2u);
  const auto lines = LogLines("Max events per tracer set to ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text(), "Max events per tracer set to 2");
}

TEST_F(EventTracerManagerTest, StatusListsTracersInNameOrder) {
  EventTracer& b = Tracer("b");
  EventTracer& a = Tracer("a");
  manager_.Enable();
  const TracerStatus status = manager_.GetStatus();
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.maxEventsPerTracer, EventTracerManager::kDefaultMaxEventsPerTracer);
  std::vector<std::string> names;
  for (const EventTracer& tracer : status.tracers) {
    names.push_back(tracer.GetName());
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto posA = std::find(names.begin(), names.end(), a.GetName());
  const auto posB = std::find(names.begin(), names.end(), b.GetName());
  ASSERT_NE(posA, names.end());
  ASSERT_NE(posB, names.end());
  EXPECT_LT(posA, posB);
}

TEST_F(EventTracerManagerTest, ClearAllEmptiesEveryTracerAndLogs) {
  EventTracer& a = Tracer("a");
  manager_.Enable();
  manager_.StartAllTracers();
  a.Trace(uint64_t{1});
  manager_.ClearAll();
  EXPECT_TRUE(Payloads(DumpOf(a)).empty());
  const auto lines = LogLines("All channels cleared.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 5);
}

TEST_F(EventTracerManagerTest, DumpRefusedWhileTracingIsOff) {
  const fs::path file = dir_ / "off.etl";
  try {
    EventTracerManager::DumpTraceEvents("all", file.string());
    FAIL() << "no exception";
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Tracing is not currently enabled.");
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(EventTracerManagerTest, DumpWritesTheNamedTracersInListOrder) {
  EventTracer& a = Tracer("a");
  EventTracer& b = Tracer("b");
  manager_.Enable();
  manager_.StartAllTracers();
  a.Trace(uint64_t{1}, std::string("from a"));
  b.Trace(uint64_t{2}, std::string("from b"));

  // b before a, an empty name between two commas, an unknown name and a
  // final comma: only the two known tracers are written, in list order.
  const fs::path file = dir_ / "dump.etl";
  EventTracerManager::DumpTraceEvents(b.GetName() + ",," + a.GetName() + ",test.unknown,", file.string());
  const std::string content = ReadFile(file);
  const auto bHeader = content.find("\n" + b.GetName() + " event tracer\n{\n");
  const auto aHeader = content.find("\n" + a.GetName() + " event tracer\n{\n");
  ASSERT_EQ(bHeader, 0u);
  ASSERT_NE(aHeader, std::string::npos);
  EXPECT_THAT(Payloads(content.substr(0, aHeader)), ElementsAre("2, \"from b\""));
  EXPECT_THAT(Payloads(content.substr(aHeader)), ElementsAre("1, \"from a\""));
  EXPECT_EQ(content.find("test.unknown"), std::string::npos);
  EXPECT_EQ(std::count(content.begin(), content.end(), '{'), 2);

  const auto lines = LogLines("Events dumped to ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text(), "Events dumped to " + file.string());
  EXPECT_EQ(lines[0].priority, 5);
}

TEST_F(EventTracerManagerTest, NamingATracerTwiceWritesItsEventsOnce) {
  EventTracer& a = Tracer("a");
  manager_.Enable();
  manager_.StartAllTracers();
  a.Trace(uint64_t{1});
  const fs::path file = dir_ / "twice.etl";
  EventTracerManager::DumpTraceEvents(a.GetName() + "," + a.GetName(), file.string());
  const std::string content = ReadFile(file);
  const std::string empty = EmptyBlock(a.GetName());
  ASSERT_GT(content.size(), empty.size());
  EXPECT_EQ(content.substr(content.size() - empty.size()), empty);
  EXPECT_THAT(Payloads(content), ElementsAre("1"));
}

TEST_F(EventTracerManagerTest, DumpAllWritesEveryTracerAndTruncatesTheFile) {
  EventTracer& a = Tracer("a");
  EventTracer& b = Tracer("b");
  manager_.Enable();
  manager_.StartAllTracers();
  a.Trace(uint64_t{1});
  b.Trace(uint64_t{2});
  const fs::path file = dir_ / "all.etl";
  { std::ofstream(file.string()) << std::string(100000, 'x'); }
  EventTracerManager::DumpTraceEvents("all", file.string());
  std::string content = ReadFile(file);
  EXPECT_EQ(content.find('x' + std::string(10, 'x')), std::string::npos);
  const auto aPos = content.find("\n" + a.GetName() + " event tracer\n{\n");
  const auto bPos = content.find("\n" + b.GetName() + " event tracer\n{\n");
  ASSERT_NE(aPos, std::string::npos);
  ASSERT_NE(bPos, std::string::npos);
  EXPECT_LT(aPos, bPos);
  EXPECT_THAT(content, HasSubstr(" (UTC) ("));

  // The events left their tracers: a second dump has the blocks only.
  EventTracerManager::DumpTraceEvents("", file.string());
  content = ReadFile(file);
  EXPECT_THAT(content, HasSubstr(EmptyBlock(a.GetName())));
  EXPECT_THAT(content, HasSubstr(EmptyBlock(b.GetName())));
  EXPECT_TRUE(EventTexts(content).empty());
}

TEST_F(EventTracerManagerTest, EmptyPathWritesTraceEtlInTheWorkingDirectory) {
  EventTracer& a = Tracer("a");
  manager_.Enable();
  manager_.StartAllTracers();
  a.Trace(uint64_t{5});
  const fs::path saved = fs::current_path();
  fs::current_path(dir_);
  try {
    EventTracerManager::DumpTraceEvents(a.GetName(), "");
  } catch (...) {
    fs::current_path(saved);
    throw;
  }
  fs::current_path(saved);
  EXPECT_THAT(Payloads(ReadFile(dir_ / "trace.etl")), ElementsAre("5"));
}

TEST_F(EventTracerManagerTest, UnwritableFileKeepsTheEvents) {
  EventTracer& a = Tracer("a");
  manager_.Enable();
  manager_.StartAllTracers();
  a.Trace(uint64_t{5});
  const fs::path file = dir_ / "missing-dir" / "dump.etl";
  try {
    EventTracerManager::DumpTraceEvents(a.GetName(), file.string());
    FAIL() << "no exception";
  } catch (const IoException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), ("Could not create file: " + file.string()).c_str());
  }
  EXPECT_TRUE(LogLines("Events dumped to ").empty());
  EXPECT_THAT(Payloads(DumpOf(a)), ElementsAre("5"));
}

TEST_F(EventTracerManagerTest, WriteFailureIsReported) {
  if (!fs::exists("/dev/full")) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "no /dev/full";
  }
  EventTracer& a = Tracer("a");
  manager_.Enable();
  manager_.StartAllTracers();
  for (uint64_t i = 0; i < 1000; ++i) {
    a.Trace(i, std::string(100, 'e'));
  }
  EXPECT_THROW(EventTracerManager::DumpTraceEvents(a.GetName(), "/dev/full"), IoException);
  EXPECT_TRUE(LogLines("Events dumped to ").empty());
}

}  // namespace
