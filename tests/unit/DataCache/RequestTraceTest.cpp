// The entry and exit events of the data path's requests.
#include "BlockStore/DataCache/RequestTrace.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Profile/EventTracer.h"

namespace BlockStore {
namespace {

// The event lines of the tracer's dump, oldest first.
std::vector<std::string> EventsOf(EventTracer& tracer) {
  std::ostringstream out;
  tracer.Dump(out);
  std::vector<std::string> events;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(UTC)") != std::string::npos) {
      events.push_back(line);
    }
  }
  return events;
}

// A traced request records its entry and, as it ends, its exit with the
// microseconds it took, no more than the time around it; a request begun
// while the tracer does not record leaves no event, even when the tracer
// records by the time it ends.
TEST(RequestTraceTest, ATracedRequestRecordsTheTimeItTookAndAnUntracedOneNothing) {
  EventTracer tracer("requests", true, 100);
  std::atomic<uint64_t> counter{0};
  {
    const RequestTrace untraced(&tracer, counter, "Request", uint64_t{1});
    tracer.Start();
  }
  EXPECT_TRUE(EventsOf(tracer).empty());

  const auto before = std::chrono::steady_clock::now();
  { const RequestTrace traced(&tracer, counter, "Request", uint64_t{2}); }
  const auto around =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
  const std::vector<std::string> events = EventsOf(tracer);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(", 1, \"Request\", 2)"), std::string::npos) << events[0];
  const std::string exit = ", 1, \"Request exited\", ";
  const size_t at = events[1].find(exit);
  ASSERT_NE(at, std::string::npos) << events[1];
  const uint64_t took = std::stoull(events[1].substr(at + exit.size()));
  EXPECT_LE(took, static_cast<uint64_t>(around.count())) << events[1];
}

}  // namespace
}  // namespace BlockStore
