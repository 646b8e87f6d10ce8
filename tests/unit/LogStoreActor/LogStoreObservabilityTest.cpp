// What the log store lets an operator see: the "perf" report of its counters
// over a real local REST service on 127.0.0.1, the entry and exit events of
// its block calls in the "logstore" tracer, and the profilers of its calls.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "BlockStore/LogStore/Actor/LogStoreRest.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "LogStoreTestSupport.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"

namespace {

using logstore_test::LogStoreFixture;

// Each test starts a log store through the shared fixture, makes block calls and then checks what
// was recorded about them, not the stored data itself. One fixture puts the store's REST handler
// behind an HTTP service and asks for the report as a client would. The other reads the tracer and
// the profiler registry, which are singletons shared by the whole process. Its tests therefore
// drain or reset them just before the calls they count, and its destructor switches both off for
// the tests that follow.
const FileId kFile(800, 8);

class LogStoreRestTest : public LogStoreFixture {
 protected:
  // Port 0 lets the system pick a free port, so the client has to ask the service for the real
  // one.
  LogStoreRestTest() : service_("127.0.0.1", 0, "RestfulService") {}
  // Start comes first because the handler is built over the log_ it sets up, and the handler is
  // registered before the service starts taking requests.
  void SetUp() override {
    Start();
    service_.RegisterHandler("logstore", std::make_shared<BlockStore::LogStoreRest>(log_));
    service_.Start();
  }
  // Runs before the base fixture is destroyed, so the service has stopped by the time the log
  // store behind its handler goes away.
  ~LogStoreRestTest() override { service_.Stop(); }

  std::pair<int, std::string> Get(const std::string& path) {
    const RestCallTest::Reply reply = RestCallTest::Call(service_.GetPort(), "GET", "/logstore/" + path);
    return {reply.status, reply.body};
  }

  RestfulService service_;
};

TEST_F(LogStoreRestTest, PerfReportsTheCountersInAscendingKeyOrder) {
  Put(kFile, 0, "counted");
  ASSERT_EQ(Read(kFile, 1).size(), 1u);
  const auto [status, body] = Get("perf");
  ASSERT_EQ(status, 200) << body;
  // Byte order: "totalReadTime" before "totalReads", "totalWriteActiveTime"
  // before "totalWrites".
  const std::vector<std::string> names = {"activeWrites",
                                          "pendingCompletionWrites",
                                          "scheduledWrites",
                                          "totalBytesRead",
                                          "totalBytesWritten",
                                          "totalLayoutBytesRead",
                                          "totalLayoutBytesWritten",
                                          "totalLayoutHits",
                                          "totalLayoutMisses",
                                          "totalLayoutReads",
                                          "totalLayoutWrites",
                                          "totalReadTime",
                                          "totalReads",
                                          "totalWriteActiveTime",
                                          "totalWritePendingCompletionTime",
                                          "totalWriteTime",
                                          "totalWrites"};
  size_t position = 0;
  // Each search begins where the previous key was found, so a key that comes too early in the body
  // is missed and fails the test. The quotes keep a name from matching inside a longer one.
  for (const std::string& name : names) {
    const size_t found = body.find("\"" + name + "\"", position);
    ASSERT_NE(found, std::string::npos) << name << " after offset " << position << " in " << body;
    position = found;
  }
  const auto object = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
  // With each name found above, an equal count means the report holds no further key.
  EXPECT_EQ(object->size(), names.size());
  // Taken after the report with no block call in between, so both show the same totals.
  const BlockStore::LogStorePerformance counters =
      CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
  EXPECT_EQ(object->getValue<uint64_t>("totalWrites"), 1u);
  EXPECT_EQ(object->getValue<uint64_t>("totalReads"), 1u);
  EXPECT_EQ(object->getValue<uint64_t>("totalBytesWritten"), counters.bytesWritten);
  // Without this, two zeros would satisfy the comparison above.
  EXPECT_GT(counters.bytesWritten, 0u);
  EXPECT_EQ(object->getValue<uint64_t>("totalBytesRead"), counters.bytesRead);

  EXPECT_NE(Get("info").first, 200);
}

class LogStoreTraceTest : public LogStoreFixture {
 protected:
  void SetUp() override { Start(); }
  // Cleaning up here also covers a test that an ASSERT ended early.
  ~LogStoreTraceTest() override {
    EventTracerManager::Instance().Disable();
    SetProfilingEnabled(false);
  }
  /// The events recorded since the last call, one line each.
  static std::vector<std::string> Events() {
    std::ostringstream out;
    EventTracerManager::Instance().GetTracer("logstore").Dump(out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      // Keeps the lines that carry an event's time and drops whatever else the dump prints.
      if (line.find("(UTC)") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
};

TEST_F(LogStoreTraceTest, EachBlockCallRecordsAnEntryAndAnExitUnderOneNumber) {
  EventTracerManager::Instance().Enable();
  EventTracerManager::Instance().StartTracer("logstore");
  // Throws away what was recorded so far, so the next call returns just the events of the four
  // calls below.
  Events();
  Put(kFile, 0, "traced");
  Read(kFile, 1);
  Truncate(kFile, 0);
  Delete(kFile);
  const std::vector<std::string> events = Events();
  // Each call: its signature, then what the entry carries after it (the
  // file, then the first block index; a read adds the size in blocks).
  const struct {
    const char* signature;
    // The file prints node first: kFile(800, 8) appears as 8:800.
    const char* details;
  } calls[] = {
      {"virtual void BlockStore::LogStore::Put(BlockStore::PutRequest*)", ", 8:800, 0)"},
      {"virtual std::vector<BlockStore::Block> BlockStore::LogStore::Get(BlockStore::GetRequest*)",
       ", 8:800, 0, 0)"},
      {"virtual void BlockStore::LogStore::Truncate(BlockStore::TruncateRequest*)", ", 8:800, 0)"},
      {"virtual void BlockStore::LogStore::Delete(const FileId&)", ", 8:800)"},
  };
  // "(time, number, ..." -> number.
  const auto number = [](const std::string& event) {
    // Skips the time: in "(t, 42, ..." the start lands on 4 and the next comma ends the number,
    // giving "42".
    const size_t start = event.find(", ") + 2;
    return event.substr(start, event.find(',', start) - start);
  };
  // Four calls give eight events; the loop indexes by that count, so a mismatch must stop the test
  // here.
  ASSERT_EQ(events.size(), 2 * std::size(calls));
  std::set<std::string> numbers;
  for (size_t call = 0; call < std::size(calls); ++call) {
    // The calls run one after another, so their events come in pairs: Truncate, call 2, owns
    // events 4 and 5.
    const std::string& entry = events[2 * call];
    const std::string& exit = events[2 * call + 1];
    // The closing quote is left off because an exit has " exited" before it.
    const std::string signature = std::string("\"") + calls[call].signature;
    EXPECT_NE(entry.find(signature + "\"" + calls[call].details), std::string::npos) << entry;
    EXPECT_NE(exit.find(signature + " exited\", "), std::string::npos) << exit;
    EXPECT_EQ(number(entry), number(exit)) << entry << "\n" << exit;
    numbers.insert(number(entry));
  }
  EXPECT_EQ(numbers.size(), std::size(calls)) << "every call has a number of its own";
}

TEST_F(LogStoreTraceTest, ProfilingTimesEveryBlockCall) {
  // Clears counts left by earlier tests in the same process.
  ProfilerRegistry::Instance().ResetAll();
  SetProfilingEnabled(true);
  Put(kFile, 0, "profiled");
  Read(kFile, 1);
  Read(kFile, 1);
  SetProfilingEnabled(false);
  const ProfilerRegistry::ProfilerMap found = ProfilerRegistry::Instance().FindMatching("BlockStore::LogStore::.*");
  std::vector<std::string> counted;
  for (const auto& [name, profiler] : found) {
    // The registry can also hold profilers that were not used since the reset; they are left out.
    if (profiler->GetCount() != 0) {
      counted.push_back(name + " " + std::to_string(profiler->GetCount()));
    }
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"BlockStore::LogStore::Get 2", "BlockStore::LogStore::Put 1"}));
}

TEST_F(LogStoreTraceTest, TheStatisticsAreReadThroughTheKeyStoreFaceWhichProfilesItsRangeReads) {
  // Written before profiling is switched on, so the put's own calls stay out of the count.
  Put(kFile, 0, "counted");
  ProfilerRegistry::Instance().ResetAll();
  SetProfilingEnabled(true);
  const BlockStore::IOStats stats = CallExternal(0, log_, &BlockStore::IOStatsControl::GetIOStats);
  SetProfilingEnabled(false);
  EXPECT_EQ(stats.counters.at(*BlockStore::IOStats::Position(1)), 1u) << "the upload, flushed and read back";
  const ProfilerRegistry::ProfilerMap found =
      ProfilerRegistry::Instance().FindMatching("BlockStore::LogStore::GetIterator");
  // Must hold before begin() is dereferenced.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->second->GetCount(), 1u);
}

}  // namespace
