/*
 * Sends real HTTP requests to the event tracing handler and checks the replies, the tracers and
 * the dump files. Unlike a registry made per test, EventTracerManager is one instance for the
 * process, so one handler serves the suite and tests stay apart by using newly named tracers. A
 * tracer records only when it has been started by name or by "all" and the global switch is on;
 * the tests follow these two states through on, off, status, configure, dump and clear. TearDown
 * puts the switch and the event limit back, but not the started state.
 */
#include "DevSupport/EventTracingRest.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Common/Profile/EventTracerManager.h"
#include "DevSupportTestSupport.h"
#include "Rest/RestfulService.h"
#include "TempDir.h"

namespace {

using DevSupportTest::HttpReply;
using DevSupportTest::Send;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The status reply in plain types, filled by GetStatus so that tests can compare it without
// handling JSON.
struct Status {
  bool enabled = false;
  uint64_t maxEvents = 0;
  std::vector<std::string> active;
  std::vector<std::string> inactive;
};

std::vector<std::string> Strings(const Poco::JSON::Array::Ptr& array) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < array->size(); ++i) {
    result.push_back(array->getElement<std::string>(i));
  }
  return result;
}

// Tracers live for the process and no command un-starts one, so a test that
// needs a tracer not started yet names a new one.
std::string NewTracerName(const std::string& base) {
  // Shared by all base names, so even two calls with the same base differ.
  static int counter = 0;
  return "RestTest." + base + "." + std::to_string(++counter);
}

// The number of event lines in the block of `tracer` of a dump file.
int DumpedEvents(const std::string& dump, const std::string& tracer) {
  // The leading line break ties the name to the start of a line, so a tracer whose name merely
  // ends in this one does not match.
  const std::string header = "\n" + tracer + " event tracer\n{\n";
  const std::size_t start = dump.find(header);
  if (start == std::string::npos) {
    // Keeps "no block for this tracer" apart from 0, which means a block without events.
    return -1;
  }
  const std::size_t end = dump.find("}\n", start + header.size());
  int lines = 0;
  // Each event takes one line, so counting line breaks up to the closing brace counts events: a
  // block of "first" and "second" lines gives 2.
  for (std::size_t i = start + header.size(); i < end; ++i) {
    lines += dump[i] == '\n' ? 1 : 0;
  }
  return lines;
}

// Tracers and the switch belong to the process, so every test uses tracers
// of its own names and leaves tracing off with the default limit.
class EventTracingRestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new RestfulService("127.0.0.1", 0, "RestfulService");
    service_->RegisterHandler("trace", std::make_shared<EventTracingRest>());
    service_->Start();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // The file must not exist yet, because one test checks that a refused dump creates none.
  void SetUp() override { dumpPath_ = temp_.File("devsupport-trace.etl"); }
  // Runs even when an assertion has ended the test early, so a failure does not leave tracing on
  // or a changed limit for the next test.
  void TearDown() override {
    EventTracerManager::Instance().Disable();
    EventTracerManager::Instance().SetMaxEventsPerTracer(EventTracerManager::kDefaultMaxEventsPerTracer);
  }

  HttpReply Put(const std::string& command) { return Send(service_->GetPort(), "PUT", "/trace/" + command); }

  Status GetStatus() {
    const HttpReply reply = Send(service_->GetPort(), "GET", "/trace/status");
    // EXPECT is needed here, as the ASSERT macros return without a value and so do not compile in
    // a function that returns a Status.
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("\n    \"activeTracers\""));
    const auto object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    Status status;
    status.enabled = object->getValue<bool>("enabled");
    status.maxEvents = object->getValue<uint64_t>("maxEvents");
    status.active = Strings(object->getArray("activeTracers"));
    status.inactive = Strings(object->getArray("inactiveTracers"));
    return status;
  }

  static RestfulService* service_;
  TempDir temp_;
  std::filesystem::path dumpPath_;
};

RestfulService* EventTracingRestTest::service_ = nullptr;

TEST_F(EventTracingRestTest, OnWithoutTracersSwitchesOnButStartsNothing) {
  const std::string name = NewTracerName("Unstarted");
  // Asking for a tracer by name makes it known to the manager but does not start it, so it has to
  // appear among the inactive ones.
  EventTracer& tracer = EventTracerManager::Instance().GetTracer(name);

  ASSERT_EQ(Put("on").status, 200);
  Status status = GetStatus();
  EXPECT_TRUE(status.enabled);
  EXPECT_THAT(status.inactive, Contains(name));
  EXPECT_FALSE(tracer.IsTracing());

  // A status lists every tracer once, in name order.
  const std::size_t total = status.active.size() + status.inactive.size();
  // Compares the reply with the manager's own list, which also holds tracers from earlier tests,
  // so no fixed number would do.
  EXPECT_EQ(total, EventTracerManager::Instance().GetStatus().tracers.size());
  EXPECT_TRUE(std::is_sorted(status.inactive.begin(), status.inactive.end()));
}

TEST_F(EventTracingRestTest, OnStartsTheListedTracersByTheirBareNames) {
  EventTracerManager& manager = EventTracerManager::Instance();
  const std::string a = NewTracerName("ListA");
  const std::string b = NewTracerName("ListB");
  const std::string c = NewTracerName("ListC");
  // The tracers must be known before the request, as "on" refuses a name that has no tracer.
  EventTracer& first = manager.GetTracer(a);
  EventTracer& second = manager.GetTracer(b);
  EventTracer& third = manager.GetTracer(c);

  // Blanks and a tab around the names, an encoded and a plain comma, a final comma.
  ASSERT_EQ(Put("on?tracers=%20" + a + "%09%2C%20" + b + "%20,").status, 200);
  // The value is decoded before it is split, so %2C separates names like a plain comma. Blanks and
  // tabs around a name are trimmed, and the empty piece after the final comma is ignored.
  EXPECT_TRUE(first.IsTracing());
  EXPECT_TRUE(second.IsTracing());
  EXPECT_FALSE(third.IsTracing());

  const Status status = GetStatus();
  EXPECT_THAT(status.active, Contains(a));
  EXPECT_THAT(status.active, Contains(b));
  EXPECT_THAT(status.inactive, Contains(c));

  // After "off" every tracer is inactive; "on" again resumes the started ones.
  ASSERT_EQ(Put("off").status, 200);
  const Status off = GetStatus();
  EXPECT_FALSE(off.enabled);
  EXPECT_TRUE(off.active.empty());
  EXPECT_THAT(off.inactive, Contains(a));
  ASSERT_EQ(Put("on").status, 200);
  EXPECT_TRUE(first.IsTracing());
  // Being started outlives "off", so "on" without a list brings back the first two tracers but not
  // the third, which was never started.
  EXPECT_FALSE(third.IsTracing());
}

TEST_F(EventTracingRestTest, OnFailsAtTheFirstNameOfNoTracer) {
  const std::string a = NewTracerName("Before");
  const std::string b = NewTracerName("After");
  EventTracer& before = EventTracerManager::Instance().GetTracer(a);
  EventTracer& after = EventTracerManager::Instance().GetTracer(b);

  // An empty name between two commas is an error, unlike one after a final comma, and leaves two
  // blanks in the message. Names are handled from left to right without undoing: the tracer before
  // the gap stays started, the one after it is not reached.
  HttpReply reply = Put("on?tracers=" + a + ",," + b);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Tracer  does not exist");
  EXPECT_TRUE(before.IsTracing());
  EXPECT_FALSE(after.IsTracing());

  reply = Put("on?tracers=RestTest.Missing");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Tracer RestTest.Missing does not exist");
}

TEST_F(EventTracingRestTest, OnAllStartsEveryTracer) {
  EventTracer& tracer = EventTracerManager::Instance().GetTracer(NewTracerName("All"));
  ASSERT_EQ(Put("on?tracers=all").status, 200);
  EXPECT_TRUE(tracer.IsTracing());
  const Status status = GetStatus();
  // Also covers the tracers that earlier tests left unstarted, since the manager still knows them.
  EXPECT_TRUE(status.inactive.empty());
}

TEST_F(EventTracingRestTest, ConfigureSetsTheLimitOfEveryTracer) {
  // Without maxEvents the command succeeds and keeps the limit, here the default that TearDown
  // restores after each test.
  ASSERT_EQ(Put("configure").status, 200);
  EXPECT_EQ(GetStatus().maxEvents, 100000u);

  ASSERT_EQ(Put("configure?maxEvents=-1").status, 200);
  // The value is read as an unsigned 64-bit number, so -1 wraps round to the largest one, 2^64 -
  // 1, instead of being refused.
  EXPECT_EQ(GetStatus().maxEvents, 18446744073709551615u);

  const HttpReply bad = Put("configure?maxEvents=ten");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad lexical cast: source type value could not be interpreted as target");
  EXPECT_EQ(Put("configure?MaxEvents=5").status, 200);  // not the parameter: nothing changes
  EXPECT_EQ(GetStatus().maxEvents, 18446744073709551615u);

  // A lower limit trims the queues at once: the newest events stay.
  const std::string name = NewTracerName("Limited");
  EventTracer& tracer = EventTracerManager::Instance().GetTracer(name);
  ASSERT_EQ(Put("on?tracers=" + name).status, 200);
  // Five events are queued under the huge limit; lowering it to 2 must drop three of them before
  // the dump, with no further event needed to cause the trimming.
  for (uint64_t i = 0; i < 5; ++i) {
    tracer.Trace(i, std::string("event"));
  }
  ASSERT_EQ(Put("configure?maxEvents=%2B2").status, 200);
  EXPECT_EQ(GetStatus().maxEvents, 2u);
  ASSERT_EQ(Put("dump?tracers=" + name + "&filename=" + dumpPath_.string()).status, 200);
  EXPECT_EQ(DumpedEvents(DevSupportTest::ReadFile(dumpPath_), name), 2);
}

TEST_F(EventTracingRestTest, DumpNeedsBothParametersAndTracingOn) {
  // Each request leaves out one of the two parameters, and each gap has its own message.
  HttpReply reply = Put("dump?tracers=all");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "No filename specified to dump the traces in.");
  reply = Put("dump?filename=" + dumpPath_.string());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "No tracers to dump.");

  const std::string name = NewTracerName("Off");
  EventTracer& tracer = EventTracerManager::Instance().GetTracer(name);
  ASSERT_EQ(Put("on?tracers=" + name).status, 200);
  // Recorded while tracing is on, so the refusal below is due to the switch and not to a lack of
  // events.
  tracer.Trace(uint64_t{1}, std::string("recorded"));
  ASSERT_EQ(Put("off").status, 200);
  reply = Put("dump?tracers=all&filename=" + dumpPath_.string());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Tracing is not currently enabled.");
  EXPECT_FALSE(std::filesystem::exists(dumpPath_));
}

TEST_F(EventTracingRestTest, DumpTakesTheEventsOutAndClearDropsThem) {
  EventTracerManager& manager = EventTracerManager::Instance();
  const std::string dumpedName = NewTracerName("Dumped");
  const std::string keptName = NewTracerName("Kept");
  EventTracer& dumped = manager.GetTracer(dumpedName);
  EventTracer& kept = manager.GetTracer(keptName);
  ASSERT_EQ(Put("on?tracers=" + dumpedName + "," + keptName).status, 200);
  dumped.Trace(uint64_t{1}, std::string("first"));
  dumped.Trace(uint64_t{2}, std::string("second"), uint64_t{3});
  kept.Trace(uint64_t{4}, std::string("kept"));

  // RestTest.Nobody has no tracer. Unlike "on", a dump passes over unknown names and still
  // succeeds.
  const std::string dump = "dump?tracers=" + dumpedName + ",RestTest.Nobody&filename=" + dumpPath_.string();
  ASSERT_EQ(Put(dump).status, 200);
  std::string text = DevSupportTest::ReadFile(dumpPath_);
  EXPECT_EQ(DumpedEvents(text, dumpedName), 2);
  // The result is -1 and not 0: a tracer that was not named gets no block at all.
  EXPECT_EQ(DumpedEvents(text, keptName), -1);

  // The first dump emptied the queue, so the same request now writes a block without events.
  // Finding 0 also shows that the file was replaced: had it been appended to, the search would
  // meet the old block with 2 events first.
  ASSERT_EQ(Put(dump).status, 200);
  EXPECT_EQ(DumpedEvents(DevSupportTest::ReadFile(dumpPath_), dumpedName), 0);

  // An empty tracer list reaches the manager, which dumps every tracer.
  ASSERT_EQ(Put("dump?tracers=&filename=" + dumpPath_.string()).status, 200);
  text = DevSupportTest::ReadFile(dumpPath_);
  // The event is still there because neither earlier dump named this tracer.
  EXPECT_EQ(DumpedEvents(text, keptName), 1);

  kept.Trace(uint64_t{5}, std::string("dropped"));
  ASSERT_EQ(Put("clear").status, 200);
  ASSERT_EQ(Put("dump?tracers=" + keptName + "&filename=" + dumpPath_.string()).status, 200);
  EXPECT_EQ(DumpedEvents(DevSupportTest::ReadFile(dumpPath_), keptName), 0);
  // Clearing drops the queued events only; the tracer stays started and goes on recording.
  EXPECT_TRUE(kept.IsTracing());
}

TEST_F(EventTracingRestTest, UnknownCommandsAndVerbsAreNotImplemented) {
  const std::pair<const char*, const char*> requests[] = {{"GET", "/trace/on"},
                                                          {"PUT", "/trace/status"},
                                                          {"PUT", "/trace/start"},
                                                          {"POST", "/trace/on"},
                                                          {"DELETE", "/trace/status"}};
  for (const auto& [method, target] : requests) {
    const HttpReply reply = Send(service_->GetPort(), method, target);
    EXPECT_EQ(reply.status, 405) << method << " " << target;
    EXPECT_EQ(reply.body, "This operation is not implemented.") << method << " " << target;
  }
  // None of the refused requests, "on" under GET and POST among them, may have switched tracing
  // on.
  EXPECT_FALSE(EventTracerManager::Instance().IsEnabled());
}

}  // namespace
